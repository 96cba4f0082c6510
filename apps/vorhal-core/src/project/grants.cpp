/*
 * Turns the resources a connector requests into the network targets opened for it.
 * resolve_requested_resources first swaps each configuration reference for a value from one
 * fixture, and validate_grants then checks the resulting text. The second step does not know the
 * reference form, so a network reference left unresolved fails there as an unusable origin.
 * Storage grants are checked but yield no target. Both functions stop at the first failure and
 * return a message instead of a partial list.
 */
#include "project/grants.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "project/network_endpoint.h"
#include "project/predicates.h"
#include "support/url.h"

namespace vorhal::project {

namespace {

constexpr std::string_view kConfigurationPrefix = "configuration:";
constexpr std::string_view kStorageKind = "storage.installation";
constexpr std::string_view kNetworkKind = "network.declared";

// Accepts a non-empty run of ASCII letters, digits and underscores, so "base_url" passes and
// "base-url" does not. The explicit empty test is needed because all_of is true for an empty
// range.
bool is_stable_field_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Compares each pair once, exactly and with case; a list of zero or one entry has no pair and
// gives false.
bool repeats_an_entry(const std::vector<std::string>& access) {
  for (std::size_t i = 0; i < access.size(); ++i) {
    for (std::size_t j = i + 1; j < access.size(); ++j) {
      if (access[i] == access[j]) return true;
    }
  }
  return false;
}

// An empty access list would satisfy all_of, hence the separate test. As validate_grants has
// already refused repeated verbs, what passes is read, write or both in either order.
bool is_storage_grant_valid(const ConnectorResourceGrant& grant) {
  if (grant.resource != "installation" || grant.access.empty()) return false;
  return std::all_of(grant.access.begin(), grant.access.end(),
                     [](const std::string& verb) { return verb == "read" || verb == "write"; });
}

IpAddress address_of(const url::Host& host) {
  IpAddress address;
  if (host.kind == url::HostKind::kIpv6) {
    address.family = IpAddress::Family::kIpv6;
    for (std::size_t i = 0; i < 8; ++i) {
      address.bytes[2 * i] = static_cast<std::uint8_t>(host.ipv6[i] >> 8);
      address.bytes[2 * i + 1] = static_cast<std::uint8_t>(host.ipv6[i] & 0xFF);
    }
    return address;
  }
  const std::uint32_t v4 = host.kind == url::HostKind::kIpv4 ? host.ipv4 : 0x7F000001;
  for (std::size_t i = 0; i < 4; ++i) {
    address.bytes[i] = static_cast<std::uint8_t>(v4 >> (24 - 8 * i));
  }
  return address;
}

// Steps 3 to 7 of a network grant: read the origin and turn it into a target.
expected<NetworkTarget, std::string> network_target(const std::string& resource) {
  const auto url = url::parse(resource);
  if (!url) {
    return unexpected(
        std::string("network.declared must name one exact loopback or private-LAN HTTP origin"));
  }
  // A path of one empty segment is the bare "/", so a resource with just "/" after the port passes
  // and one with "/api" does not. The port is optional here, unlike in check_network_endpoint.
  const bool origin_only = url->scheme == "http" && !url->has_credentials() && !url->query &&
                           !url->fragment && !url->has_opaque_path &&
                           url->path_segments.size() == 1 && url->path_segments[0].empty();
  if (!origin_only) {
    return unexpected(std::string(
        "network.declared must be an HTTP origin without credentials, path, query, or fragment"));
  }
  const bool literal =
      url->host.kind == url::HostKind::kIpv4 || url->host.kind == url::HostKind::kIpv6;
  if (!literal && !is_localhost(url->host)) {
    return unexpected(std::string(
        "network.declared does not allow DNS names; use localhost or a literal private-LAN "
        "address"));
  }
  // address_scope gives an empty scope for any domain, so localhost has to bypass this test.
  if (literal && address_scope(url->host).empty()) {
    return unexpected(
        std::string("network.declared is limited to loopback and private-LAN addresses"));
  }
  // The URL reader drops a written 80 along with an absent port; both mean 80 here.
  return NetworkTarget{resource, address_of(url->host), url->port.value_or(80)};
}

}  // namespace

// Reverses the byte layout of address_of. The IPv4 bytes are widened to unsigned 32 bits first,
// since a first byte of 128 or more, shifted by 24 as a plain int, would reach the sign bit.
std::string IpAddress::to_string() const {
  if (family == Family::kIpv4) {
    return url::serialize_ipv4(std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                               std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]});
  }
  std::array<std::uint16_t, 8> pieces = {};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  return url::serialize_ipv6(pieces);
}

expected<std::vector<ConnectorResourceGrant>, std::string> resolve_requested_resources(
    const std::vector<ConnectorResourceGrant>& requested, const ConnectorScenario& fixture) {
  std::vector<ConnectorResourceGrant> resolved;
  resolved.reserve(requested.size());
  for (const auto& grant : requested) {
    // For example, "configuration:base_url" takes the fixture's "base_url" string as its resource,
    // while kind and access stay as requested. The value is not resolved again, even if it starts
    // with the prefix itself.
    if (!grant.resource.starts_with(kConfigurationPrefix)) {
      resolved.push_back(grant);
      continue;
    }
    const std::string key = grant.resource.substr(kConfigurationPrefix.size());
    if (!is_stable_field_key(key)) {
      return unexpected(
          std::string("Connector resource configuration references require a stable field key"));
    }
    // An absent field, a value that is not a string and a blank string all end in the same
    // message.
    const auto found = fixture.configuration.find(key);
    const auto* value = found == fixture.configuration.end() ? nullptr : found->value().if_string();
    if (value == nullptr || is_blank(std::string_view(value->data(), value->size()))) {
      return unexpected("Connector fixture configuration is missing resource field '" + key + "'");
    }
    ConnectorResourceGrant copy = grant;
    copy.resource.assign(value->data(), value->size());
    resolved.push_back(std::move(copy));
  }
  return resolved;
}

expected<std::vector<NetworkTarget>, std::string> validate_grants(
    const std::vector<ConnectorResourceGrant>& grants) {
  std::vector<NetworkTarget> targets;
  std::set<std::string, std::less<>> network_resources;
  for (const auto& grant : grants) {
    // Runs before the kind is looked at, so a repeated verb is reported even for an unsupported
    // kind.
    if (repeats_an_entry(grant.access)) {
      return unexpected(std::string("connector grants cannot repeat an access verb"));
    }
    if (grant.kind == kStorageKind) {
      if (!is_storage_grant_valid(grant)) {
        return unexpected(
            std::string("storage.installation supports only the isolated installation directory"));
      }
      continue;
    }
    if (grant.kind != kNetworkKind) {
      return unexpected(grant.kind + " is not implemented by this Vorhal host");
    }
    if (grant.access.size() != 1 || grant.access[0] != "connect") {
      return unexpected(std::string("network.declared supports only exact connect authority"));
    }
    // Two spellings of one origin stay two grants: the comparison is on the text as granted.
    if (!network_resources.insert(grant.resource).second) {
      return unexpected(std::string("connector grants cannot repeat a network origin"));
    }
    auto target = network_target(grant.resource);
    if (!target) return unexpected(std::move(target).error());
    targets.push_back(std::move(*target));
  }
  // Counted after the loop and over network targets only: eight pass, nine fail, and a fault in a
  // single grant is reported ahead of the count.
  if (targets.size() > kMaxNetworkTargets) {
    return unexpected("at most " + std::to_string(kMaxNetworkTargets) +
                      " exact network origins may be granted");
  }
  return targets;
}

}  // namespace vorhal::project
