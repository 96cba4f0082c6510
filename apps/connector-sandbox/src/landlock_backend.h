// Linux: the launcher forks, confines the child and execs the connector in it, so the started
// process is the connector itself. The confinement, in the order the child applies it:
//   1. death signal: the connector dies with its launcher;
//   2. working directory, and the descriptors it inherits: standard streams and brokers only;
//   3. no_new_privs: exec can never gain privileges, and unprivileged seccomp and Landlock work;
//   4. Landlock: read the loader and libraries, the executable and the workdir; write below the
//      workdir only with the storage grant; execute only the executable and its ELF interpreter;
//      no TCP, no abstract Unix sockets or signals outside (as far as the kernel's ABI goes);
//   5. seccomp: no socket but Unix stream sockets, no connect, no io_uring; no new process (fork,
//      vfork, clone without CLONE_THREAD: EPERM; clone3: ENOSYS); no signal outside its own
//      process; no executable memory file and no execveat; no truncation by path (whatever the
//      ABI).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend.h"
#include "common/unique_fd.h"

namespace vorhal::sandbox {

class LandlockBackend final : public Backend {
 public:
  // `abi_cap` limits the Landlock ABI used to at most that version, as if the kernel were older.
  // Only test builds of the launcher pass one (fixed when they are compiled), to check every
  // guarantee on the older kernels we accept; the shipped launcher uses what the kernel has.
  explicit LandlockBackend(int abi_cap = kNoAbiCap);
  static constexpr int kNoAbiCap = 1 << 30;

  vorhal::expected<std::unique_ptr<WatchedProcess>, std::string> start(
      const StartPlan& plan) override;

 private:
  int abi_cap_;
};

// The connector's resident set from /proc/PID/statm (the same figure as VmRSS of its status
// file), opened once at start.
class ResidentSetReader {
 public:
  explicit ResidentSetReader(pid_t pid);
  // KiB, or the failure message.
  vorhal::expected<std::uint64_t, std::string> read();

 private:
  UniqueFd statm_;
  int open_error_;
  std::uint64_t page_kib_;
};

// The resident figure of a /proc/PID/statm text in pages; nullopt when it is not one.
std::optional<std::uint64_t> parse_proc_statm_resident_pages(std::string_view statm);

}  // namespace vorhal::sandbox
