// Linux: the launcher forks, confines the child and execs the connector in it, so the started
// process is the connector itself. The confinement, in the order the child applies it:
//   1. death signal: the connector dies with its launcher;
//   2. working directory, and the descriptors it inherits: standard streams and brokers only;
//   3. no_new_privs: exec can never gain privileges, and unprivileged seccomp and Landlock work;
//   4. Landlock: read the loader and libraries, the executable and the workdir; write below the
//      workdir only with the storage grant; execute only the executable and its ELF interpreter;
//      no TCP, no abstract Unix sockets or signals outside (as far as the kernel's ABI goes);
//   5. seccomp: no socket but Unix stream sockets, no connect, no io_uring (whatever the ABI).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "backend.h"

namespace vorhal::sandbox {

class LandlockBackend final : public Backend {
 public:
  vorhal::expected<std::unique_ptr<WatchedProcess>, std::string> start(
      const StartPlan& plan) override;
};

// VmRSS from /proc/PID/status in KiB, or the failure message.
vorhal::expected<std::uint64_t, std::string> read_proc_resident_kib(pid_t pid);

// The VmRSS figure of a /proc/PID/status text; nullopt when there is none (a zombie has none).
std::optional<std::uint64_t> parse_proc_status_rss(std::string_view status);

}  // namespace vorhal::sandbox
