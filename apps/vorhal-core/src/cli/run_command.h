// The `run` command: one fixture run, its report file, and the report as the result when it
// passed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "project/model.h"
#include "support/expected.h"
#include "support/json_reader.h"
#include "tarsel/tarsel_session.h"

namespace vorhal::cli {

// The passed report to print, or the failure text (the compact report when it did not pass).
boost::asio::awaitable<expected<CommandResult, std::string>> run_command(
    const CommandLineArguments& arguments, const project::LoadedProject& project,
    const project::ConnectorScenario& fixture, std::optional<tarsel::TarselSession> session);

}  // namespace vorhal::cli
