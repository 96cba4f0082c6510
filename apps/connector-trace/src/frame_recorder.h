// Cuts one direction's byte stream into frames for the trace. The bytes themselves are relayed
// untouched elsewhere; this only decides what to record and when.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trace_writer.h"

namespace vorhal::trace {

class FrameRecorder {
 public:
  enum class Direction { kConnector, kHost };
  FrameRecorder(Direction direction, TraceWriter& writer);

  // Records every frame that ends in these bytes, and a frame that grows past the record limit
  // as soon as it does (the host gives up on it at that byte).
  void feed(std::string_view bytes, std::uint64_t time_ns);
  // The stream went quiet or ended inside a frame: records what there is of it, once.
  void snapshot_partial(std::uint64_t time_ns);
  bool has_unrecorded_partial() const { return total_ > 0 && !partial_recorded_; }

 private:
  void append(std::string_view bytes);

  std::string_view frame_tag_;
  std::string_view open_tag_;
  std::string_view close_tag_;
  TraceWriter& writer_;
  std::string held_;        // the current frame's first bytes, up to the record limit
  std::uint64_t total_ = 0;  // bytes of the current frame so far
  bool long_recorded_ = false;
  bool partial_recorded_ = false;
};

}  // namespace vorhal::trace
