// The long lists of a run's evidence, kept compactly: texts back to back in large blocks, each
// entry a few offsets into them. A long run's evidence then takes a small part of the report it
// becomes, and the report is written straight from these lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "supervisor/messages.h"
#include "support/large_pages.h"

namespace vorhal::run {

// One transcript event; `detail` is absent (not empty) when the event has none.
struct RunEvent {
  std::uint64_t sequence = 0;
  std::string event;
  std::optional<std::string> detail;
  bool operator==(const RunEvent&) const = default;
};

constexpr auto describe(std::type_identity<RunEvent>) {
  using T = RunEvent;
  return json::record<T>("struct RunEvent", json::kStrict, json::member("sequence", &T::sequence),
                         json::member("event", &T::event), json::member("detail", &T::detail));
}

// The receipt the host gave one observation.
struct ReceiptRecord {
  std::string sourceEventId;
  std::string disposition;
  bool operator==(const ReceiptRecord&) const = default;
};

constexpr auto describe(std::type_identity<ReceiptRecord>) {
  using T = ReceiptRecord;
  return json::record<T>("struct ReceiptRecord", json::kStrict,
                         json::member("sourceEventId", &T::sourceEventId),
                         json::member("disposition", &T::disposition));
}

// Texts appended one after another into blocks of up to two megabytes. A text is named by its block
// and offset rather than a pointer, so a copy of the store names the same texts.
class TextStore {
 public:
  struct Ref {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  Ref add(std::string_view text);
  std::string_view view(Ref ref) const {
    return std::string_view(blocks_[ref.block].data() + ref.offset, ref.size);
  }

 private:
  std::vector<TextBlock> blocks_;
};

// Iteration over a list that hands out values: these lists hold no record objects to refer to.
template <class List, class Item>
class ItemIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Item;
  ItemIterator() = default;
  ItemIterator(const List* list, std::size_t i) : list_(list), i_(i) {}
  Item operator*() const { return (*list_)[i_]; }
  ItemIterator& operator++() {
    ++i_;
    return *this;
  }
  ItemIterator operator++(int) {
    ItemIterator before = *this;
    ++i_;
    return before;
  }
  bool operator==(const ItemIterator& other) const { return i_ == other.i_; }

 private:
  const List* list_ = nullptr;
  std::size_t i_ = 0;
};

// Transcript events, numbered from 1 in the order they were appended. Labels are few and kept
// once each.
class EventList {
 public:
  void push_back(std::string_view label, std::optional<std::string_view> detail);
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view label(std::size_t i) const { return labels_[entries_[i].label]; }
  std::optional<std::string_view> detail(std::size_t i) const {
    const Entry& entry = entries_[i];
    if (!entry.has_detail) return std::nullopt;
    return text_.view(entry.detail);
  }
  RunEvent operator[](std::size_t i) const;
  // The same into `out`, whose texts keep their storage: a long list is written one reused record
  // at a time.
  void get(std::size_t i, RunEvent& out) const;
  RunEvent front() const { return (*this)[0]; }
  RunEvent back() const { return (*this)[size() - 1]; }
  ItemIterator<EventList, RunEvent> begin() const { return {this, 0}; }
  ItemIterator<EventList, RunEvent> end() const { return {this, size()}; }

 private:
  struct Entry {
    TextStore::Ref detail;
    std::uint32_t label = 0;
    bool has_detail = false;
  };
  std::vector<std::string> labels_;
  std::vector<Entry, LargePageAllocator<Entry>> entries_;
  TextStore text_;
};

// Observations: texts in the store, the protocol identity as an index into a table of the
// distinct ones, the payload as compact JSON text with members sorted at every depth (the form
// both the report file and the printed result give it).
class ObservationList {
 public:
  ObservationList() = default;
  ObservationList(std::initializer_list<supervisor::ConnectorObservation> observations);

