// Frames from the connector's standard output: a FrameReader takes the next frame within a
// deadline and decodes it. The session writes host frames itself (encode_frame, then its pipe),
// so that receipts can be held and written together. A reader belongs to one session task and
// sees one operation at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "supervisor/frame_format.h"
#include "supervisor/messages.h"
#include "support/async_pipe.h"
#include "support/expected.h"

namespace vorhal::supervisor {

inline constexpr std::size_t kFrameReadBufferSize = 65536;

class FrameReader {
 public:
  explicit FrameReader(AsyncPipe pipe);
  AsyncPipe& pipe() { return pipe_; }

  // The next frame's raw bytes, in two halves; the view stays valid until the next read.
  // start_frame begins a fresh frame and takes it from the bytes already buffered when they hold
  // all of it (or prove it too long); most frames of a streaming connector end there, without
  // suspending. Otherwise it returns nothing, the partial frame is kept, and rest_of_frame reads
  // on under its own deadline.
  std::optional<expected<std::string_view, FrameError>> start_frame(std::uint64_t limit);
  boost::asio::awaitable<expected<std::string_view, FrameError>> rest_of_frame(
      std::uint64_t timeout_ms, std::string_view phase);

  // Decodes a frame that start_frame or rest_of_frame returned into the reader's message.
  expected<const ConnectorToHostMessage*, FrameError> decode(std::string_view frame);

  // Whether bytes after the last frame are already buffered: the connector has sent more than
  // the host has handled, so the next read may not need to wait.
  bool has_buffered() const { return begin_ < end_; }

 private:
  // Feeds the buffered bytes to the assembler: the frame when it completes (or is too long),
  // nothing when it needs more (the buffer is then empty).
  std::optional<expected<std::string_view, FrameError>> feed_buffered();

  friend boost::asio::awaitable<expected<const ConnectorToHostMessage*, FrameError>> read_frame(
      FrameReader&, std::uint64_t, std::uint64_t, std::string_view);

  AsyncPipe pipe_;
  // The last frame read_frame decoded: one place for every message of the session, so a
  // message is never copied on its way to the caller.
  ConnectorToHostMessage message_;
  // Bytes after a frame's line feed stay here for the next read.
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameAssembler assembler_{0};
};

// Waits for the next complete frame and decodes it into the reader's message, which stays valid
// until the next read on the same reader. The deadline is fixed when the call starts and covers
// the whole frame; bytes already readable when it passes are still taken. A timeout reports
// `phase`, which must outlive the call (a literal, or a string held by the caller).
boost::asio::awaitable<expected<const ConnectorToHostMessage*, FrameError>> read_frame(
    FrameReader& reader, std::uint64_t limit, std::uint64_t timeout_ms, std::string_view phase);

}  // namespace vorhal::supervisor
