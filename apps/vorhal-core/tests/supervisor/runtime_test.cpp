// The runtime plumbing under the codec: deadlines for awaitables and pipe readiness.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "support/async_pipe.h"
#include "support/deadline.h"

namespace vorhal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drives one awaitable to completion on the calling thread. The coroutine refers to this
// function's locals, which works because io.run() returns only when no work is left. The optional
// lets T lack a default constructor.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); },
      asio::detached);
  io.run();
  // An io_context that has run out of work stays stopped until restarted, and several tests call
  // this helper repeatedly on the same one.
  io.restart();
  return std::move(*result);
}

TEST(DeadlineTest, LongTimeoutsSaturateInsteadOfOverflowing) {
  // A millisecond count this large cannot be added to the clock's current time, so the result is
  // pinned to the latest time point.
  EXPECT_EQ(deadline_after(UINT64_MAX), SteadyTime::max());
  const auto before = std::chrono::steady_clock::now();
  const SteadyTime deadline = deadline_after(1500);
  // The clock was read before the deadline was computed, so the gap cannot be below 1500 ms; the
  // ten seconds above allow for a slow machine.
  EXPECT_GE(deadline - before, 1500ms);
  EXPECT_LT(deadline - before, 1500ms + 10s);
}

TEST(DeadlineTest, OperationThatFinishesFirstWins) {
  asio::io_context io;
  bool finished = false;
  auto quick = [&]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    finished = true;
  };
  EXPECT_TRUE(run(io, run_until(quick(), deadline_after(10000))));
  EXPECT_TRUE(finished);
}

// Covers an operation that is already complete when first resumed, so it never waits alongside the
// deadline timer.
TEST(DeadlineTest, OperationThatNeverSuspendsWins) {
  asio::io_context io;
  std::string result;
  auto immediate = [&]() -> asio::awaitable<void> {
    result = std::string(100, 'r');  // heap-allocated, so a bad frame lifetime shows under ASan
    co_return;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(run(io, run_until(immediate(), deadline_after(10000))));
  }
  EXPECT_EQ(result.size(), 100u);
}

TEST(DeadlineTest, DeadlineCancelsTheOperation) {
  asio::io_context io;
  bool finished = false;
  auto slow = [&]() -> asio::awaitable<void> {
    co_await sleep_for(20s);
    finished = true;  // reached only after cancellation aborted the sleep
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(io, run_until(slow(), deadline_after(50))));
  // Far below the 20 s sleep, which proves the wait was cut short near the 50 ms deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(finished);  // the cancelled operation unwound before run_until returned
}

TEST(AsyncPipeTest, WaitReadableReportsDataEndAndDeadline) {
  asio::io_context io;
  auto ends = make_pipe();
  ASSERT_TRUE(ends.has_value());
  auto pipe = AsyncPipe::adopt(io.get_executor(), ends->read_end);
  ASSERT_TRUE(pipe.has_value());

  char byte = 0;
  EXPECT_EQ(pipe->try_read(&byte, 1).status, AsyncPipe::ReadResult::Status::kWouldBlock);
  EXPECT_FALSE(run(io, pipe->wait_readable(deadline_after(30))));

  // The delay makes it likely that the wait below is already pending when the byte arrives.
  std::thread writer([fd = ends->write_end] {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::write(fd, "z", 1), 1);
  });
  EXPECT_TRUE(run(io, pipe->wait_readable(deadline_after(20000))));
  writer.join();
  auto read = pipe->try_read(&byte, 1);
  EXPECT_EQ(read.status, AsyncPipe::ReadResult::Status::kData);
  EXPECT_EQ(byte, 'z');

  ::close(ends->write_end);
  // End of stream counts as readable, so the wait reports true and the following read tells the
  // end apart from data.
  EXPECT_TRUE(run(io, pipe->wait_readable()));
  EXPECT_EQ(pipe->try_read(&byte, 1).status, AsyncPipe::ReadResult::Status::kEnd);
}

TEST(AsyncPipeTest, AdoptingAClosedDescriptorFails) {
  asio::io_context io;
  auto ends = make_pipe();
  ASSERT_TRUE(ends.has_value());
  ::close(ends->read_end);
  ::close(ends->write_end);
  // The integer still holds the old descriptor number, so nothing may open a file between the
  // closes and this call.
  auto pipe = AsyncPipe::adopt(io.get_executor(), ends->read_end);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace vorhal
