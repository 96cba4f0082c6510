/*
 * Decides whether a URL points at this machine or a private network. address_scope sorts literal
 * addresses into loopback, private LAN or neither (an empty view), and is_localhost covers the one
 * name allowed. check_network_endpoint applies both after checking the URL's shape and gives back
 * the scope's name.
 */
#include "project/network_endpoint.h"

namespace vorhal::project {

namespace {

constexpr std::string_view kLoopback = "loopback";
constexpr std::string_view kPrivateLan = "private_lan";

bool in_ipv4_block(std::uint32_t address, std::uint32_t block, int prefix) {
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == block;
}

// Scheme, credentials, path, query, fragment and port, in that order; they share one message.
bool is_http_origin_with_port(const url::Url& url) {
  return url.scheme == "http" && url.username.empty() && url.password.empty() &&
         !url.has_opaque_path && url.path_segments.size() == 1 && url.path_segments[0].empty() &&
         !url.query && !url.fragment && url.port.has_value();
}

}  // namespace

std::string_view address_scope(const url::Host& host) {
  if (host.kind == url::HostKind::kIpv4) {
    const std::uint32_t a = host.ipv4;
    if (in_ipv4_block(a, 0x7F000000, 8)) return kLoopback;
    // In order: 10/8, 172.16/12, 192.168/16 and link-local 169.254/16.
    if (in_ipv4_block(a, 0x0A000000, 8) || in_ipv4_block(a, 0xAC100000, 12) ||
        in_ipv4_block(a, 0xC0A80000, 16) || in_ipv4_block(a, 0xA9FE0000, 16)) {
      return kPrivateLan;
    }
    return {};
  }
  if (host.kind == url::HostKind::kIpv6) {
    const auto& p = host.ipv6;
    if (p == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}) return kLoopback;
    if ((p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80) return kPrivateLan;
    return {};
  }
  return {};
}

bool is_localhost(const url::Host& host) {
  return host.kind == url::HostKind::kDomain && host.text == "localhost";
}

expected<std::string, std::string> check_network_endpoint(std::string_view text) {
  const auto url = url::parse(text);
  if (!url) return unexpected(std::string("Network endpoint must be a valid URL"));
  if (!is_http_origin_with_port(*url)) {
    return unexpected(std::string(
        "Network endpoint must be a credential-free HTTP origin with an explicit port"));
  }
  if (url->host.kind == url::HostKind::kIpv4 || url->host.kind == url::HostKind::kIpv6) {
    const std::string_view scope = address_scope(url->host);
    if (scope.empty()) {
      return unexpected(
          std::string("Network endpoint is outside the loopback/private-LAN boundary"));
    }
    return std::string(scope);
  }
  if (!is_localhost(url->host)) {
    return unexpected(std::string(
        "Network endpoint must use localhost or a literal loopback/private-LAN address"));
  }
  return std::string(kLoopback);
}

}  // namespace vorhal::project
