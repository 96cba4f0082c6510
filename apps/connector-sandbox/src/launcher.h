// The launcher's run, shared by every backend: parse, check the paths and descriptors, start the
// confined connector, close the broker copies, watch it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend.h"
#include "common/launcher_contract.h"

namespace vorhal::sandbox {

using launcher::kFailureExitStatus;
using launcher::kFailurePrefix;

// nullopt when the connector exited with status 0; otherwise the failure message.
std::optional<std::string> launch(std::span<const std::string_view> words, Backend& backend);

// launch() with the failure line on standard error; returns the exit status for main.
int run_launcher(int argc, char** argv, Backend& backend);

}  // namespace vorhal::sandbox
