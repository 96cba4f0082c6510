/*
 * Turns millisecond timeouts into steady-clock deadlines and lets a coroutine race work against
 * one or sleep until it. Timers live in the awaiting coroutine's frame and run on its executor, so
 * calls share no state.
 */
#include "support/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace vorhal {
namespace {

namespace asio = boost::asio;
// A cancelled wait hands back its error code as a value instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

SteadyTime deadline_after(std::uint64_t timeout_ms) {
  const SteadyTime now = std::chrono::steady_clock::now();
  // Compare in milliseconds before converting so that huge timeouts cannot overflow the clock's
  // representation.
  const auto headroom =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now).count();
  // With 5000 ms of headroom, a timeout of 5000 gives max(). Zero or negative headroom is tested
  // first, because cast to unsigned a negative count would look huge.
  if (headroom <= 0 || timeout_ms >= static_cast<std::uint64_t>(headroom)) return SteadyTime::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

asio::awaitable<bool> run_until(asio::awaitable<void> operation, SteadyTime deadline) {
  if (deadline == SteadyTime::max()) {
    co_await std::move(operation);
    co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The operator cancels whichever side loses the race and waits for it to finish.
  auto winner = co_await (std::move(operation) || timer.async_wait(kNoThrow));
  // Index 0 is the left operand, the operation; 1 is the timer.
  co_return winner.index() == 0;
}

asio::awaitable<void> sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The error code is dropped, so a cancelled sleep returns early and looks like a full one.
  co_await timer.async_wait(kNoThrow);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kNoThrow);
}

}  // namespace vorhal
