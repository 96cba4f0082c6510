#include "cli/nevik_report.h"

namespace vorhal::cli {
namespace {

template <class Item>
void write_list(json::Writer& writer, const std::vector<Item>& items) {
  writer.begin_array();
  for (const auto& item : items) write_record(writer, item);
  writer.end_array();
}

void write_list(json::Writer& writer, const std::vector<std::string>& items) {
  writer.begin_array();
  for (const auto& item : items) writer.string(item);
  writer.end_array();
}

}  // namespace

void copy_evidence(NevikReport& report, tarsel::EvidenceSnapshot evidence) {
  report.events = std::move(evidence.events);
  report.evidence.sources = std::move(evidence.sources);
  report.evidence.observations = std::move(evidence.observations);
  report.evidence.receipts = std::move(evidence.receipts);
  report.diagnostics.insert(report.diagnostics.end(),
                            std::make_move_iterator(evidence.diagnostics.begin()),
                            std::make_move_iterator(evidence.diagnostics.end()));
}

void write_record(json::Writer& writer, const RunEvent& event) {
  writer.begin_object();
  writer.key("sequence");
  writer.u64(event.sequence);
  writer.key("event");
  writer.string(event.event);
  if (event.detail) {
    writer.key("detail");
    writer.string(*event.detail);
  }
  writer.end_object();
}

void write_record(json::Writer& writer, const ReceiptRecord& receipt) {
  writer.begin_object();
  writer.key("sourceEventId");
  writer.string(receipt.sourceEventId);
  writer.key("disposition");
  writer.string(receipt.disposition);
  writer.end_object();
}

void write_record(json::Writer& writer, const RunEvidenceRecord& evidence) {
  writer.begin_object();
  writer.key("sources");
  write_list(writer, evidence.sources);
  writer.key("observations");
  write_list(writer, evidence.observations);
  writer.key("receipts");
  write_list(writer, evidence.receipts);
  writer.end_object();
}

void write_record(json::Writer& writer, const NevikReport& report) {
  writer.begin_object();
  writer.key("schema");
  writer.string(report.schema);
  writer.key("schemaVersion");
  writer.u64(report.schemaVersion);
  writer.key("mode");
  writer.string(report.mode);
  writer.key("status");
  writer.string(report.status);
  writer.key("project");
  writer.string(report.project);
  writer.key("scenario");
  writer.string(report.scenario);
  writer.key("zeroGrantProfile");
  writer.boolean(report.zeroGrantProfile);
  writer.key("compatibility");
  write_record(writer, report.compatibility);
  writer.key("events");
  write_list(writer, report.events);
  writer.key("evidence");
  write_record(writer, report.evidence);
  writer.key("diagnostics");
  write_list(writer, report.diagnostics);
  if (report.errorCode) {
    writer.key("errorCode");
    writer.string(*report.errorCode);
  }
  writer.end_object();
}

}  // namespace vorhal::cli
