/*
 * Splits a byte stream at newlines and hands each frame to the writer, keeping state between calls
 * because a frame may span chunks. A frame that fills the record limit is written as an open
 * record at once and as an empty close record at its newline.
 */
#include "frame_recorder.h"

#include <algorithm>
#include <cstring>

namespace vorhal::trace {

FrameRecorder::FrameRecorder(Direction direction, TraceWriter& writer)
    : frame_tag_(direction == Direction::kConnector ? kConnectorFrame : kHostFrame),
      open_tag_(direction == Direction::kConnector ? kConnectorOpen : kHostOpen),
      close_tag_(direction == Direction::kConnector ? kConnectorClose : kHostClose),
      writer_(writer) {}

void FrameRecorder::append(std::string_view bytes) {
  // The total counts every byte, though held_ stops at the limit, and new bytes make the partial
  // frame unrecorded again.
  total_ += bytes.size();
  partial_recorded_ = false;
  if (held_.size() < kFrameRecordLimit) {
    held_.append(bytes.substr(0, kFrameRecordLimit - held_.size()));
  }
}

void FrameRecorder::feed(std::string_view bytes, std::uint64_t time_ns) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (!found) {
      append(bytes);
      if (!long_recorded_ && held_.size() >= kFrameRecordLimit) {
        writer_.record(open_tag_, time_ns, held_, total_);
        long_recorded_ = true;
        partial_recorded_ = true;
      }
      return;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (total_ == 0 && length <= kFrameRecordLimit) {
      // The common case: the whole frame is in this chunk; no copy.
      writer_.record(frame_tag_, time_ns, bytes.substr(0, length), length);
    } else {
      append(bytes.substr(0, length));
      // A frame that was only snapshotted never sets long_recorded_, so its end still writes a
      // full frame record.
      if (long_recorded_) {
        writer_.record(close_tag_, time_ns, {}, total_);
      } else {
        writer_.record(frame_tag_, time_ns, held_, total_);
      }
      held_.clear();
      total_ = 0;
      long_recorded_ = false;
      partial_recorded_ = false;
    }
    bytes.remove_prefix(length + 1);
  }
}

void FrameRecorder::snapshot_partial(std::uint64_t time_ns) {
  if (!has_unrecorded_partial()) return;
  // A long frame's first bytes are already in its open record.
  if (!long_recorded_) writer_.record(open_tag_, time_ns, held_, total_);
  partial_recorded_ = true;
}

}  // namespace vorhal::trace
