// The Nevik report of one fixture run, with its nested records in their declared member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "run/protocol_compatibility.h"
#include "run/run_evidence.h"
#include "supervisor/messages.h"
#include "support/json_record.h"
#include "support/json_writer.h"

namespace vorhal::run {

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
void copy_evidence(NevikReport& report, EvidenceLog evidence);

// The compact lists in their JSON form: arrays of RunEvent, ConnectorObservation and
// ReceiptRecord. Observations are written from their kept texts (the payload is already compact
// JSON with sorted members), never rebuilt as records: a long run holds millions of them.
bool read_list(json::Cursor& cursor, EventList& out);
bool read_list(json::Cursor& cursor, ObservationList& out);
bool read_list(json::Cursor& cursor, ReceiptList& out);
void write_list(json::Writer& writer, const EventList& events);
void write_list(json::Writer& writer, const ObservationList& observations);
void write_list(json::Writer& writer, const ReceiptList& receipts);
// The diagnostics: a list of strings, so named in its type error.
bool read_strings(json::Cursor& cursor, std::vector<std::string>& out);
// A report's compatibility is checked for being an object and otherwise not kept when read.
bool skip_compatibility(json::Cursor& cursor, ProtocolCompatibility& out);

constexpr auto describe(std::type_identity<RunEvidenceRecord>) {
  using T = RunEvidenceRecord;
  return json::record<T>("struct RunEvidenceRecord", json::kStrict,
                         json::member("sources", &T::sources),
                         json::member("observations", &T::observations, read_list, write_list),
                         json::member("receipts", &T::receipts, read_list, write_list));
}

constexpr auto describe(std::type_identity<NevikReport>) {
  using T = NevikReport;
  return json::record<T>(
      "struct NevikReport", json::kStrict, json::member("schema", &T::schema),
      json::member("schemaVersion", &T::schemaVersion), json::member("mode", &T::mode),
      json::member("status", &T::status), json::member("project", &T::project),
      json::member("scenario", &T::scenario),
      json::member("zeroGrantProfile", &T::zeroGrantProfile),
      json::member("compatibility", &T::compatibility, skip_compatibility, nullptr),
      json::member("events", &T::events, read_list, write_list),
      json::member("evidence", &T::evidence),
      json::member("diagnostics", &T::diagnostics, read_strings, nullptr),
      json::member("errorCode", &T::errorCode));
}

// Records in declared member order (sorted when the writer sorts members); an event without
// detail has no `detail` member, a report without an error code no `errorCode`.
using json::write_record;

}  // namespace vorhal::run
