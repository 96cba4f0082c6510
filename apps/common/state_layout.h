// Where a project keeps what its runs leave behind, below `<project>/.orvane/`: each fixture's
// state directory `nevik-state/<key>` (the connector's working directory; the harness computes
// the key) and, beside it, that key's traces in `nevik-trace/<key>/`, one folder per run
// (connector-trace writes them, the explainer reads them).
#pragma once

#include <cstddef>
#include <string_view>

namespace vorhal::layout {

inline constexpr std::string_view kProjectFolder = ".orvane";
inline constexpr std::string_view kStateFolder = "nevik-state";
inline constexpr std::string_view kTraceFolder = "nevik-trace";
// The same, relative to the project directory.
inline constexpr std::string_view kStatePath = ".orvane/nevik-state";
inline constexpr std::string_view kTracePath = ".orvane/nevik-trace";
// The report `run` writes when no --output names one, relative to the project directory.
inline constexpr std::string_view kDefaultReportPath = "artifacts/connector-nevik-report.json";
// The reports `ready` keeps in the release directory of a fixture whose runs did not agree.
inline constexpr std::string_view kFailedFirstReportSuffix = "-failed-first-report.json";
inline constexpr std::string_view kFailedReplayReportSuffix = "-failed-replay-report.json";
// What `nevik` keeps below the project: the latest report of each fixture for `nevik test` and
// `nevik release`, and the index of its runs that `nevik explain` looks up.
inline constexpr std::string_view kNevikTestReports = "artifacts/nevik-test";
inline constexpr std::string_view kNevikReleaseReports = "artifacts/nevik-release";
inline constexpr std::string_view kNevikRunIndex = "artifacts/nevik-runs.jsonl";
// The fixtures the latest `nevik test` set out to run and those that passed, for --last-failed.
inline constexpr std::string_view kNevikLastTest = "artifacts/nevik-last-test.json";

// A state key is the first this many hex digits of a digest of the fixture's mode and id.
inline constexpr std::size_t kStateKeyDigits = 20;

namespace detail {
constexpr bool joins(std::string_view path, std::string_view folder, std::string_view name) {
  return path.size() == folder.size() + 1 + name.size() && path.starts_with(folder) &&
         path[folder.size()] == '/' && path.ends_with(name);
}
}  // namespace detail
static_assert(detail::joins(kStatePath, kProjectFolder, kStateFolder));
static_assert(detail::joins(kTracePath, kProjectFolder, kTraceFolder));

}  // namespace vorhal::layout
