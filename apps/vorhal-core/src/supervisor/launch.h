// One launch attempt of a connector: the checks that the executable is exactly the reviewed one,
// the network brokers, the sandbox launcher started with its exact argument vector, the session
// over the connector's pipes, and the teardown that leaves no process, descriptor or relay behind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/broker.h"
#include "supervisor/connector_failure.h"
#include "supervisor/protocol_machine.h"
#include "supervisor/session_hooks.h"
#include "supervisor/supervisor_config.h"
#include "support/async_pipe.h"
#include "support/expected.h"
#include "support/process.h"

namespace vorhal::supervisor {

// The launcher's arguments after its program path, in their fixed order:
// --workdir DIR --memory-mib N [--storage-write] [--network-fd FD]... -- EXECUTABLE
std::vector<std::string> launcher_arguments(const std::string& working_directory,
                                            std::uint64_t memory_limit_mib, bool storage_write,
                                            const std::vector<NetworkBrokerDescriptor>& brokers,
                                            const std::string& executable);

// True when some grant lets the connector write to its installation directory.
bool grants_storage_write(const std::vector<ConnectorResourceGrant>& grants);

// The running pieces of a started launch, owned by the attempt until its teardown.
struct LaunchedConnector {
  ChildProcess process;
  AsyncPipe input;   // the connector's standard input
  AsyncPipe output;  // the connector's standard output
  std::vector<NetworkBroker> brokers;
  std::vector<NetworkBrokerDescriptor> descriptors;  // in grant order
  std::optional<AsyncPipe> standardError;  // the launcher's, when the caller keeps its tail
};

// Runs the pre-launch checks and starts the launcher. On failure nothing is left running:
// brokers created so far are closed and no process exists.
// `process_started`, when given, says whether the failure came after the checks and brokers,
// from starting the launcher or taking its pipes.
boost::asio::awaitable<expected<LaunchedConnector, ConnectorFailure>> launch_connector(
    const SupervisorConfig& config, const RecordEvent& recordEvent,
    bool* process_started = nullptr);

// One whole attempt: the launch, the session with the relays running beside it, and the
// teardown (relays aborted; after a failure the launcher is killed and reaped).
boost::asio::awaitable<expected<void, ConnectorFailure>> run_attempt(
    const SupervisorConfig& config, std::optional<std::uint64_t> boundary, RunTally& tally,
    const SessionHooks& hooks);

}  // namespace vorhal::supervisor
