#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "common/descriptor_sweep.h"
#include "common/os_error.h"

namespace vorhal::sandbox {

bool descriptor_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int make_cloexec_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
#else
  if (::pipe(fds) != 0) return errno;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

vorhal::expected<pid_t, ChildFailure> start_child(const ExecSpec& exec, ChildSetup setup) {
  UniqueFd report_read, report_write;
  if (const int error = make_cloexec_pipe(report_read, report_write); error != 0) {
    return vorhal::unexpected(ChildFailure{0, error});
  }
  // vfork: the child borrows our memory until it execs, so no page tables are copied and no
  // page of ours is faulted back afterwards, the largest single cost of a start. The child may
  // therefore touch nothing of ours (no destructor, no allocation): it runs `setup`, reports
  // through the pipe by number and leaves with _exit.
  //
  // A closed pipe alone does not prove an exec: a child that ends during its set-up closes it
  // too. So the child raises `exec_reached` right before execve and lowers it again if execve
  // returns; the parent, which resumes only after the exec or the child's end, reads it. The
  // flag lives in this frame, which the child shares.
  volatile bool exec_reached = false;
  const int report_fd = report_write.get();
  const pid_t pid = ::vfork();
  if (pid < 0) return vorhal::unexpected(ChildFailure{0, errno});
  if (pid == 0) {
    ChildFailure failure = setup();
    if (failure.error == 0) {
      exec_reached = true;
      ::execve(exec.path, exec.argv, exec.envp);
      failure = ChildFailure{exec.step, errno};
      exec_reached = false;
    }
    // Best effort: a parent that cannot read this still sees that no exec happened.
    [[maybe_unused]] const auto written = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
  }
  report_write.reset();
  ChildFailure failure;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0 && exec_reached) return pid;  // the pipe closed at exec
  if (got == 0) {
    failure = ChildFailure{kUnreportedStep, 0};
  } else if (got != static_cast<ssize_t>(sizeof failure)) {
    failure = ChildFailure{0, EIO};
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return vorhal::unexpected(failure);
}

int prepare_inherited_descriptors(std::span<const int> keep) {
  // Everything from 3 up close-on-exec first (one call where close_range works), then the kept
  // ones, which the launcher has checked are open, handed over again.
  if (const int error = descriptor_sweep::mark_cloexec_from(3); error != 0) return error;
  for (const int fd : keep) {
    if (::fcntl(fd, F_SETFD, 0) != 0) return errno;
  }
  return 0;
}

ChildProcess::ChildProcess(pid_t pid, MemoryReader read_memory, PollSchedule schedule)
    : pid_(pid), read_memory_(std::move(read_memory)), schedule_(schedule) {
#if defined(SYS_pidfd_open)
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
}

ChildProcess::~ChildProcess() = default;

vorhal::expected<std::optional<int>, std::string> ChildProcess::poll_exit() {
  // A pause that the pidfd did not end means the child was still there a moment ago: the wait
  // can be skipped once, which leaves two system calls per look while a connector idles.
  if (std::exchange(still_running_, false)) return std::optional<int>();
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return vorhal::unexpected(os_error_text(errno));
  if (got == 0) return std::optional<int>();
  reaped_ = true;
  return std::optional<int>(status);
}

vorhal::expected<std::uint64_t, std::string> ChildProcess::resident_kib() {
  return read_memory_(pid_);
}

void ChildProcess::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void ChildProcess::pause(std::chrono::milliseconds interval) {
  if (pidfd_) {
    // The pidfd becomes readable when the child exits, which ends the pause early; the exit is
    // then seen by the next poll without waiting out the interval.
    const auto deadline = std::chrono::steady_clock::now() + interval;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd entry{pidfd_.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready >= 0) {
        still_running_ = ready == 0;
        return;
      }
      if (errno != EINTR) break;  // sleep the plain way instead
    }
  }
  timespec left{static_cast<time_t>(interval.count() / 1000),
                static_cast<long>((interval.count() % 1000) * 1000000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vorhal::sandbox
