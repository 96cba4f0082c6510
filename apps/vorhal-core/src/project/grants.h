// Requested resources: resolution of configuration references against a fixture, and validation
// of the resolved grants into the exact network targets the host opens for the connector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "project/model.h"
#include "support/expected.h"

namespace vorhal::project {

// An IPv4 or IPv6 address in network byte order, ready to copy into a sockaddr.
struct IpAddress {
  enum class Family { kIpv4, kIpv6 };
  Family family = Family::kIpv4;
  std::array<std::uint8_t, 16> bytes = {};  // IPv4 uses the first four

  // "127.0.0.1", "fe80::1" (no brackets).
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// One validated "network.declared" grant.
struct NetworkTarget {
  std::string resource;  // the granted resource text, exactly as granted
  IpAddress address;     // localhost stands for 127.0.0.1
  std::uint16_t port = 80;
  bool operator==(const NetworkTarget&) const = default;
};

inline constexpr std::size_t kMaxNetworkTargets = 8;

// Replaces every "configuration:<key>" resource by the fixture's configuration value under that
// key; other grants are copied unchanged. Project order is kept.
expected<std::vector<ConnectorResourceGrant>, std::string> resolve_requested_resources(
    const std::vector<ConnectorResourceGrant>& requested, const ConnectorScenario& fixture);

// Checks every grant and returns the network targets in grant order, or the first failure.
expected<std::vector<NetworkTarget>, std::string> validate_grants(
    const std::vector<ConnectorResourceGrant>& grants);

}  // namespace vorhal::project
