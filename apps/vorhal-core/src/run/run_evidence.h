// The evidence of one fixture run: transcript events, sources, observations with their receipts,
// notes for the author, and the source events already recorded.
//
// Every connector callback of a run shares one RunEvidence. They all run on the run's one strand
// and the run reads the evidence only after supervision has returned, so it needs no lock.
// Evidence only grows; nothing is removed or rewritten until the run takes it out with take().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/evidence_lists.h"
#include "supervisor/messages.h"

namespace vorhal::run {

// Receipt dispositions recorded with each observation.
inline constexpr std::string_view kDispositionDuplicate = "duplicate";
inline constexpr std::string_view kDispositionNevikAccepted = "nevik_accepted";
inline constexpr std::string_view kDispositionEngineAccepted = "engine_accepted";

// The five lists as the evidence keeps them, handed over whole when the run reads its evidence
// for the last time.
struct EvidenceLog {
  EventList events;
  std::vector<supervisor::ConnectorSource> sources;
  ObservationList observations;
  ReceiptList receipts;
  std::vector<std::string> diagnostics;
};

class RunEvidence {
 public:
  RunEvidence() = default;
  RunEvidence(const RunEvidence&) = delete;
  RunEvidence& operator=(const RunEvidence&) = delete;

  // Appends an event numbered one after the last; the detail is stored after redactText.
  void record_event(std::string_view label, std::optional<std::string_view> detail);
  void append_sources(std::span<const supervisor::ConnectorSource> sources);
  void append_diagnostic(std::string text);

  // When the observation's source event was recorded before, appends it with a "duplicate"
  // receipt and returns true; otherwise changes nothing and returns false.
  bool append_if_repeated(const supervisor::ConnectorObservation& observation);
  // Records a new source event: counts it, remembers its sequence number and appends the
  // observation with a receipt of `disposition`. Returns the sequence number.
  std::uint64_t record_new(const supervisor::ConnectorObservation& observation,
                           std::string_view disposition);

  // Room for the lists of a run that expects `observations` observations (a hint, capped).
  void reserve(std::uint64_t observations);

  // The five lists moved out, for a run whose supervision has ended and that reads its evidence
  // for the last time: a long run's evidence is then never held twice. Later appends start from
  // empty lists.
  EvidenceLog take();
  // The sequence number a recorded source event got, if it was recorded.
  std::optional<std::uint64_t> recorded_sequence(std::string_view sourceEventId) const;
  std::uint64_t recorded_count() const;

 private:
  EvidenceLog lists_;
  SourceEventIndex seen_events_;
  std::uint64_t recorded_count_ = 0;
};

inline void record_event(RunEvidence& evidence, std::string_view label,
                         std::optional<std::string_view> detail) {
  evidence.record_event(label, detail);
}

}  // namespace vorhal::run
