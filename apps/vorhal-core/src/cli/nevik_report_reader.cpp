/*
 * Parses the JSON text of a report back into a NevikReport and refuses text that does not fit. The
 * entry function drives one cursor through the document, and a reader for each nested record turns
 * a key into its position in kFields and fills the matching field. A reader that returns false
 * stops the ones around it, and the cursor's error becomes the result. Schema, version and status
 * values are checked only once the whole document has been read.
 */
#include "cli/nevik_report_reader.h"

#include "support/json_reader.h"

namespace vorhal::cli {
namespace {

bool read_strings(json::Cursor& cursor, std::vector<std::string>& out) {
  return cursor.array("a sequence of strings", [&] {
    // The element is added before it is read, so a failed read leaves a partial entry behind; the
    // caller then discards the whole report.
    out.emplace_back();
    return cursor.string(out.back());
  });
}

// Indices 0 and 1 must be present, while detail may be missing, which matches what write_events
// leaves out.
bool read_event(json::Cursor& cursor, RunEvent& out) {
  static constexpr std::string_view kFields[] = {"sequence", "event", "detail"};
  json::Members members(cursor, kFields);
  return cursor.object("struct RunEvent", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.u64(out.sequence);
      case 1:
        return cursor.string(out.event);
      case 2:
        // emplace makes the optional present before the text is read, so an empty string in the
        // JSON stays distinct from a missing member.
        return cursor.string(out.detail.emplace());
      default:
        return false;
    }
  }) && members.require({0, 1});
}

bool read_receipt(json::Cursor& cursor, ReceiptRecord& out) {
  static constexpr std::string_view kFields[] = {"sourceEventId", "disposition"};
  json::Members members(cursor, kFields);
  return cursor.object("struct ReceiptRecord", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.sourceEventId);
      case 1:
        return cursor.string(out.disposition);
      default:
        return false;
    }
  }) && members.require_all();
}

bool read_evidence(json::Cursor& cursor, RunEvidenceRecord& out) {
  static constexpr std::string_view kFields[] = {"sources", "observations", "receipts"};
  json::Members members(cursor, kFields);
  return cursor.object("struct RunEvidenceRecord", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.array("a sequence", [&] {
          return supervisor::read_record(cursor, out.sources.emplace_back());
        });
      case 1:
        return cursor.array("a sequence", [&] {
          // Read into a local record first, so only a complete observation reaches the list.
          supervisor::ConnectorObservation observation;
          if (!supervisor::read_record(cursor, observation)) return false;
          out.observations.push_back(observation);
          return true;
        });
      case 2:
        return cursor.array("a sequence", [&] {
          ReceiptRecord receipt;
          if (!read_receipt(cursor, receipt)) return false;
          out.receipts.push_back(receipt);
          return true;
        });
      default:
        return false;
    }
  }) && members.require_all();
}

// The case numbers and the indices given to require are positions in kFields. Index 11, errorCode,
// is the one position not required, since the writer omits it when there is none.
bool read_report(json::Cursor& cursor, NevikReport& out) {
  static constexpr std::string_view kFields[] = {
      "schema", "schemaVersion", "mode",     "status",      "project",  "scenario",
      "zeroGrantProfile", "compatibility", "events", "evidence", "diagnostics", "errorCode"};
  json::Members members(cursor, kFields);
  return cursor.object("struct NevikReport", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.schema);
      case 1:
        return cursor.u32(out.schemaVersion);
      case 2:
        return cursor.string(out.mode);
      case 3:
        return cursor.string(out.status);
      case 4:
        return cursor.string(out.project);
      case 5:
        return cursor.string(out.scenario);
      case 6:
        return cursor.boolean(out.zeroGrantProfile);
      case 7: {
        // The member must be there and be an object, but its content is dropped, so the
        // compatibility of the returned report keeps its default.
        json::Object ignored;
        return cursor.object_value(ignored);
      }
      case 8:
        return cursor.array("a sequence", [&] {
          RunEvent event;
          if (!read_event(cursor, event)) return false;
          // The sequence is required in the text but not kept. Events numbered 5 and 9 would be
          // written again as 1 and 2.
          out.events.push_back(event.event, event.detail);
          return true;
        });
      case 9:
        return read_evidence(cursor, out.evidence);
      case 10:
        return read_strings(cursor, out.diagnostics);
      case 11:
        return cursor.string(out.errorCode.emplace());
      default:
        return false;
    }
  }) && members.require({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

}  // namespace

expected<NevikReport, std::string> read_nevik_report(std::string_view text) {
  NevikReport report;
  json::Cursor cursor(text);
  if (!cursor.begin_document() || !read_report(cursor, report) || !cursor.end_document()) {
    return unexpected(cursor.error());
  }
  // A new NevikReport already holds the expected schema, version 1 and the status "failed", so
  // these checks alone would not notice a missing key. The require call in read_report does that.
  if (report.schema != kNevikReportSchema) {
    return unexpected("`schema` is \"" + report.schema + "\", not \"" + kNevikReportSchema + "\"");
  }
  if (report.schemaVersion != 1) return unexpected(std::string("`schemaVersion` is not 1"));
  if (report.status != "passed" && report.status != "failed") {
    return unexpected("`status` is \"" + report.status + "\", not \"passed\" or \"failed\"");
  }
  return report;
}

}  // namespace vorhal::cli
