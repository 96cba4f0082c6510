// The runs nevik made in a project, newest last, so that `nevik explain` with no argument
// explains the run a person means (the newest run of the newest command) with that run's own
// trace, never a report paired with another run's trace. One JSON object per line in
// artifacts/nevik-runs.jsonl; the oldest lines go once the file holds kRunIndexKept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/expected.h"

namespace vorhal::nevik {

inline constexpr std::size_t kRunIndexKept = 200;

struct IndexedRun {
  std::string command;     // "test" or "release"
  std::string invocation;  // one value per nevik command started
  std::string fixture;
  std::string mode;     // "run", "ready" or "replay"
  std::string report;   // the report file, absolute
  std::string trace;    // the run's own trace folder; empty when none was found
  long harness = 0;     // the process that made the run
  std::string verdict;  // "passed" or "failed"
  std::string failureCode;
  std::string cause;  // its first line
};

// A value that tells this command's runs from every other command's.
std::string new_invocation();

// Appends one run; a failure to write is the sentence for a warning.
expected<void, std::string> append_run(const std::string& project_dir, const IndexedRun& run);

// Every run the index holds, oldest first; lines it cannot read are skipped.
std::vector<IndexedRun> read_runs(const std::string& project_dir);

// The run to explain: of the newest command's runs, the newest that failed, else its newest.
std::optional<IndexedRun> run_to_explain(const std::vector<IndexedRun>& runs);

// What the latest `nevik test` of a project set out to run and what of it passed, rewritten as
// it goes (when it starts and after each fixture that passes), so that a test stopped by
// --fail-fast, Ctrl-C or a kill still tells which fixtures did not finish.
struct LastTest {
  std::string invocation;
  std::vector<std::string> fixtures;  // selected, in the order they were to run
  std::vector<std::string> passed;
};
std::optional<LastTest> read_last_test(const std::string& project_dir);
expected<void, std::string> write_last_test(const std::string& project_dir, const LastTest& test);

// The trace folder of the run whose first launch attempt had `session_id`, for the fixture's
// state key; empty when no folder records that session.
std::string trace_folder_of(const std::string& project_dir, const std::string& state_key,
                            const std::string& session_id);

}  // namespace vorhal::nevik
