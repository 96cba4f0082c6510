// Dispatch of one command line to its command, in the order the preconditions are checked.
#pragma once

#include <functional>
#include <string>

#include "cli/command_line.h"
#include "support/expected.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vorhal::cli {

struct ReadyObserver;

// What a command prints on success. The caller writes it compactly with a writer in sorted-members
// mode, so a record comes out exactly like the generic value it stands for, without first being
// turned into one (a long run's report would otherwise be held twice).
using CommandResult = std::function<void(json::Writer&)>;

// Loads the project, checks the command's options and runs it on the main thread; asynchronous
// work goes to the context `runtime` returns, whose worker threads the caller runs. It is asked
// only by commands that have such work, so `status` starts no thread. `observer` watches a
// `ready` for a caller that shows it to a person.
expected<CommandResult, std::string> dispatch(
    const CommandLineArguments& arguments, const std::function<boost::asio::io_context&()>& runtime,
    const ReadyObserver* observer = nullptr);

}  // namespace vorhal::cli
