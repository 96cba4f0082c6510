/*
 * Runs one fixture in "run" mode and saves its report, to the given output path or else to the
 * default path inside the project. The file is written before the status is looked at, so a failed
 * run leaves its report too.
 */
#include "cli/run_command.h"

#include <memory>

#include "cli/output_files.h"
#include "cli/run_fixture.h"
#include "common/state_layout.h"
#include "project/paths.h"

namespace vorhal::cli {

boost::asio::awaitable<expected<CommandResult, std::string>> run_command(
    const CommandLineArguments& arguments, const project::LoadedProject& project,
    const project::ConnectorScenario& fixture, std::optional<tarsel::TarselSession> session) {
  FixtureRunRequest request;
  request.mode = "run";
  request.projectDir = *arguments.project;
  request.project = &project;
  request.fixture = &fixture;
  request.executable = *arguments.executable;
  request.sandbox = *arguments.sandbox;
  request.session = std::move(session);
  run::NevikReport report = co_await run_fixture(std::move(request));

  const std::string path =
      arguments.output
          ? *arguments.output
          : project::join_path(*arguments.project, std::string(layout::kDefaultReportPath));
  if (auto written = write_record_file(path, report); !written) {
    co_return unexpected(std::move(written).error());
  }
  if (report.status == "passed") {
    // Shared ownership lets the returned callback write the report after this coroutine has ended,
    // and copies of the callback share one report. The status was read before the report is moved
    // from.
    auto passed = std::make_shared<const run::NevikReport>(std::move(report));
    co_return CommandResult([passed](json::Writer& writer) { write_record(writer, *passed); });
  }
  // A run that did not pass fails with the whole report, in its own member order.
  json::Writer compact(json::Style::kCompact, 4096);
  write_record(compact, report);
  co_return unexpected(std::move(compact).text());
}

}  // namespace vorhal::cli
