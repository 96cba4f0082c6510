// Absolute URLs as the WHATWG URL Standard reads them (the basic URL parser without a base URL).
//
// Every URL the harness accepts from an author or a user (network endpoints, network grants, the
// Tarsel URL) goes through this parser, so that "what the browser would see" and "what we check"
// never differ. Relative references are not supported: an input without a scheme fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorhal::url {

enum class HostKind {
  kNone,    // no host at all ("mailto:x", "sc:/path")
  kDomain,  // an ASCII domain after IDNA processing, lower case
  kIpv4,
  kIpv6,
  kOpaque,  // a non-special URL's host, percent-encoded as written
  kEmpty,   // present but empty ("file:///", "sc://")
};

struct Host {
  HostKind kind = HostKind::kNone;
  std::uint32_t ipv4 = 0;                  // kIpv4: the address, most significant byte first
  std::array<std::uint16_t, 8> ipv6 = {};  // kIpv6: the eight pieces
  // The host as the standard serializes it: "example.com", "127.0.0.1", "[::1]"; empty for kNone
  // and kEmpty.
  std::string text;
};

struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  Host host;
  std::optional<std::uint16_t> port;  // absent when not written or equal to the scheme's default
  // Segments of a hierarchical path; unused when opaque_path is set.
  std::vector<std::string> path_segments;
  bool has_opaque_path = false;
  std::string opaque_path;
  std::optional<std::string> query;     // "?" alone gives an empty query, no "?" gives none
  std::optional<std::string> fragment;  // likewise for "#"

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The serialized path: "/a/b", "/" or an opaque path.
  std::string path() const;
  // The serialized URL.
  std::string href() const;
};

// Parses `input` (UTF-8; ill-formed sequences read as U+FFFD) as an absolute URL. Returns nothing
// when the standard's parser returns failure, or when the input needs a base URL.
std::optional<Url> parse(std::string_view input);

// The scheme's default port, if it has one (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Address texts as the standard serializes hosts: "192.168.0.1"; "fe80::1" (no brackets).
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace vorhal::url
