// The launcher's run, shared by every backend: parse, check the paths and descriptors, start the
// confined connector, close the broker copies, watch it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend.h"

namespace vorhal::sandbox {

inline constexpr std::string_view kFailurePrefix = "Vorhal connector sandbox failed: ";
inline constexpr int kFailureExitStatus = 78;

// nullopt when the connector exited with status 0; otherwise the failure message.
std::optional<std::string> launch(std::span<const std::string_view> words, Backend& backend);

// launch() with the failure line on standard error; returns the exit status for main.
int run_launcher(int argc, char** argv, Backend& backend);

}  // namespace vorhal::sandbox
