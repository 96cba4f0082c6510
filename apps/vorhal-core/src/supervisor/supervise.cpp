#include "supervisor/supervise.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "supervisor/launch.h"
#include "support/deadline.h"

namespace vorhal::supervisor {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<expected<void, ConnectorFailure>> supervise_on_strand(
    std::optional<std::uint64_t> boundary, const SupervisorConfig& config,
    const SessionHooks& hooks) {
  const ConnectorLimits& limits = config.limits;
  Clock::time_point window_start = Clock::now();
  std::uint32_t restarts_in_window = 0;
  // One strand runs the whole supervision, so the tally needs no lock.
  RunTally tally;
  for (;;) {
    auto attempt = co_await run_attempt(config, boundary, tally, hooks);
    if (attempt) co_return attempt;
    // The run's own deadline ends it, with no restart after.
    SupervisionRecord* record = config.options.record;
    if (record && record->deadlineReached) co_return attempt;
    // A caller that stopped the run wants no restart either.
    if (config.options.stop && config.options.stop->requested()) co_return attempt;

    const Clock::time_point now = Clock::now();
    const auto elapsed = now > window_start ? now - window_start : Clock::duration::zero();
    if (elapsed >= std::chrono::milliseconds(limits.restartWindowMs)) {
      restarts_in_window = 0;
      window_start = now;
    }
    if (restarts_in_window >= limits.maximumRestarts) co_return attempt;
    const std::uint64_t delay = restart_delay_ms(limits, restarts_in_window);
    ++restarts_in_window;
    ++tally.events;  // the restart's own transcript event
    auto recorded = co_await hooks.recordRestart(restarts_in_window);
    if (!recorded) co_return unexpected(ConnectorFailure::sink_rejection(recorded.error()));
    const SteadyTime wake = deadline_after(delay);
    if (config.options.deadline && *config.options.deadline <= wake) {
      co_await sleep_until(*config.options.deadline);
      if (record) record->deadlineReached = true;
      co_return unexpected(ConnectorFailure::lifecycle_timeout(std::string(kFixtureDeadlinePhase)));
    }
    co_await sleep_until(wake);
    if (config.options.stop && config.options.stop->requested()) co_return attempt;
  }
}

}  // namespace

std::uint64_t restart_delay_ms(const ConnectorLimits& limits, std::uint32_t restarts_in_window) {
  const unsigned shift = restarts_in_window < 16 ? restarts_in_window : 16;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t delay =
      limits.initialBackoffMs > (max >> shift) ? max : limits.initialBackoffMs << shift;
  return delay < limits.maximumBackoffMs ? delay : limits.maximumBackoffMs;
}

asio::awaitable<expected<void, ConnectorFailure>> supervise_connector(
    std::optional<std::uint64_t> boundary, const SupervisorConfig& config,
    const SessionHooks& hooks) {
  // Everything of one run (session, relays, deadlines) shares one strand: their cancellations
  // cross between coroutines, and that is only safe while they never run at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, supervise_on_strand(boundary, config, hooks),
                                    asio::use_awaitable);
}

}  // namespace vorhal::supervisor
