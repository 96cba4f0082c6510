// Why a fixture run ended as it did: the report, read with the project and the run's trace,
// turned into findings for a person (text) or for tools (JSON).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "payload_checks.h"
#include "replay.h"
#include "replay_diff.h"
#include "run/nevik_report.h"
#include "support/expected.h"

namespace vorhal::explain {

struct ExplainRequest {
  std::string report;
  std::optional<std::string> project;
  // A state key's trace folder or one run's folder; by default the project's folder of the
  // report's fixture and mode, where the run that wrote the report is looked for.
  std::optional<std::string> trace;
  // Set by a harness that explains its own run in-process: a traced run whose command line the
  // tracer could not read is then known by the harness's process id.
  std::optional<long> harness_pid;
};

// An earlier attempt's failure that likely set off the one the run ended with.
struct RootCause {
  unsigned attempt = 0;
  std::string failureKind;
  std::string ended;
};

// A verdict given by the program that made the run, beside the report's own.
struct Verdict {
  bool passed = false;
  std::string code;   // the failure code, empty when passed
  std::string cause;  // the cause in one line
};

struct Explanation {
  std::string report;
  std::string mode;
  std::string scenario;
  std::string status;
  std::optional<std::string> errorCode;
  std::string message;  // the report's last diagnostic
  std::optional<std::string> projectDir;
  std::optional<std::string> traceFolder;  // the run folder the explanation used
  std::string traceNotice;                 // one line when no trace of this run was found
  std::optional<Cause> cause;
  std::string causeSource;  // "trace", "report" or "evidence"
  std::optional<RootCause> root;
  std::vector<AttemptAnalysis> attempts;
  std::uint64_t restarts = 0;
  // Evidence against the fixture.
  std::uint64_t observations = 0;
  std::optional<std::uint64_t> expectedObservations;
  std::map<std::string, std::uint64_t> bySource;
  std::map<std::string, std::uint64_t> byProtocol;
  std::optional<std::map<std::string, std::uint64_t>> expectedByProtocol;
  std::optional<std::vector<std::string>> expectedSources;
  std::vector<std::string> sources;
  std::vector<PayloadFinding> payloadFindings;
  bool payloadsChecked = false;
  std::vector<std::string> notes;
  // For a report of a failed replay pair: what differs from the other run.
  std::optional<ReplayComparison> replay;
  // What the timeline page draws from: the report's record and the run's own trace, if found.
  std::shared_ptr<const run::NevikReport> reportRecord;
  std::shared_ptr<const TraceSet> traceSet;
  // Set by a harness that judged the run itself; the page then shows this verdict.
  std::optional<Verdict> verdict;

  bool clean() const {
    return status == "passed" && payloadFindings.empty() && (!verdict || verdict->passed);
  }
};

// A failure here is a sentence about the input (missing or unreadable report, a trace of
// another run); the program prints it and exits with status 2.
expected<Explanation, std::string> explain(const ExplainRequest& request);

std::string render_text(const Explanation& explanation);
std::string render_json(const Explanation& explanation);

}  // namespace vorhal::explain
