// The conversation with one started connector: the identity handshake, the lifecycle of its
// statuses, sources, health and observations while it is ready, health pings when it falls
// silent, a receipt for every observation, the stop request at the observation boundary, and the
// wait for its exit. The session never retries; it ends with success or one ConnectorFailure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "supervisor/connector_failure.h"
#include "supervisor/protocol_machine.h"
#include "supervisor/session_hooks.h"
#include "supervisor/supervisor_config.h"
#include "support/async_pipe.h"
#include "support/expected.h"
#include "support/process.h"

namespace vorhal::supervisor {

// `input` and `output` are the connector's standard input and output. `tally` counts what the
// whole supervised run has recorded and sent; the stop request goes out when its receipts reach
// `boundary`.
// Returns success after "stopped" and an exit status of 0. After a failure nothing more is
// written; the caller kills and reaps the process. With `end`, the session records there how it
// ended (the rule, the frame, the time), as the caller's record asked.
boost::asio::awaitable<expected<void, ConnectorFailure>> run_session(
    const SupervisorConfig& config, AsyncPipe input, AsyncPipe output, ChildProcess& child,
    const std::vector<NetworkBrokerDescriptor>& brokers, std::optional<std::uint64_t> boundary,
    RunTally& tally, const SessionHooks& hooks, AttemptEnd* end = nullptr);

}  // namespace vorhal::supervisor
