#include "support/async_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include "support/os_error.h"

namespace vorhal {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// write(2) that reports EPIPE without raising SIGPIPE in this process. SIGPIPE is blocked on a
// thread from its first write to a connector on (children reset their mask before exec), and a
// SIGPIPE that a failed write raised is collected at once, so none stays pending. Blocking once
// instead of around every write saves two system calls per frame.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  static thread_local const bool blocked = [] {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0;
  }();
  (void)blocked;
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  errno = error;
  return n;
}

}  // namespace

// The deadline of readiness waits. A reader waits once per frame, and each wait has a new
// deadline a little later than the last: arming and cancelling a timer for every wait costs
// system calls on the path of every frame. So the timer is armed once and follows the deadline
// lazily: when it fires before the wanted deadline it is armed again for it, when the deadline
// has passed it cancels the waiting readiness wait, and it is re-armed early only when a wait
// wants an earlier deadline than the one armed. Shared with the timer's handler, which may run
// after the pipe is gone.
struct WaitDeadline {
  std::mutex mutex;
  SteadyTime wanted = SteadyTime::max();
  SteadyTime armed = SteadyTime::max();  // the expiry of the running timer wait, if any
  bool waiting = false;                  // a readiness wait with `wanted` is pending
  bool passed = false;                   // the timer ended that wait
  bool closed = false;                   // the pipe is gone: the handler touches nothing
};

struct AsyncPipe::Impl {
  explicit Impl(const asio::any_io_executor& executor)
      : descriptor(executor), timer(executor), deadline(std::make_shared<WaitDeadline>()) {}
  ~Impl() {
    std::lock_guard lock(deadline->mutex);
    deadline->closed = true;
  }

  // Under deadline->mutex: arms the timer for `at`; the handler checks the wait when it fires.
  void arm(SteadyTime at) {
    deadline->armed = at;
    timer.expires_at(at);
    timer.async_wait([this, state = deadline](const boost::system::error_code& error) {
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
      if (error == asio::error::operation_aborted && state->armed != SteadyTime::max()) return;
      state->armed = SteadyTime::max();
      if (!state->waiting) return;
      if (std::chrono::steady_clock::now() >= state->wanted) {
        state->passed = true;
        boost::system::error_code ignored;
        descriptor.cancel(ignored);
      } else {
        arm(state->wanted);
      }
    });
  }

  // Under deadline->mutex: no timer wait runs any more (its handler sees it aborted).
  void disarm() {
    if (deadline->armed == SteadyTime::max()) return;
    deadline->armed = SteadyTime::max();
    timer.cancel();
  }

  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  std::shared_ptr<WaitDeadline> deadline;
};

expected<PipeEnds, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(last_os_error_text());
  return PipeEnds{fds[0], fds[1]};
}

expected<AsyncPipe, std::string> AsyncPipe::adopt(const asio::any_io_executor& executor, int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    std::string text = last_os_error_text();
    ::close(fd);
    return unexpected(std::move(text));
  }
  auto impl = std::make_unique<Impl>(executor);
  boost::system::error_code ec;
  impl->descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return unexpected(os_error_text(ec.value()));
  }
  return AsyncPipe(std::move(impl));
}

AsyncPipe::AsyncPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AsyncPipe::AsyncPipe(AsyncPipe&&) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&&) noexcept = default;
AsyncPipe::~AsyncPipe() = default;

int AsyncPipe::native_handle() const {
  return impl_ ? impl_->descriptor.native_handle() : -1;
}

bool AsyncPipe::is_open() const {
  return impl_ && impl_->descriptor.is_open();
}

void AsyncPipe::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->descriptor.close(ignored);
}

AsyncPipe::ReadResult AsyncPipe::try_read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(native_handle(), data, size);
    if (n > 0) return {ReadResult::Status::kData, static_cast<std::size_t>(n), 0};
    if (n == 0) return {ReadResult::Status::kEnd, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadResult::Status::kWouldBlock, 0, 0};
    return {ReadResult::Status::kError, 0, errno};
  }
}

asio::awaitable<bool> AsyncPipe::wait_readable(SteadyTime deadline) {
  auto& descriptor = impl_->descriptor;
  if (deadline == SteadyTime::max()) {
    auto [error] =
        co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
    co_return error != asio::error::operation_aborted;
  }
  WaitDeadline& state = *impl_->deadline;
  {
    std::lock_guard lock(state.mutex);
    state.wanted = deadline;
    state.waiting = true;
    state.passed = false;
    if (deadline < state.armed) {
      // An earlier deadline than the armed one: the running wait (if any) ends as aborted, and
      // the handler of the new one decides.
      impl_->arm(deadline);
    }
  }
  auto [error] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
  std::lock_guard lock(state.mutex);
  state.waiting = false;
  // An aborted readiness wait is the deadline, or the caller's own operation cancelled: either
  // way the reader stops instead of waiting again, and the timer goes with it.
  const bool readable = !state.passed && error != asio::error::operation_aborted;
  if (!readable) impl_->disarm();
  co_return readable;
}

void AsyncPipe::stop_deadline() {
  if (!impl_) return;
  std::lock_guard lock(impl_->deadline->mutex);
  impl_->disarm();
}

expected<std::size_t, std::string> AsyncPipe::try_write(std::string_view bytes) {
  for (;;) {
    const ssize_t n = write_without_sigpipe(native_handle(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return unexpected(last_os_error_text());
  }
}

asio::awaitable<expected<void, std::string>> AsyncPipe::write_all(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        write_without_sigpipe(native_handle(), bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) co_return unexpected(os_error_text(error));
    auto [ec] =
        co_await impl_->descriptor.async_wait(asio::posix::descriptor_base::wait_write, kNoThrow);
    if (ec) co_return unexpected(os_error_text(ec.value()));
  }
  co_return expected<void, std::string>{};
}

}  // namespace vorhal
