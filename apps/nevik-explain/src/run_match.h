// Which traced run a report came from. A state key's trace folder keeps several runs of one
// fixture and mode; the report names none of them, so the run is found from what both record:
// where the report was written, when, the launch attempts and the receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/nevik_report.h"
#include "trace_reader.h"

namespace vorhal::explain {

struct ReportOrigin {
  std::string path;  // the report file as given
  const run::NevikReport* report = nullptr;
  std::optional<std::string> project_dir;  // canonical
  std::string state_key;
  // The process that made the run, when the explainer runs inside it (the harness's own pid);
  // lets a run whose harness command line is not known be matched.
  std::optional<long> harness_pid;
};

struct RunMatch {
  // Why this traced run did not write this report; nothing when it did.
  std::optional<std::string> mismatch;
  // When it did: what the report holds that its trace cannot show, one line each, for the
  // explanation's notes.
  std::vector<std::string> notes;
};

RunMatch match_run(const TraceSet& run, const ReportOrigin& origin);

// match_run's mismatch alone.
std::optional<std::string> run_mismatch(const TraceSet& run, const ReportOrigin& origin);

struct RunChoice {
  std::optional<TraceSet> trace;
  // One line when no run matches: why the report is explained without a trace.
  std::string notice;
  // The chosen run's notes (RunMatch::notes).
  std::vector<std::string> notes;
};

// Looks through a state key's run folders, newest first, for the run that wrote the report.
// Never picks a run that fails any check: a report without its own trace gets none.
RunChoice choose_run(const std::vector<std::string>& run_folders, const ReportOrigin& origin);

}  // namespace vorhal::explain
