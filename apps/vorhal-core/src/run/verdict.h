// The verdicts on fixture runs: a supervision failure fails a run with its code; a clean end passes
// only when the evidence is what the fixture expects; a replay must agree with its first run.
// `run` and `ready` judge with these functions and the explainer compares with the same ones, so
// the two cannot disagree on a mismatch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "run/nevik_report.h"
#include "supervisor/connector_failure.h"
#include "support/expected.h"

namespace vorhal::run {

inline constexpr char kFixtureMismatchCode[] = "fixture_mismatch";
inline constexpr char kFixtureMismatch[] =
    "Connector completed but its evidence did not match the selected fixture.";

// How a run's evidence differs from its fixture: the observation count and the set of published
// source ids (a source published twice counts once), the lists in byte order.
struct FixtureComparison {
  std::uint64_t observations = 0;
  std::uint64_t expectedObservations = 0;
  std::vector<std::string> missingSources;     // expected and never published
  std::vector<std::string> unexpectedSources;  // published and not expected

  bool matches() const {
    return observations == expectedObservations && missingSources.empty() &&
           unexpectedSources.empty();
  }
};

FixtureComparison compare_with_fixture(const RunEvidenceRecord& evidence,
                                       std::uint64_t expectedObservationCount,
                                       std::span<const std::string> expectedSourceIds);

// Sets the report's status, error code and closing diagnostic from how supervision ended and what
// the evidence holds (the evidence must already be in the report).
void judge_run(NevikReport& report, const expected<void, supervisor::ConnectorFailure>& outcome,
               std::uint64_t expectedObservationCount,
               std::span<const std::string> expectedSourceIds);

// A replay agrees with its first run when sources, receipts and observations are the same, time
// stamps aside (payloads compared as values). The drift labels name what differs
// ("sources,receipts,payload"), or "none".
bool evidence_equal(const RunEvidenceRecord& first, const RunEvidenceRecord& replay);
std::string describe_drift(const RunEvidenceRecord& first, const RunEvidenceRecord& replay);

}  // namespace vorhal::run
