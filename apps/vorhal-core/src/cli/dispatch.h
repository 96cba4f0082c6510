// Dispatch of one command line to its command, in the order the preconditions are checked.
#pragma once

#include <string>

#include "cli/command_line.h"
#include "support/expected.h"
#include "support/json_reader.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vorhal::cli {

// Loads the project, checks the command's options and runs it on the main thread; asynchronous
// work goes to `io`, whose worker threads the caller runs. The result is the value to print.
expected<json::Value, std::string> dispatch(const CommandLineArguments& arguments,
                                            boost::asio::io_context& io);

}  // namespace vorhal::cli
