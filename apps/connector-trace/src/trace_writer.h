// Writes one launch attempt's trace: records collected in memory and written out in one piece
// before the bytes they describe are passed on, so a tracer the host kills right after has
// already recorded what the host reacted to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/trace_format.h"
#include "common/trace_records.h"
#include "common/unique_fd.h"

namespace vorhal::trace {

class TraceWriter {
 public:
  // `folder` is the run's trace folder; `begin` what every segment's begin record says, its
  // segment members filled in for each segment.
  TraceWriter(std::string folder, unsigned attempt, BeginRecord begin);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Opens the first segment. False when the trace cannot be written; the tracer then relays
  // without recording.
  bool open();

  void record(std::string_view tag, std::uint64_t time_ns, std::string_view payload,
              std::uint64_t extra);
  // Writes what was recorded since the last flush. A write failure ends the trace quietly: the
  // relay never depends on it.
  void flush();
  bool active() const { return static_cast<bool>(fd_); }

 private:
  bool open_segment();
  bool write_pending();

  std::string folder_;
  unsigned attempt_;
  BeginRecord begin_;
  unsigned segment_ = 0;
  std::uint64_t segment_bytes_ = 0;
  std::uint64_t sequence_ = 0;
  unsigned dropped_through_ = 0;  // segments 2..dropped_through_ have been removed
  UniqueFd fd_;
  std::string pending_;
};

std::uint64_t monotonic_ns();

}  // namespace vorhal::trace
