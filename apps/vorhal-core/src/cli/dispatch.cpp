/*
 * Turns parsed arguments into a deferred printer or an error text. The project is loaded first,
 * then options are checked, and asynchronous commands run to completion while the calling thread
 * waits. Output happens later, when the caller invokes the returned function, so what it prints
 * must outlive the locals here.
 */
#include "cli/dispatch.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <system_error>

#include "cli/ready_command.h"
#include "cli/run_command.h"
#include "cli/status_report.h"
#include "project/loader.h"
#include "tarsel/tarsel_session.h"

namespace vorhal::cli {
namespace {

// Runs `task` on the worker threads and blocks the calling (main) thread until it completes.
template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // get() also rethrows an exception that escaped the task. Another thread must be running the
  // context, or this wait would never end.
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}

}  // namespace

expected<CommandResult, std::string> dispatch(
    const CommandLineArguments& arguments, const std::function<boost::asio::io_context&()>& runtime,
    const ReadyObserver* observer) {
  // Every command word, an unknown one included, first needs a loadable, valid project.
  auto loaded = project::load_project(arguments.project);
  if (!loaded) return unexpected(std::move(loaded).error());
  const project::LoadedProject& project = *loaded;

  if (arguments.command == "status") {
    // The report is built now and owned by the closure, since the loaded project is gone once this
    // function returns.
    return CommandResult([report = build_status_report(project)](json::Writer& writer) {
      write_record(writer, report);
    });
  }

  // These two checks precede the matching of the remaining command words, so an unknown word
  // without --executable gets this error.
  if (!arguments.executable) return unexpected(std::string("--executable is required"));
  if (!arguments.sandbox) return unexpected(std::string("--sandbox is required"));

  if (arguments.command == "ready") {
    if (!arguments.output) return unexpected(std::string("--output is required"));
    // Names that would lead out of the release directory are refused before it is created.
    if (auto names = check_release_file_names(project.project); !names) {
      return unexpected(std::move(names).error());
    }
    std::error_code ec;
    std::filesystem::create_directories(*arguments.output, ec);
    // An existing directory is no error, so ready can be repeated into the same place.
    if (ec || !std::filesystem::is_directory(*arguments.output, ec)) {
      return unexpected(std::string("Could not create Connector Nevik release directory"));
    }
    auto record = block_on(runtime(), ready_command(arguments, project, observer));
    if (!record) return unexpected(std::move(record).error());
    return CommandResult([record = std::move(record).value()](json::Writer& writer) {
      write_record(writer, record);
    });
  }

  if (arguments.command == "run") {
    if (!arguments.scenario) return unexpected(std::string("--scenario is required"));
    const auto& scenarios = project.project.scenarios;
    const auto fixture = std::ranges::find_if(scenarios, [&](const project::ConnectorScenario& s) {
      return s.id == *arguments.scenario;
    });
    if (fixture == scenarios.end()) return unexpected(std::string("Unknown connector fixture"));
    // Stays empty without --tarsel-url, and run_command then receives no session.
    std::optional<tarsel::TarselSession> session;
    if (arguments.tarselUrl) {
      // A failed connection ends the command before the run starts. With a URL, runtime is called
      // twice, here and for the run itself, so it must tolerate repeated calls.
      auto connected = block_on(runtime(), tarsel::connectTarsel(*arguments.tarselUrl, project));
      if (!connected) return unexpected(std::move(connected).error());
      session = std::move(connected).value();
    }
    return block_on(runtime(), run_command(arguments, project, *fixture, std::move(session)));
  }

  // Reached by an unknown word only after the project has loaded and both common options were
  // given.
  return unexpected(std::string("expected status, run, or ready"));
}

}  // namespace vorhal::cli
