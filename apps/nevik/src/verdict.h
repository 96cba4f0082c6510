// The verdict on one fixture run for a person: the exact run's verdict, the checks `nevik`
// makes beyond it (unless lenient), and for a failure its cause as the explainer finds it, with
// a hint of what to change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "project/model.h"
#include "run/nevik_report.h"

namespace vorhal::nevik {

// Failure codes of the checks that are stricter than the exact run's; they never appear in a
// Nevik report, only in what `nevik` prints.
inline constexpr char kPayloadSchemaCode[] = "strict_payload_schema";
inline constexpr char kProtocolCountsCode[] = "strict_protocol_counts";

struct FixtureVerdict {
  bool passed = false;
  std::optional<std::string> failureCode;
  bool strict = false;             // failed only by a check stricter than the exact run
  std::vector<std::string> cause;  // one or two lines, empty when passed
  std::string hint;                // what to change, empty when passed
  std::string explanation;         // the explainer's whole text (for a failure)
  std::uint64_t observations = 0;
  std::uint64_t expectedObservations = 0;
  std::uint32_t attempts = 1;
};

struct VerdictInput {
  const project::LoadedProject* project = nullptr;
  std::string projectDir;
  const project::ConnectorScenario* fixture = nullptr;
  const run::NevikReport* report = nullptr;
  std::string reportPath;  // the report as written, for the explainer
  bool lenient = false;
};

FixtureVerdict judge_fixture(const VerdictInput& input);

// The per-protocol-type check alone: empty when the counts of published protocol types are
// those of the fixture's list (one entry per expected observation), else the sentence.
std::string protocol_count_difference(const project::ConnectorScenario& fixture,
                                      const run::NevikReport& report);

}  // namespace vorhal::nevik
