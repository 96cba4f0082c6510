// The Nevik report of one fixture run, with its nested records in their declared member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/status_report.h"
#include "supervisor/messages.h"
#include "support/json_writer.h"
#include "run/run_evidence.h"

namespace vorhal::cli {

using run::EventList;
using run::ObservationList;
using run::ReceiptList;
using run::ReceiptRecord;
using run::RunEvent;

inline constexpr char kNevikReportSchema[] = "orvane.vorhal-connector-nevik-report";

struct RunEvidenceRecord {
  std::vector<supervisor::ConnectorSource> sources;
  ObservationList observations;
  ReceiptList receipts;
};

struct NevikReport {
  std::string schema = kNevikReportSchema;
  std::uint32_t schemaVersion = 1;
  std::string mode;
  std::string status = "failed";
  std::string project;
  std::string scenario;
  bool zeroGrantProfile = false;
  ProtocolCompatibility compatibility;
  EventList events;
  RunEvidenceRecord evidence;
  std::vector<std::string> diagnostics;
  // Left out of the JSON entirely when absent.
  std::optional<std::string> errorCode;
};

// Moves the evidence lists into the report (events, the three evidence lists, diagnostics
// appended after any already there).
void copy_evidence(NevikReport& report, run::EvidenceLog evidence);
void copy_evidence(NevikReport& report, run::EvidenceSnapshot evidence);

// Records in declared member order (sorted when the writer sorts members); an event without
// detail has no `detail` member.
void write_record(json::Writer& writer, const RunEvidenceRecord& evidence);
void write_record(json::Writer& writer, const NevikReport& report);

}  // namespace vorhal::cli
