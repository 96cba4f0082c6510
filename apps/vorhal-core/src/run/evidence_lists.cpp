#include "run/evidence_lists.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <functional>

#include "support/json_writer.h"

namespace vorhal::run {
namespace {

constexpr std::size_t kFirstBlockBytes = std::size_t{64} << 10;

// The index of `text` in a short table of the distinct texts of a list (event labels, receipt
// dispositions), added when new. Most entries repeat one of a handful; the latest are looked at
// first.
std::uint32_t index_in(std::vector<std::string>& table, std::string_view text) {
  const auto found = std::find(table.rbegin(), table.rend(), text);
  if (found != table.rend()) return static_cast<std::uint32_t>(table.rend() - found - 1);
  table.emplace_back(text);
  return static_cast<std::uint32_t>(table.size() - 1);
}

}  // namespace

TextStore::Ref TextStore::add(std::string_view text) {
  if (blocks_.empty() || blocks_.back().room() < text.size()) {
    // A full block is never grown: its texts stay where they are. Blocks start small, so a short
    // run keeps little, and double up to large blocks. A text larger than a block (not expected:
    // frames are far smaller) gets a block of its own size.
    const std::size_t next = blocks_.empty()
                                 ? kFirstBlockBytes
                                 : std::min(kLargeBlockBytes, 2 * blocks_.back().capacity());
    blocks_.emplace_back(std::max(next, text.size()));
  }
  TextBlock& block = blocks_.back();
  const Ref ref{static_cast<std::uint32_t>(blocks_.size() - 1),
                static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(text.size())};
  block.append(text);
  return ref;
}

void EventList::push_back(std::string_view label, std::optional<std::string_view> detail) {
  Entry entry;
  entry.label = index_in(labels_, label);
  if (detail) {
    entry.has_detail = true;
    entry.detail = text_.add(*detail);
  }
  entries_.push_back(entry);
}

RunEvent EventList::operator[](std::size_t i) const {
  RunEvent event;
  get(i, event);
  return event;
}

void EventList::get(std::size_t i, RunEvent& out) const {
  out.sequence = i + 1;
  out.event.assign(label(i));
  if (const auto d = detail(i)) {
    if (out.detail) {
      out.detail->assign(*d);
    } else {
      out.detail.emplace(*d);
    }
  } else {
    out.detail.reset();
  }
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
  return {std::string(source_event_id(i)), protocol(i),
          std::string(source_id(i)),       std::string(occurred_at(i)),
          std::string(observed_at(i)),     payload(i)};
}

void ReceiptList::push_back(std::string_view sourceEventId, std::string_view disposition) {
  Entry entry;
  entry.disposition = index_in(dispositions_, disposition);
  entry.sourceEventId = text_.add(sourceEventId);
  entries_.push_back(entry);
}

bool ReceiptList::operator==(const ReceiptList& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (source_event_id(i) != other.source_event_id(i) || disposition(i) != other.disposition(i)) {
      return false;
    }
  }
  return true;
}

std::uint64_t SourceEventIndex::hash_of(std::string_view id) {
  // Never 0, which marks an empty slot.
  return std::hash<std::string_view>{}(id) | 1;
}

std::size_t SourceEventIndex::probe(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.hash == 0 || (slot.hash == hash && text_.view(slot.id) == id)) return i;
  }
}

void SourceEventIndex::rehash(std::size_t slots) {
  Slots old(slots, Slot{});
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.hash == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void SourceEventIndex::reserve(std::size_t n) {
  // At most half the slots are used.
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

bool SourceEventIndex::insert(std::string_view id, std::uint64_t sequence) {
  if (2 * (size_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::uint64_t hash = hash_of(id);
  Slot& slot = slots_[probe(id, hash)];
  if (slot.hash != 0) return false;
  slot = Slot{hash, sequence, text_.add(id)};
  ++size_;
  return true;
}

std::optional<std::uint64_t> SourceEventIndex::find(std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[probe(id, hash_of(id))];
  if (slot.hash == 0) return std::nullopt;
  return slot.sequence;
}

}  // namespace vorhal::run
