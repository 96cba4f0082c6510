// The small POSIX layer both backends share: canonical paths, descriptor checks, starting a child
// whose set-up failures come back to the parent, and watching that child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/expected.h"
#include "unique_fd.h"
#include "watchdog.h"

namespace vorhal::sandbox {

// Absolute path with every symbolic link, "." and ".." resolved; the error is the OS error text.
vorhal::expected<std::string, std::string> canonical_path(const std::string& path);

bool descriptor_is_open(int fd);

// A pipe whose both ends are close-on-exec; 0 or errno.
int make_cloexec_pipe(UniqueFd& read_end, UniqueFd& write_end);

// What went wrong in the child before or at exec: which step (a backend's own numbering) and errno.
struct ChildFailure {
  int step = 0;
  int error = 0;
};

// Starts a child with vfork that runs `child` (which execs on success and returns the failure
// otherwise); `child` may only make system calls and touch its own locals, since it runs in this
// process's memory until the exec. The failure travels back through a close-on-exec pipe, so the
// parent knows whether the exec happened before it returns; a child that failed is reaped before
// the failure is returned.
vorhal::expected<pid_t, ChildFailure> start_child(const std::function<ChildFailure()>& child);

// Marks every descriptor from 3 upwards close-on-exec except `keep` (open descriptors, all at
// most `keep_max`), and clears the flag on the kept ones, so the exec hands over exactly the
// standard streams and `keep`. Returns 0 or the errno of the first failure; the caller must then
// not exec.
int prepare_inherited_descriptors(const std::function<bool(int)>& keep, int keep_max);

// A started child watched by the watchdog. The memory figure comes from `read_memory`.
class ChildProcess final : public WatchedProcess {
 public:
  using MemoryReader = std::function<vorhal::expected<std::uint64_t, std::string>(pid_t)>;
  ChildProcess(pid_t pid, MemoryReader read_memory, PollSchedule schedule = fixed_poll_interval);
  ~ChildProcess() override;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  vorhal::expected<std::optional<int>, std::string> poll_exit() override;
  vorhal::expected<std::uint64_t, std::string> resident_kib() override;
  void kill_and_reap() override;
  void pause(std::chrono::milliseconds interval) override;
  PollSchedule schedule() const override { return schedule_; }

 private:
  pid_t pid_;
  UniqueFd pidfd_;  // lets a pause end as soon as the child exits; none where unsupported
  bool reaped_ = false;
  bool still_running_ = false;  // the last pause ran out without the pidfd turning readable
  MemoryReader read_memory_;
  PollSchedule schedule_;
};

}  // namespace vorhal::sandbox
