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

#include "os_error.h"

namespace vorhal::sandbox {

vorhal::expected<std::string, std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return vorhal::unexpected(os_error_text(errno));
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool descriptor_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int make_cloexec_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#else
  if (::pipe(fds) != 0) return errno;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

vorhal::expected<pid_t, ChildFailure> start_child(const std::function<ChildFailure()>& child) {
  int report[2];
  if (const int error = make_cloexec_pipe(report); error != 0) {
    return vorhal::unexpected(ChildFailure{0, error});
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return vorhal::unexpected(ChildFailure{0, error});
  }
  if (pid == 0) {
    ::close(report[0]);
    const ChildFailure failure = child();
    // Best effort: a parent that cannot read this still sees the child's exit status 127.
    [[maybe_unused]] const auto written = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  ChildFailure failure;
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == 0) return pid;  // the pipe closed at exec
  if (got != static_cast<ssize_t>(sizeof failure)) failure = ChildFailure{0, EIO};
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return vorhal::unexpected(failure);
}

int prepare_inherited_descriptors(const std::function<bool(int)>& keep, int keep_max) {
  for (int fd = 3; fd <= keep_max; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    const int wanted = keep(fd) ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
    if (wanted != flags && ::fcntl(fd, F_SETFD, wanted) != 0) return errno;
  }
#if defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep_max) + 1, ~0U, kCloseRangeCloexec) ==
      0) {
    return 0;
  }
#endif
  // Older kernels: walk the table up to the descriptor limit.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = keep_max + 1; fd < (open_max > 0 ? open_max : 1024); ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  return 0;
}

ChildProcess::ChildProcess(pid_t pid, MemoryReader read_memory)
    : pid_(pid), read_memory_(std::move(read_memory)) {
#if defined(SYS_pidfd_open)
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

vorhal::expected<std::optional<int>, std::string> ChildProcess::poll_exit() {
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
  if (pidfd_ >= 0) {
    // The pidfd becomes readable when the child exits, which ends the pause early; the exit is
    // then seen by the next poll without waiting out the interval.
    const auto deadline = std::chrono::steady_clock::now() + interval;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd entry{pidfd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready >= 0) return;
      if (errno != EINTR) break;  // sleep the plain way instead
    }
  }
  timespec left{static_cast<time_t>(interval.count() / 1000),
                static_cast<long>((interval.count() % 1000) * 1000000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vorhal::sandbox
