#include "tarsel/evidence_lists.h"

#include <algorithm>
#include <boost/json/parse.hpp>

#include "support/json_writer.h"

namespace vorhal::tarsel {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

}  // namespace

TextStore::Ref TextStore::add(std::string_view text) {
  if (blocks_.empty() || blocks_.back().size() + text.size() > blocks_.back().capacity()) {
    // A full block is never grown: its texts stay where they are. A text larger than a block
    // (not expected: frames are far smaller) gets a block of its own size.
    blocks_.emplace_back().reserve(std::max(kBlockBytes, text.size()));
  }
  std::string& block = blocks_.back();
  const Ref ref{static_cast<std::uint32_t>(blocks_.size() - 1),
                static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(text.size())};
  block.append(text);
  return ref;
}

void EventList::push_back(std::string_view label, std::optional<std::string_view> detail) {
  Entry entry;
  // Most events repeat one of a handful of labels; the latest ones are looked at first.
  const auto found = std::find(labels_.rbegin(), labels_.rend(), label);
  if (found == labels_.rend()) {
    entry.label = static_cast<std::uint32_t>(labels_.size());
    labels_.emplace_back(label);
  } else {
    entry.label = static_cast<std::uint32_t>(labels_.rend() - found - 1);
  }
  if (detail) {
    entry.has_detail = true;
    entry.detail = text_.add(*detail);
  }
  entries_.push_back(entry);
}

RunEvent EventList::operator[](std::size_t i) const {
  RunEvent event;
  event.sequence = i + 1;
  event.event = std::string(label(i));
  if (const auto d = detail(i)) event.detail = std::string(*d);
  return event;
}

ObservationList::ObservationList(
    std::initializer_list<supervisor::ConnectorObservation> observations) {
  for (const auto& observation : observations) push_back(observation);
}

void ObservationList::push_back(const supervisor::ConnectorObservation& observation) {
  Entry entry;
  const auto found = std::find(protocols_.begin(), protocols_.end(), observation.protocol);
  entry.protocol = static_cast<std::uint32_t>(found - protocols_.begin());
  if (found == protocols_.end()) protocols_.push_back(observation.protocol);
  entry.sourceEventId = text_.add(observation.sourceEventId);
  entry.sourceId = text_.add(observation.sourceId);
  entry.occurredAt = text_.add(observation.occurredAt);
  entry.observedAt = text_.add(observation.observedAt);
  // One writer per thread, so its buffer is reused from observation to observation.
  thread_local json::Writer writer(json::Style::kCompact, 1024);
  writer.reset();
  writer.object_value(observation.payload);
  entry.payload = text_.add(writer.text());
  entries_.push_back(entry);
}

json::Object ObservationList::payload(std::size_t i) const {
  return boost::json::parse(payload_json(i)).as_object();
}

supervisor::ConnectorObservation ObservationList::operator[](std::size_t i) const {
  return {std::string(source_event_id(i)), protocol(i),          std::string(source_id(i)),
          std::string(occurred_at(i)),     std::string(observed_at(i)), payload(i)};
}

}  // namespace vorhal::tarsel
