// The program's command line: COMMAND [OPTION VALUE]...
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/expected.h"

namespace vorhal::cli {

struct CommandLineArguments {
  std::string command;
  std::optional<std::string> project;
  std::optional<std::string> executable;
  std::optional<std::string> sandbox;
  std::optional<std::string> scenario;
  std::optional<std::string> tarselUrl;
  std::optional<std::string> output;
};

// `args` excludes the program name. The command word is not checked here: dispatch matches it
// after the project has loaded.
expected<CommandLineArguments, std::string> parse_command_line(
    std::span<const std::string_view> args);

}  // namespace vorhal::cli
