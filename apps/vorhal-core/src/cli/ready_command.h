// The `ready` command: every fixture run twice and compared, then the release directory with the
// connector artifact, the canonical schemas and the submission record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "cli/run_fixture.h"
#include "cli/submission_record.h"
#include "project/model.h"
#include "run/nevik_report.h"
#include "support/expected.h"

namespace vorhal::cli {

// Fixture ids and the binary name become file names directly inside the release directory; a
// name that could lead elsewhere (a "/" or NUL, ".", "..", or empty) is refused before anything
// runs or is written.
expected<void, std::string> check_release_file_names(const project::ConnectorProject& project);

// UTC time in RFC 3339 with the fewest of 0, 3, 6 or 9 fraction digits that keep the exact
// nanoseconds, and "+00:00".
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);

// What a caller that shows `ready` to a person may watch and add. Every member is optional; the
// callbacks run on the worker thread that runs the command.
struct ReadyObserver {
  // Before each run ("ready", then "replay"): may add to the run's request what the caller
  // watches (its progress, its record of the attempts, a deadline).
  std::function<void(const project::ConnectorScenario&, std::string_view, FixtureRunRequest&)>
      prepareRun;
  std::function<void(const project::ConnectorScenario&, std::string_view, const run::NevikReport&)>
      runFinished;
  // After a fixture's two runs agreed: a text refuses the release with that text, and the two
  // reports are kept as for a fixture that did not agree.
  std::function<std::optional<std::string>(const project::ConnectorScenario&,
                                           const run::NevikReport&, const run::NevikReport&)>
      accept;
};

// The submission record, as written last into the release directory (kSubmissionRecordFile).
boost::asio::awaitable<expected<SubmissionRecord, std::string>> ready_command(
    const CommandLineArguments& arguments, const project::LoadedProject& project,
    const ReadyObserver* observer = nullptr);

}  // namespace vorhal::cli
