/*
 * Judges a run's evidence against its fixture and against a replay. judge_run turns a supervision
 * failure, or a mismatch found by compare_with_fixture, into an error code and a closing
 * diagnostic. evidence_equal and describe_drift apply the same tests, so two runs are equal
 * exactly when their drift is "none". Observations are compared position by position, whereas
 * sources are held against the fixture as sets.
 */
#include "run/verdict.h"

#include <set>
#include <string_view>
#include <utility>

namespace vorhal::run {
namespace {

// Payloads are kept as compact text with sorted members, so equal texts are equal payloads.
// Different texts can still hold equal values (-0.0 and 0.0), so those are read back and compared
// as values.
bool same_payload(const ObservationList& first, const ObservationList& replay, std::size_t i) {
  if (first.payload_json(i) == replay.payload_json(i)) return true;
  return first.payload(i) == replay.payload(i);
}

std::string observation_drift(const ObservationList& first, const ObservationList& replay) {
  // The size test has to come first, because the loop uses positions of the first list to index
  // the replay.
  if (first.size() != replay.size()) return "observation_count";
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Time stamps may differ between a run and its replay.
    if (first.source_event_id(i) != replay.source_event_id(i)) return "source_event_id";
    if (first.protocol(i) != replay.protocol(i)) return "protocol_identity";
    if (first.source_id(i) != replay.source_id(i)) return "source_id";
    if (!same_payload(first, replay, i)) return "payload";
  }
  return "";
}

}  // namespace

FixtureComparison compare_with_fixture(const RunEvidenceRecord& evidence,
                                       std::uint64_t expectedObservationCount,
                                       std::span<const std::string> expectedSourceIds) {
  FixtureComparison out;
  out.observations = evidence.observations.size();
  out.expectedObservations = expectedObservationCount;
  // Both sets hold views into the caller's strings; the result gets its own copies. Expected a, b
  // with published b, b, c gives missing a and unexpected c.
  const std::set<std::string_view> expected(expectedSourceIds.begin(), expectedSourceIds.end());
  std::set<std::string_view> published;
  for (const auto& source : evidence.sources) published.insert(source.sourceId);
  for (const auto id : expected) {
    if (!published.contains(id)) out.missingSources.emplace_back(id);
  }
  for (const auto id : published) {
    if (!expected.contains(id)) out.unexpectedSources.emplace_back(id);
  }
  return out;
}

void judge_run(NevikReport& report, const expected<void, supervisor::ConnectorFailure>& outcome,
               std::uint64_t expectedObservationCount,
               std::span<const std::string> expectedSourceIds) {
  // Neither failing branch touches the status, so both rely on the report still holding its
  // initial "failed".
  if (!outcome) {
    auto description = supervisor::describe_failure(outcome.error());
    report.errorCode = std::string(description.code);
    report.diagnostics.push_back(std::move(description.message));
  } else if (compare_with_fixture(report.evidence, expectedObservationCount, expectedSourceIds)
                 .matches()) {
    report.status = "passed";
  } else {
    report.errorCode = kFixtureMismatchCode;
    report.diagnostics.push_back(kFixtureMismatch);
  }
}

bool evidence_equal(const RunEvidenceRecord& first, const RunEvidenceRecord& replay) {
  return first.sources == replay.sources && first.receipts == replay.receipts &&
         observation_drift(first.observations, replay.observations).empty();
}

std::string describe_drift(const RunEvidenceRecord& first, const RunEvidenceRecord& replay) {
  std::vector<std::string> labels;
  if (first.sources != replay.sources) labels.emplace_back("sources");
  if (first.receipts != replay.receipts) labels.emplace_back("receipts");
  // Observations add at most one label, that of the first difference found. Different sources
  // together with a different payload give "sources,payload"; a protocol difference in an earlier
  // observation would hide the payload one.
  if (auto label = observation_drift(first.observations, replay.observations); !label.empty()) {
    labels.push_back(std::move(label));
  }
  if (labels.empty()) return "none";
  std::string out;
  for (const auto& label : labels) {
    if (!out.empty()) out += ',';
    out += label;
  }
  return out;
}

}  // namespace vorhal::run
