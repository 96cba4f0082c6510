// Deadlines for coroutines on the Asio runtime. The timer machinery stays in deadline.cpp so that
// callers only need the awaitable type.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace vorhal {

using SteadyTime = std::chrono::steady_clock::time_point;

// The monotonic clock's present time plus `timeout_ms`; a timeout too long to represent gives
// SteadyTime::max(), which never passes.
SteadyTime deadline_after(std::uint64_t timeout_ms);

// Runs `operation` until it completes or the deadline passes, whichever comes first. Returns true
// when the operation completed. On false the operation was cancelled through its cancellation
// slot and has finished unwinding; asynchronous operations inside it see operation_aborted.
// The operation must not let exceptions escape. With SteadyTime::max() no timer is armed.
boost::asio::awaitable<bool> run_until(boost::asio::awaitable<void> operation, SteadyTime deadline);

// Suspends the calling coroutine until the deadline (or for the duration).
boost::asio::awaitable<void> sleep_until(SteadyTime deadline);
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace vorhal
