// Network endpoint values: a text naming one HTTP origin on this machine or the private LAN.
#pragma once

#include <string>
#include <string_view>

#include "support/expected.h"

namespace vorhal::project {

// The endpoint's scope, "loopback" or "private_lan", or the failure message.
expected<std::string, std::string> check_network_endpoint(std::string_view text);

}  // namespace vorhal::project
