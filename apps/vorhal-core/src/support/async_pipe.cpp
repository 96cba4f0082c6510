#include "support/async_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <exception>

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

struct AsyncPipe::Impl {
  explicit Impl(const asio::any_io_executor& executor) : descriptor(executor), timer(executor) {}
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;  // deadline of the pending readiness wait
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
  // A parallel group of the two deferred waits rather than run_until: this wait happens every
  // time the reader drains the pipe, and the group costs one allocation where run_until spawns
  // two coroutines. The group cancels the loser and completes once both have finished.
  impl_->timer.expires_at(deadline);
  auto [order, ready_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
          impl_->timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // An aborted readiness wait means the caller's own operation was cancelled: report it like a
  // passed deadline so that the reader stops instead of waiting again.
  co_return order[0] == 0 && ready_error != asio::error::operation_aborted;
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
