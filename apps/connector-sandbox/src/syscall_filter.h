// The seccomp layer of the Linux backend. It holds on every Landlock ABI:
//  - network: no socket but Unix stream and seqpacket sockets, no connect or bind, no io_uring, so
//    the inherited broker descriptors stay the connector's only way out;
//  - one process: fork, vfork and clone without CLONE_THREAD fail with EPERM, clone3 with ENOSYS;
//  - nothing else executes: memfd_create only with MFD_NOEXEC_SEAL, no execveat.
// The program is built once, at build time, from filter/syscall_filter_gen.cpp.
#pragma once

#include <string>

#include "support/expected.h"

namespace vorhal::sandbox {

// Whether this kernel takes seccomp filters that answer with an error number; checked in the
// launcher, where a missing feature can still be reported as a message.
vorhal::expected<void, std::string> check_syscall_filter_support();

// Installs the filter on the calling thread; 0 or errno. Needs no_new_privs first.
int load_syscall_filter();

}  // namespace vorhal::sandbox
