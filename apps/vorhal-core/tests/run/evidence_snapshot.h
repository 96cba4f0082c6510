// For tests: a run's evidence taken out as plain vectors, so whole lists compare with ==.
#pragma once

#include <string>
#include <vector>

#include "run/run_evidence.h"

namespace vorhal::run {

struct EvidenceSnapshot {
  std::vector<RunEvent> events;
  std::vector<supervisor::ConnectorSource> sources;
  std::vector<supervisor::ConnectorObservation> observations;
  std::vector<ReceiptRecord> receipts;
  std::vector<std::string> diagnostics;
};

// Takes the lists out, as the run does at its end: call it once, after the last append.
inline EvidenceSnapshot snapshot(RunEvidence& evidence) {
  EvidenceLog log = evidence.take();
  EvidenceSnapshot copy;
  copy.events.assign(log.events.begin(), log.events.end());
  copy.sources = std::move(log.sources);
  copy.observations.assign(log.observations.begin(), log.observations.end());
  copy.receipts = log.receipts.records();
  copy.diagnostics = std::move(log.diagnostics);
  return copy;
}

}  // namespace vorhal::run
