/*
 * Collects a run's evidence in append-only lists, beside an index from source event id to sequence
 * number. An observation has to go through append_if_repeated first and reach record_new only when
 * that returns false, because record_new does not look for an earlier entry itself.
 */
#include "run/run_evidence.h"

#include <algorithm>
#include <utility>

#include "support/redact.h"

namespace vorhal::run {

void RunEvidence::record_event(std::string_view label, std::optional<std::string_view> detail) {
  std::optional<std::string> redacted;
  // Redaction comes before storage, so the lists never hold the raw detail; an absent detail stays
  // absent.
  if (detail) redacted = redactText(*detail);
  lists_.events.push_back(label, redacted);
}

void RunEvidence::append_sources(std::span<const supervisor::ConnectorSource> sources) {
  std::vector<supervisor::ConnectorSource> copies(sources.begin(), sources.end());
  lists_.sources.insert(lists_.sources.end(), std::make_move_iterator(copies.begin()),
                        std::make_move_iterator(copies.end()));
}

void RunEvidence::append_diagnostic(std::string text) {
  lists_.diagnostics.push_back(std::move(text));
}

bool RunEvidence::append_if_repeated(const supervisor::ConnectorObservation& observation) {
  // Repeats leave the count alone: ids a, b, a give a the number 1, b the number 2, and the third
  // only a duplicate receipt.
  if (!seen_events_.contains(observation.sourceEventId)) return false;
  lists_.observations.push_back(observation);
  lists_.receipts.push_back(observation.sourceEventId, kDispositionDuplicate);
  return true;
}

std::uint64_t RunEvidence::record_new(const supervisor::ConnectorObservation& observation,
                                      std::string_view disposition) {
  const std::uint64_t sequence = ++recorded_count_;
  seen_events_.insert(observation.sourceEventId, sequence);
  lists_.observations.push_back(observation);
  lists_.receipts.push_back(observation.sourceEventId, disposition);
  return sequence;
}

void RunEvidence::reserve(std::uint64_t observations) {
  // Only a hint from the fixture: a huge expected count must not allocate a huge table.
  constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 20;
  const auto n = static_cast<std::size_t>(std::min(observations, kMostReserved));
  seen_events_.reserve(n);
  lists_.observations.reserve(n);
  lists_.receipts.reserve(n);
  lists_.events.reserve(2 * n + 16);
}

EvidenceLog RunEvidence::take() {
  // Only the lists are replaced. The index and the count stay, so an id recorded before take()
  // still counts as repeated afterwards.
  return std::exchange(lists_, EvidenceLog{});
}

std::optional<std::uint64_t> RunEvidence::recorded_sequence(std::string_view sourceEventId) const {
  return seen_events_.find(sourceEventId);
}

std::uint64_t RunEvidence::recorded_count() const {
  return recorded_count_;
}

}  // namespace vorhal::run