  void push_back(const supervisor::ConnectorObservation& observation);
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  std::string_view source_event_id(std::size_t i) const {
    return text_.view(entries_[i].sourceEventId);
  }
  const project::ObservationProtocolIdentity& protocol(std::size_t i) const {
    return protocols_[entries_[i].protocol];
  }
  std::string_view source_id(std::size_t i) const { return text_.view(entries_[i].sourceId); }
  std::string_view occurred_at(std::size_t i) const { return text_.view(entries_[i].occurredAt); }
  std::string_view observed_at(std::size_t i) const { return text_.view(entries_[i].observedAt); }
  std::string_view payload_json(std::size_t i) const { return text_.view(entries_[i].payload); }
  // The payload read back from its text.
  json::Object payload(std::size_t i) const;

  // The observation as a record again.
  supervisor::ConnectorObservation operator[](std::size_t i) const;
  ItemIterator<ObservationList, supervisor::ConnectorObservation> begin() const {
    return {this, 0};
  }
  ItemIterator<ObservationList, supervisor::ConnectorObservation> end() const {
    return {this, size()};
  }

 private:
  struct Entry {
    TextStore::Ref sourceEventId, sourceId, occurredAt, observedAt, payload;
    std::uint32_t protocol = 0;
  };
  std::vector<project::ObservationProtocolIdentity> protocols_;
  std::vector<Entry, LargePageAllocator<Entry>> entries_;
  TextStore text_;
};

// Receipts: the source event id in the store, the disposition as an index into the few
// distinct ones.
class ReceiptList {
 public:
  ReceiptList() = default;
  template <class It>
  ReceiptList(It first, It last) {
    for (; first != last; ++first) push_back(first->sourceEventId, first->disposition);
  }
  ReceiptList(std::initializer_list<ReceiptRecord> receipts)
      : ReceiptList(receipts.begin(), receipts.end()) {}
  void push_back(std::string_view sourceEventId, std::string_view disposition);
  void push_back(const ReceiptRecord& receipt) {
    push_back(receipt.sourceEventId, receipt.disposition);
  }
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view source_event_id(std::size_t i) const {
    return text_.view(entries_[i].sourceEventId);
  }
  std::string_view disposition(std::size_t i) const {
    return dispositions_[entries_[i].disposition];
  }
  ReceiptRecord operator[](std::size_t i) const {
    ReceiptRecord receipt;
    get(i, receipt);
    return receipt;
  }
  // The same into `out`, whose texts keep their storage.
  void get(std::size_t i, ReceiptRecord& out) const {
    out.sourceEventId.assign(source_event_id(i));
    out.disposition.assign(disposition(i));
  }
  ItemIterator<ReceiptList, ReceiptRecord> begin() const { return {this, 0}; }
  ItemIterator<ReceiptList, ReceiptRecord> end() const { return {this, size()}; }
  std::vector<ReceiptRecord> records() const { return {begin(), end()}; }
  bool operator==(const ReceiptList& other) const;

 private:
  struct Entry {
    TextStore::Ref sourceEventId;
    std::uint32_t disposition = 0;
  };
  std::vector<std::string> dispositions_;
  std::vector<Entry, LargePageAllocator<Entry>> entries_;
  TextStore text_;
};

// The source events a run has recorded, each with its sequence number: an open-addressing table
// over texts kept in a store, so a long run adds no allocation per source event.
class SourceEventIndex {
 public:
  // Adds the id with `sequence` unless present; returns whether it was added.
  bool insert(std::string_view id, std::uint64_t sequence);
  std::optional<std::uint64_t> find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id).has_value(); }
  void reserve(std::size_t n);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    std::uint64_t sequence = 0;
    TextStore::Ref id;
  };
  using Slots = std::vector<Slot, LargePageAllocator<Slot>>;
  static std::uint64_t hash_of(std::string_view id);
  std::size_t probe(std::string_view id, std::uint64_t hash) const;
  void rehash(std::size_t slots);

  Slots slots_;
  std::size_t size_ = 0;
  TextStore text_;
};

}  // namespace vorhal::run
