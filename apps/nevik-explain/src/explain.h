// Why a fixture run ended as it did: the report, read with the project and the run's trace,
// turned into findings for a person (text) or for tools (JSON).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "payload_checks.h"
#include "replay.h"
#include "support/expected.h"

namespace vorhal::explain {

struct ExplainRequest {
  std::string report;
  std::optional<std::string> project;
  std::optional<std::string> trace;
};

struct Explanation {
  std::string report;
  std::string mode;
  std::string scenario;
  std::string status;
  std::optional<std::string> errorCode;
  std::string message;  // the report's last diagnostic
  std::optional<std::string> projectDir;
  std::optional<std::string> traceFolder;
  std::optional<Cause> cause;
  std::string causeSource;  // "trace", "report" or "evidence"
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

  bool clean() const { return status == "passed" && payloadFindings.empty(); }
};

// A failure here is a sentence about the input (missing or unreadable report, a trace of
// another run); the program prints it and exits with status 2.
expected<Explanation, std::string> explain(const ExplainRequest& request);

std::string render_text(const Explanation& explanation);
std::string render_json(const Explanation& explanation);

}  // namespace vorhal::explain
