// Network endpoint values: a text naming one HTTP origin on this machine or the private LAN.
#pragma once

#include <string>
#include <string_view>

#include "support/expected.h"
#include "support/url.h"

namespace vorhal::project {

// The endpoint's scope, "loopback" or "private_lan", or the failure message.
expected<std::string, std::string> check_network_endpoint(std::string_view text);

// The scope of a literal IPv4 or IPv6 host: "loopback" (127.0.0.0/8, ::1), "private_lan"
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, fc00::/7, fe80::/10), or empty for
// any other address and for hosts that are not addresses. IPv4-mapped IPv6 addresses are judged
// as IPv6, so they are outside.
std::string_view address_scope(const url::Host& host);

// The one host name that local origins may use: the parsed host "localhost" (the parser has
// already lower-cased it; "localhost." and subdomains are other names).
bool is_localhost(const url::Host& host);

}  // namespace vorhal::project
