// The seccomp layer of the Linux backend. It holds on every Landlock ABI:
//  - network: no socket but Unix stream and seqpacket sockets, no connect or bind, no io_uring, so
//    the inherited broker descriptors stay the connector's only way out;
//  - one process: fork, vfork and clone without CLONE_THREAD fail with EPERM, clone3 with ENOSYS;
//  - signals: only to the connector's own process and threads (EPERM otherwise), and no
//    descriptor owner but itself, so no SIGIO goes elsewhere either;
//  - nothing else executes: memfd_create only with MFD_NOEXEC_SEAL, no execveat;
//  - no truncation by path: truncate(2) and O_TRUNC without write access, which Landlock judges
//    only from ABI 3.
// The program is built once, at build time, from filter/syscall_filter_gen.cpp; only the pid it
// compares with is written in at start.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/expected.h"

namespace vorhal::sandbox {

// Whether this kernel takes seccomp filters that answer with an error number; checked in the
// launcher, where a missing feature can still be reported as a message.
vorhal::expected<void, std::string> check_syscall_filter_support();

// A copy of the program, made in the launcher before the child is started. The child, which
// borrows the launcher's memory until it execs (vfork), writes its own pid into the copy and
// loads it: only system calls and stores, no allocation.
class SyscallFilter {
 public:
  SyscallFilter();
  // Installs the filter, comparing with `connector_pid`, on the calling thread; 0 or errno.
  // Needs no_new_privs first.
  int load(pid_t connector_pid);

 private:
  std::vector<sock_filter> program_;
};

}  // namespace vorhal::sandbox
