// Replays one traced launch attempt through the session's own rules and the strict frame
// decoder, and says which rule ended it and at which frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher_verdict.h"
#include "supervisor/protocol_machine.h"
#include "trace_reader.h"

namespace vorhal::explain {

// What the project says that the trace does not: source types are not sent to the connector,
// and the fixture's sources are the run's own check.
struct ProjectRules {
  std::optional<std::vector<std::string>> declaredSourceTypes;
  std::optional<std::vector<std::string>> expectedSourceIds;
  // The fixture's observation count: the run's boundary and the cap on its evidence.
  std::optional<std::uint64_t> expectedObservationCount;
  // The run's cap on its evidence when it is not the one of the fixture's count.
  std::optional<supervisor::EvidenceCap> evidenceCap;
};

struct Cause {
  supervisor::BrokenRule brokenRule = supervisor::BrokenRule::kOutputEnded;
  std::string rule;         // its name in the catalogue, e.g. "strict frame decoding"
  std::string code;         // the failure code the session's failure turns into
  std::string sessionText;  // the technical text the session gives, e.g. "connector timed out ..."
  std::string explanation;  // what exactly was wrong, for a person
  unsigned attempt = 0;
  std::uint64_t record = 0;  // the trace record of the frame that broke it; 0 when none
  double atMs = 0;           // time since the attempt's first frame
  std::string frame;         // the frame (cut for display), when there is one
};

struct AttemptAnalysis {
  unsigned number = 0;
  std::string sessionId;       // the session id the host gave this attempt
  std::optional<Cause> cause;  // nothing when the attempt ended cleanly
  std::string ended;           // one line: how the attempt ended, by its first failure
  // "crash signal", "memory limit", "protocol rule", "timeout", "fixture rule",
  // "connector failure", "process", "clean" or "unknown".
  std::string failureKind;
  std::optional<std::uint64_t> launcherWaitStatus;
  std::string verdict;        // the launcher's failure line, if any
  std::string standardError;  // what standard error held (launcher verdict included)
  std::uint64_t connectorFrames = 0;
  std::uint64_t hostFrames = 0;
  std::vector<std::string> notes;  // gaps, cut records
};

// Replays one attempt through the session's own protocol machine. `tally` carries what the run
// counted over from earlier attempts, and is counted on.
AttemptAnalysis replay_attempt(const TraceAttempt& attempt, const ProjectRules& rules,
                               supervisor::RunTally& tally);

}  // namespace vorhal::explain
