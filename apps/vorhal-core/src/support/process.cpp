#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/descriptor_sweep.h"
#include "support/os_error.h"

namespace vorhal {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Eight brokers at most reach this layer; a fixed array keeps the child allocation-free.
constexpr std::size_t kMaxInherited = 64;

void close_quietly(int& fd) {
  // No retry on EINTR: on Linux the descriptor is released even when close reports it.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes the descriptors it holds unless they were released.
struct FdGuard {
  std::vector<int*> fds;
  ~FdGuard() {
    for (int* fd : fds) close_quietly(*fd);
  }
};

pid_t reap_blocking(pid_t pid, int& status) {
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Everything below runs in the forked child of a multi-threaded parent: only async-signal-safe
// calls, no allocation, no locks.
[[noreturn]] void child_fail(int report_fd) {
  const int error = errno;
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

struct ChildPlan {
  int stdin_read = -1;
  int stdout_write = -1;
  int null_device = -1;
  int report = -1;
  const InheritedDescriptor* inherited = nullptr;
  std::size_t inherited_count = 0;
  int scratch_base = 3;  // above every descriptor number the plan mentions
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;
  pid_t parent = -1;
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The child (the sandbox launcher) dies with this process, however this process ends; the
  // launcher in turn takes its connector along. The signal follows the forking thread, and our
  // worker threads outlive every child they start: a launch attempt reaps its child before the
  // runtime winds down.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report);
  // Armed too late if this process is already gone: nobody would ever kill or reap us.
  if (::getppid() != plan.parent) ::_exit(127);
  // The parent's signal mask and ignored signals would otherwise carry over the exec.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);

  // First lift every descriptor we need above all target numbers, so that moving one onto its
  // target can never overwrite another that is still to be moved (a source may sit exactly at a
  // later broker's number, or at 0, 1 or 2).
  int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, plan.scratch_base);
  if (report < 0) child_fail(plan.report);
  const int in = ::fcntl(plan.stdin_read, F_DUPFD_CLOEXEC, plan.scratch_base);
  if (in < 0) child_fail(report);
  const int out = ::fcntl(plan.stdout_write, F_DUPFD_CLOEXEC, plan.scratch_base);
  if (out < 0) child_fail(report);
  const int null_device = ::fcntl(plan.null_device, F_DUPFD_CLOEXEC, plan.scratch_base);
  if (null_device < 0) child_fail(report);
  int lifted[kMaxInherited];
  for (std::size_t i = 0; i < plan.inherited_count; ++i) {
    lifted[i] = ::fcntl(plan.inherited[i].source, F_DUPFD_CLOEXEC, plan.scratch_base);
    if (lifted[i] < 0) child_fail(report);
  }

  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(null_device, 2) < 0) child_fail(report);
  // Whatever this process had open stays behind at exec, including descriptors other threads
  // created without close-on-exec. A sweep that cannot be sure of that stops the start.
  if (const int error = descriptor_sweep::mark_cloexec_from(3); error != 0) {
    errno = error;
    child_fail(report);
  }
  for (std::size_t i = 0; i < plan.inherited_count; ++i) {
    const int target = plan.inherited[i].target;
    if (lifted[i] != target && ::dup2(lifted[i], target) < 0) child_fail(report);
    if (::fcntl(target, F_SETFD, 0) < 0) child_fail(report);
  }
  if (::chdir(plan.working_directory) != 0) child_fail(report);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(report);
}

}  // namespace

struct ChildProcess::Impl {
  explicit Impl(const asio::any_io_executor& executor) : exit_watch(executor) {}
  ~Impl() {
    kill_and_reap();
    close_quietly(stdin_write);
    close_quietly(stdout_read);
    close_quietly(stderr_read);
  }

  void kill_and_reap() {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    reap_blocking(pid, status);
    reaped = true;
  }

