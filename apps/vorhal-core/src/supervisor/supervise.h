// The supervised run: launch attempts with their sessions until one ends cleanly or the restart
// budget of the current restart window is spent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "supervisor/connector_failure.h"
#include "supervisor/session_hooks.h"
#include "supervisor/supervisor_config.h"
#include "support/expected.h"

namespace vorhal::supervisor {

// The delay before a restart when `restarts_in_window` restarts were already made in the window:
// initialBackoffMs doubled per restart (at most 16 times, saturating), capped by maximumBackoffMs.
std::uint64_t restart_delay_ms(const ConnectorLimits& limits, std::uint32_t restarts_in_window);

// Runs attempts strictly one after the other; every attempt's process is reaped and its relays
// stopped before the next begins. The receipt counter is shared by all attempts, so a boundary
// can be reached across a restart. Returns the last attempt's failure unchanged, or a sink
// rejection when recordRestart fails. The run and its attempts execute on a strand of the
// caller's executor, so the caller may use a multi-threaded io_context.
boost::asio::awaitable<expected<void, ConnectorFailure>> supervise_connector(
    std::optional<std::uint64_t> boundary, const SupervisorConfig& config,
    const SessionHooks& hooks);

}  // namespace vorhal::supervisor
