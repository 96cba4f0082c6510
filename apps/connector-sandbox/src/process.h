// The small POSIX layer both backends share: canonical paths, descriptor checks, starting a child
// whose set-up failures come back to the parent, and watching that child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/unique_fd.h"
#include "watchdog.h"

namespace vorhal::sandbox {

bool descriptor_is_open(int fd);

// A pipe whose both ends are close-on-exec; 0 or errno.
int make_cloexec_pipe(UniqueFd& read_end, UniqueFd& write_end);

// What went wrong in the child before or at exec: which step (a backend's own numbering) and errno.
struct ChildFailure {
  int step = 0;
  int error = 0;
};

// The step of a child that ended without reaching its exec and without saying why (it called
// _exit, or a signal ended it, during its set-up).
inline constexpr int kUnreportedStep = -1;

// The program a child runs once its set-up has succeeded; `step` numbers an exec failure.
struct ExecSpec {
  const char* path;
  char* const* argv;
  char* const* envp;
  int step = 0;
};

// The child's set-up: refers to a callable that returns a ChildFailure with error 0 when the exec
// may go ahead. It stores no copy and allocates nothing, so it can be called in a vfork child;
// the callable must outlive the call of start_child.
class ChildSetup {
 public:
  template <class F>
  ChildSetup(const F& setup)  // NOLINT(google-explicit-constructor): a lambda passes as it is
      : context_(&setup),
        call_([](const void* context) { return (*static_cast<const F*>(context))(); }) {}
  ChildFailure operator()() const { return call_(context_); }

 private:
  const void* context_;
  ChildFailure (*call_)(const void*);
};

// Starts a child with vfork that runs `setup` and then execs `exec`; `setup` may only make system
// calls and touch memory prepared for it, since it runs in this process's memory until the exec.
// The failure travels back through a close-on-exec pipe, and a flag in the shared memory tells an
// exec from a child that ended without a word, so the parent knows whether the exec happened
// before it returns; a child that failed is reaped before the failure is returned.
vorhal::expected<pid_t, ChildFailure> start_child(const ExecSpec& exec, ChildSetup setup);

// Marks every descriptor from 3 upwards close-on-exec except `keep` (open descriptors), and
// clears the flag on the kept ones, so the exec hands over exactly the standard streams and
// `keep`. Returns 0 or the errno of the first failure; the caller must then not exec.
int prepare_inherited_descriptors(std::span<const int> keep);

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
