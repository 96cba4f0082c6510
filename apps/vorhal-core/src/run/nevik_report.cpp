/*
 * Moves a run's evidence into a report and converts the evidence lists to and from JSON. Reading
 * fills a temporary record for each array element and appends it to the compact list. Writing goes
 * the other way, either through one reused record or, for observations, by handing the stored
 * texts to the writer member by member. A reader's callback returns false when its element cannot
 * be read.
 */
#include "run/nevik_report.h"

namespace vorhal::run {
namespace {

using supervisor::ConnectorObservation;

// An observation's texts as its list keeps them.
std::string_view observation_text(const ObservationList& list, std::size_t i,
                                  std::string ConnectorObservation::*member) {
  if (member == &ConnectorObservation::sourceEventId) return list.source_event_id(i);
  if (member == &ConnectorObservation::sourceId) return list.source_id(i);
  if (member == &ConnectorObservation::occurredAt) return list.occurred_at(i);
  // Whatever is left is taken as observedAt, so a further string member would need its own test
  // above.
  return list.observed_at(i);
}

}  // namespace

void copy_evidence(NevikReport& report, EvidenceLog evidence) {
  report.events = std::move(evidence.events);
  report.evidence.sources = std::move(evidence.sources);
  report.evidence.observations = std::move(evidence.observations);
  report.evidence.receipts = std::move(evidence.receipts);
  // Appended, unlike the lists above, so diagnostics already in the report survive and come first.
  report.diagnostics.insert(report.diagnostics.end(),
                            std::make_move_iterator(evidence.diagnostics.begin()),
                            std::make_move_iterator(evidence.diagnostics.end()));
}

// Entries are appended as they are read, so a failure midway leaves the earlier ones in out.
bool read_list(json::Cursor& cursor, EventList& out) {
  return cursor.array("a sequence", [&] {
    RunEvent event;
    if (!json::read_record(cursor, event)) return false;
    // The sequence just read is dropped, because the list numbers by position: events 5 and 6 read
    // into an empty list come back as 1 and 2.
    out.push_back(event.event, event.detail);
    return true;
  });
}

bool read_list(json::Cursor& cursor, ObservationList& out) {
  return cursor.array("a sequence", [&] {
    ConnectorObservation observation;
    if (!json::read_record(cursor, observation)) return false;
    out.push_back(observation);
    return true;
  });
}

bool read_list(json::Cursor& cursor, ReceiptList& out) {
  return cursor.array("a sequence", [&] {
    ReceiptRecord receipt;
    if (!json::read_record(cursor, receipt)) return false;
    out.push_back(receipt);
    return true;
  });
}

void write_list(json::Writer& writer, const EventList& events) {
  writer.begin_array();
  // Reused for each entry; get resets detail when an event has none, so no earlier text carries
  // over.
  RunEvent event;
  for (std::size_t i = 0; i < events.size(); ++i) {
    events.get(i, event);
    json::write_record(writer, event);
  }
  writer.end_array();
}

void write_list(json::Writer& writer, const ObservationList& observations) {
  writer.begin_array();
  for (std::size_t i = 0; i < observations.size(); ++i) {
    // The member pointer's type selects the handler, which spares building a ConnectorObservation
    // for each entry.
    json::write_record_with<ConnectorObservation>(
        writer, json::Overloaded{[&](std::string ConnectorObservation::*text) {
                                   writer.string(observation_text(observations, i, text));
                                 },
                                 [&](project::ObservationProtocolIdentity ConnectorObservation::*) {
                                   json::write_record(writer, observations.protocol(i));
                                 },
                                 [&](json::Object ConnectorObservation::*) {
                                   // Already JSON text, so no Object is rebuilt from it here.
                                   writer.compact_value(observations.payload_json(i));
                                 }});
  }
  writer.end_array();
}

void write_list(json::Writer& writer, const ReceiptList& receipts) {
  writer.begin_array();
  ReceiptRecord receipt;
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    receipts.get(i, receipt);
    json::write_record(writer, receipt);
  }
  writer.end_array();
}

bool read_strings(json::Cursor& cursor, std::vector<std::string>& out) {
  // The element is added before its string is read, so a failed read leaves that extra element in
  // out.
  return cursor.array("a sequence of strings", [&] { return cursor.string(out.emplace_back()); });
}

// The object is still read, to move the cursor past it, but the target is left as it was.
bool skip_compatibility(json::Cursor& cursor, ProtocolCompatibility&) {
  json::Object ignored;
  return cursor.object_value(ignored);
}

}  // namespace vorhal::run