  pid_t pid = -1;
  bool reaped = false;
  int stdin_write = -1;
  int stdout_read = -1;
  int stderr_read = -1;
  // The pidfd: readable once the child has exited.
  asio::posix::stream_descriptor exit_watch;
};

expected<ChildProcess, std::string> ChildProcess::start(const asio::any_io_executor& executor,
                                                        const ProcessSpec& spec) {
  for (const auto& d : spec.inherited) {
    if (d.source < 0 || d.target < 3) return unexpected(os_error_text(EBADF));
  }
  if (spec.inherited.size() > kMaxInherited) return unexpected(os_error_text(EMFILE));

  int stdin_pipe[2] = {-1, -1};
  int stdout_pipe[2] = {-1, -1};
  int report_pipe[2] = {-1, -1};
  int stderr_pipe[2] = {-1, -1};
  int null_device = -1;
  FdGuard guard{{&stdin_pipe[0], &stdin_pipe[1], &stdout_pipe[0], &stdout_pipe[1], &report_pipe[0],
                 &report_pipe[1], &null_device, &stderr_pipe[0], &stderr_pipe[1]}};
  if (::pipe2(stdin_pipe, O_CLOEXEC) != 0 || ::pipe2(stdout_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(report_pipe, O_CLOEXEC) != 0) {
    return unexpected(last_os_error_text());
  }
  if (spec.pipe_stderr) {
    // The child's standard error is the pipe's write end, given where the null device would be.
    if (::pipe2(stderr_pipe, O_CLOEXEC) != 0) return unexpected(last_os_error_text());
    null_device = std::exchange(stderr_pipe[1], -1);
  } else {
    null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  if (null_device < 0) return unexpected(last_os_error_text());

  // Everything the child touches is prepared before fork: the child may not allocate.
  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  ChildPlan plan;
  plan.stdin_read = stdin_pipe[0];
  plan.stdout_write = stdout_pipe[1];
  plan.null_device = null_device;
  plan.report = report_pipe[1];
  plan.inherited = spec.inherited.data();
  plan.inherited_count = spec.inherited.size();
  int highest = std::max({stdin_pipe[0], stdin_pipe[1], stdout_pipe[0], stdout_pipe[1],
                          report_pipe[0], report_pipe[1], null_device, stderr_pipe[0], 2});
  for (const auto& d : spec.inherited) highest = std::max({highest, d.source, d.target});
  plan.scratch_base = highest + 1;
  plan.program = spec.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp;
  plan.working_directory = spec.working_directory.c_str();
  plan.parent = ::getpid();

  auto impl = std::make_unique<Impl>(executor);
  const pid_t pid = ::fork();
  if (pid < 0) return unexpected(last_os_error_text());
  if (pid == 0) run_child(plan);

  impl->pid = pid;
  close_quietly(stdin_pipe[0]);
  close_quietly(stdout_pipe[1]);
  close_quietly(report_pipe[1]);
  close_quietly(null_device);

  // The report pipe closes at a successful exec (close-on-exec) or carries the child's errno.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_pipe[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    reap_blocking(pid, status);
    impl->reaped = true;
    return unexpected(os_error_text(n == sizeof child_error ? child_error : EIO));
  }

  // The pid cannot be reused before we reap it, so opening the pidfd after fork is race-free.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return unexpected(last_os_error_text());  // Impl kills and reaps
  boost::system::error_code ec;
  impl->exit_watch.assign(pidfd, ec);
  if (ec) {
    ::close(pidfd);
    return unexpected(os_error_text(ec.value()));
  }
  impl->stdin_write = std::exchange(stdin_pipe[1], -1);
  impl->stdout_read = std::exchange(stdout_pipe[0], -1);
  impl->stderr_read = std::exchange(stderr_pipe[0], -1);
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
  return impl_ ? impl_->pid : -1;
}

int ChildProcess::take_stdin() {
  return impl_ ? std::exchange(impl_->stdin_write, -1) : -1;
}

int ChildProcess::take_stdout() {
  return impl_ ? std::exchange(impl_->stdout_read, -1) : -1;
}

int ChildProcess::take_stderr() {
  return impl_ ? std::exchange(impl_->stderr_read, -1) : -1;
}

bool ChildProcess::reaped() const {
  return !impl_ || impl_->reaped;
}

void ChildProcess::kill() {
  if (impl_ && impl_->pid > 0 && !impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

void ChildProcess::kill_and_reap() {
  if (impl_) impl_->kill_and_reap();
}

asio::awaitable<std::optional<expected<int, std::string>>> ChildProcess::wait_until(
    SteadyTime deadline) {
  using Result = std::optional<expected<int, std::string>>;
  if (!impl_) co_return Result(unexpected(os_error_text(ECHILD)));
  Impl& impl = *impl_;
  for (;;) {
    if (impl.reaped) co_return Result(unexpected(os_error_text(ECHILD)));
    int status = 0;
    const pid_t rc = ::waitpid(impl.pid, &status, WNOHANG);
    if (rc == impl.pid) {
      impl.reaped = true;
      co_return Result(status);
    }
    if (rc < 0 && errno != EINTR) co_return Result(unexpected(last_os_error_text()));
    if (rc < 0) continue;
    bool failed = false;
    std::string failure;
    auto watch = [&]() -> asio::awaitable<void> {
      auto [ec] =
          co_await impl.exit_watch.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
      if (ec) {
        failed = true;
        failure = os_error_text(ec.value());
      }
    };
    if (!co_await run_until(watch(), deadline)) co_return Result();
    if (failed) co_return Result(unexpected(std::move(failure)));
  }
}

}  // namespace vorhal
