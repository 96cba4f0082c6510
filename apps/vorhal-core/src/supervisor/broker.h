// Exact network brokers: for each network grant the host opens the TCP connection itself, to
// exactly the validated address, and hands the connector one end of a local socket pair at a
// fixed descriptor number. A relay copies bytes between the pair and the connection for as long
// as the launch attempt lives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>

#include "project/grants.h"
#include "supervisor/connector_failure.h"
#include "supervisor/messages.h"
#include "supervisor/session_hooks.h"
#include "support/expected.h"

namespace vorhal::supervisor {

// Descriptor number of the first broker in the connector process; the others follow in grant
// order.
inline constexpr int kFirstBrokerDescriptor = 64;

inline constexpr std::size_t kRelayBufferSize = 8192;

class NetworkBroker {
 public:
  NetworkBroker(NetworkBroker&&) noexcept;
  NetworkBroker& operator=(NetworkBroker&&) noexcept;
  // Closes the connection and both socket ends that are still open.
  ~NetworkBroker();

  const NetworkBrokerDescriptor& descriptor() const;
  // The end the connector inherits (close-on-exec here), or -1 once closed.
  int child_end() const;
  // The launch closes this process's copy as soon as the connector has started.
  void close_child_end();

 private:
  friend boost::asio::awaitable<expected<NetworkBroker, ConnectorFailure>> create_broker(
      const project::NetworkTarget& target, std::size_t index, const RecordEvent& recordEvent);
  friend boost::asio::awaitable<void> relay_until_aborted(std::span<NetworkBroker> brokers);
  struct Impl;
  explicit NetworkBroker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to the target's exact address (no other address, no name lookup, no time limit of our
// own), records "host.network.connected" and creates the socket pair. On failure everything
// created so far is closed.
boost::asio::awaitable<expected<NetworkBroker, ConnectorFailure>> create_broker(
    const project::NetworkTarget& target, std::size_t index, const RecordEvent& recordEvent);

// Relays every broker in both directions with one 8192-byte buffer per direction. End of stream
// on one side shuts down the writing half of the other; an error ends that broker's relay
// silently; a finished relay closes both of its sides. Returns only when the operation is
// cancelled (the launch's teardown), and then every relay has stopped and its sockets are closed.
boost::asio::awaitable<void> relay_until_aborted(std::span<NetworkBroker> brokers);

}  // namespace vorhal::supervisor
