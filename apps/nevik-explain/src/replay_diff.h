// What differs between a fixture's first run and its replay, when `ready` found that they did
// not agree: which observations (and sources, receipts) differ, and inside them which members,
// with both values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/nevik_report.h"

namespace vorhal::explain {

struct ReplayDifference {
  std::string item;     // "observation 3 (event-3)", "source 1 (station-1)", "receipt 2", ...
  std::string pointer;  // the member inside it, as a JSON pointer ("/payload/counter")
  std::string first;    // its value in the first run, compact JSON; "(absent)" when missing
  std::string replay;   // its value in the replay
};

struct ReplayComparison {
  std::string firstReport;
  std::string replayReport;
  std::vector<ReplayDifference> differences;  // at most kReplayDifferencesShown
  std::uint64_t observationsDiffering = 0;    // all of them, shown or not
  std::uint64_t differencesNotShown = 0;
};

inline constexpr std::size_t kReplayDifferencesShown = 50;

ReplayComparison compare_replay(const run::NevikReport& first, const run::NevikReport& replay);

// The other report of a failed replay pair: "<id>-failed-first-report.json" and
// "<id>-failed-replay-report.json" side by side in the release directory. Nothing for any other
// report name. The first member of the result is the first run's path.
std::optional<std::pair<std::string, std::string>> replay_pair_of(const std::string& report);

}  // namespace vorhal::explain
