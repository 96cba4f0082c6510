// Framing of protocol messages, independent of any pipe: one JSON document per frame, ended by a
// line feed, bounded by the session's message limit in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "supervisor/connector_failure.h"
#include "supervisor/messages.h"
#include "support/expected.h"

namespace vorhal::supervisor {

// A failed frame read or write. The kinds are the ConnectorFailure kinds they become; the text
// carries over unchanged.
struct FrameError {
  enum class Kind { kProcessFailure, kProtocolViolation, kLifecycleTimeout };
  Kind kind = Kind::kProtocolViolation;
  std::string text;  // the reason; for a timeout, the caller's phase label

  ConnectorFailure to_failure() const;
  bool operator==(const FrameError&) const = default;
};

inline constexpr std::string_view kConnectorClosedStdout = "connector closed stdout";
inline constexpr std::string_view kInvalidFramePrefix = "invalid strict connector frame: ";
inline constexpr std::string_view kHostFrameTooLong = "host frame exceeds connector message limit";

// The text of a connector frame longer than `limit` bytes ("... exceeds 64 KiB limit").
std::string connector_frame_too_long(std::uint64_t limit);

// Decodes one frame (without its line feed) as a connector message.
expected<ConnectorToHostMessage, FrameError> decode_frame(std::string_view frame);
// The same into a message the caller keeps (a reader reuses one for every frame).
expected<void, FrameError> decode_frame(std::string_view frame, ConnectorToHostMessage& out);

// The bytes of one host frame, line feed included. The document itself (line feed not counted)
// may be at most `limit` bytes.
expected<std::string, FrameError> encode_frame(const HostToConnectorMessage& message,
                                               std::uint64_t limit);
// The same into `out` (replacing what it held), so a caller sending many frames reuses one
// buffer. On failure `out` is left empty.
expected<void, FrameError> encode_frame(const HostToConnectorMessage& message, std::uint64_t limit,
                                        std::string& out);

// Collects the bytes of one frame from successive chunks of input. A frame that ends inside the
// chunk it started in is returned as a view into that chunk; only a frame that spans chunks is
// copied into the frame buffer, which starts at 1024 bytes, grows by doubling and never holds
// more than the limit.
class FrameAssembler {
 public:
  enum class Status { kNeedMore, kComplete, kTooLong };

  explicit FrameAssembler(std::uint64_t limit) : limit_(limit) {}

  // Consumes bytes from [data, data + size) up to and including the frame's line feed and
  // returns how many were consumed in `consumed`. With kComplete, frame() is valid until the
  // next call or until the chunk's storage changes. kTooLong is reported as soon as the byte
  // that goes past the limit is seen.
  Status feed(const char* data, std::size_t size, std::size_t& consumed);
  std::string_view frame() const { return frame_; }
  // Drops a partly collected frame and starts a fresh one under `limit`: every read starts a
  // fresh frame.
  void reset(std::uint64_t limit) {
    limit_ = limit;
    length_ = 0;
  }
  std::size_t buffer_capacity() const { return buffer_.capacity(); }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t length_ = 0;  // bytes of the current frame seen so far
  std::string buffer_;
  std::string_view frame_;
};

}  // namespace vorhal::supervisor
