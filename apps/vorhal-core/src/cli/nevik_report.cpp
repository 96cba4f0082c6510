/*
 * Renders run evidence and whole reports as JSON, and moves finished evidence into a report. Both
 * copy_evidence overloads end in the one that takes a log: a snapshot is first rebuilt as a log
 * and then handed on. For output, each record pairs a fixed list of member names with a callback
 * that receives a member index and writes that member's value. The order of the names and the
 * numbers of the switch cases must therefore change together, or values land under the wrong
 * names.
 */
#include "cli/nevik_report.h"

namespace vorhal::cli {
namespace {

// The write_record call depends on Item, so it also finds overloads in the item type's own
// namespace. That is how the supervisor sources are written here without a qualified name.
template <class Item>
void write_list(json::Writer& writer, const std::vector<Item>& items) {
  writer.begin_array();
  for (const auto& item : items) write_record(writer, item);
  writer.end_array();
}

// For a vector of strings both overloads match equally well, and the compiler prefers this one
// because it is not a template. Diagnostics therefore come out as plain JSON strings.
void write_list(json::Writer& writer, const std::vector<std::string>& items) {
  writer.begin_array();
  for (const auto& item : items) writer.string(item);
  writer.end_array();
}

void write_receipts(json::Writer& writer, const ReceiptList& receipts) {
  static constexpr json::RecordShape<2> kShape({"sourceEventId", "disposition"});
  writer.begin_array();
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    writer.record(kShape, [&](std::size_t member) {
      if (member == 0) return writer.string(receipts.source_event_id(i));
      return writer.string(receipts.disposition(i));
    });
  }
  writer.end_array();
}

void write_events(json::Writer& writer, const EventList& events) {
  static constexpr json::RecordShape<3> kShape({"sequence", "event", "detail"});
  writer.begin_array();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto detail = events.detail(i);
    writer.record(
        kShape,
        [&](std::size_t member) {
          switch (member) {
            case 0:
              // The number is the position in the list counted from 1, so the first event is 1 and
              // there are no gaps.
              return writer.u64(i + 1);
            case 1:
              return writer.string(events.label(i));
            default:
              // Reached only when the event has a detail, because the mask passed below leaves the
              // member out otherwise. With no detail the mask is 1 << 2 = 4, the bit of index 2,
              // and the empty optional is not dereferenced.
              return writer.string(*detail);
          }
        },
        detail ? 0 : std::uint64_t{1} << 2);
  }
  writer.end_array();
}

// Written from the kept texts: the payload is already compact JSON with sorted members.
void write_observations(json::Writer& writer, const ObservationList& observations) {
  static constexpr json::RecordShape<6> kShape(
      {"sourceEventId", "protocol", "sourceId", "occurredAt", "observedAt", "payload"});
  writer.begin_array();
  for (std::size_t i = 0; i < observations.size(); ++i) {
    writer.record(kShape, [&](std::size_t member) {
      switch (member) {
        case 0:
          return writer.string(observations.source_event_id(i));
        case 1:
          return project::write_record(writer, observations.protocol(i));
        case 2:
          return writer.string(observations.source_id(i));
        case 3:
          return writer.string(observations.occurred_at(i));
        case 4:
          return writer.string(observations.observed_at(i));
        default:
          return writer.compact_value(observations.payload_json(i));
      }
    });
  }
  writer.end_array();
}

}  // namespace

void copy_evidence(NevikReport& report, run::EvidenceLog evidence) {
  report.events = std::move(evidence.events);
  report.evidence.sources = std::move(evidence.sources);
  report.evidence.observations = std::move(evidence.observations);
  report.evidence.receipts = std::move(evidence.receipts);
  // Earlier diagnostics stay in front. The strings are moved out of the by-value parameter, so a
  // caller that passed a copy keeps its own.
  report.diagnostics.insert(report.diagnostics.end(),
                            std::make_move_iterator(evidence.diagnostics.begin()),
                            std::make_move_iterator(evidence.diagnostics.end()));
}

void copy_evidence(NevikReport& report, run::EvidenceSnapshot evidence) {
  run::EvidenceLog log;
  // Only the label and the detail are carried over; write_events derives the sequence number again
  // from the position in the list.
  for (const auto& event : evidence.events) log.events.push_back(event.event, event.detail);
  log.sources = std::move(evidence.sources);
  for (const auto& observation : evidence.observations) log.observations.push_back(observation);
  log.receipts = run::ReceiptList(evidence.receipts.begin(), evidence.receipts.end());
  log.diagnostics = std::move(evidence.diagnostics);
  copy_evidence(report, std::move(log));
}

void write_record(json::Writer& writer, const RunEvidenceRecord& evidence) {
  static constexpr json::RecordShape<3> kShape({"sources", "observations", "receipts"});
  writer.record(kShape, [&](std::size_t member) {
    switch (member) {
      case 0:
        return write_list(writer, evidence.sources);
      case 1:
        return write_observations(writer, evidence.observations);
      default:
        return write_receipts(writer, evidence.receipts);
    }
  });
}

void write_record(json::Writer& writer, const NevikReport& report) {
  static constexpr json::RecordShape<12> kShape(
      {"schema", "schemaVersion", "mode", "status", "project", "scenario", "zeroGrantProfile",
       "compatibility", "events", "evidence", "diagnostics", "errorCode"});
  // Bit 11 stands for index 11, errorCode, the last of the twelve names. Without an error code the
  // mask is 2048 and the default case, which dereferences the optional, is not run. Inserting a
  // member before errorCode means changing this shift as well.
  const std::uint64_t absent = report.errorCode ? 0 : std::uint64_t{1} << 11;
  writer.record(
      kShape,
      [&](std::size_t member) {
        switch (member) {
          case 0:
            return writer.string(report.schema);
          case 1:
            return writer.u64(report.schemaVersion);
          case 2:
            return writer.string(report.mode);
          case 3:
            return writer.string(report.status);
          case 4:
            return writer.string(report.project);
          case 5:
            return writer.string(report.scenario);
          case 6:
            return writer.boolean(report.zeroGrantProfile);
          case 7:
            return write_record(writer, report.compatibility);
          case 8:
            return write_events(writer, report.events);
          case 9:
            return write_record(writer, report.evidence);
          case 10:
            return write_list(writer, report.diagnostics);
          default:
            return writer.string(*report.errorCode);
        }
      },
      absent);
}

}  // namespace vorhal::cli
