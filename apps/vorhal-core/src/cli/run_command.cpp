#include "cli/run_command.h"

#include "cli/output_files.h"
#include "cli/result_value.h"
#include "cli/run_fixture.h"
#include "project/paths.h"

namespace vorhal::cli {

boost::asio::awaitable<expected<json::Value, std::string>> run_command(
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
  const NevikReport report = co_await run_fixture(std::move(request));

  const std::string path =
      arguments.output
          ? *arguments.output
          : project::join_path(*arguments.project, "artifacts/connector-nevik-report.json");
  if (auto written = write_record_file(path, report); !written) {
    co_return unexpected(std::move(written).error());
  }
  if (report.status == "passed") {
    co_return record_value([&](json::Writer& w) { write_record(w, report); },
                           "Could not encode Connector Nevik report");
  }
  // A run that did not pass fails with the whole report, in its own member order.
  json::Writer compact(json::Style::kCompact, 4096);
  write_record(compact, report);
  co_return unexpected(std::move(compact).text());
}

}  // namespace vorhal::cli
