/*
 * Cuts line-feed-ended frames out of the connector's pipe and decodes them. read_frame first tries
 * the bytes left over from the last read and goes to the pipe only when they hold no whole frame;
 * new bytes then pass through the same feed_buffered step. Failures travel back as FrameError
 * values, while frame bytes and the decoded message stay in the reader.
 */
#include "supervisor/frame_codec.h"

#include <string>
#include <utility>

#include "support/os_error.h"

namespace vorhal::supervisor {
namespace {

FrameError process_failure(std::string text) {
  return {FrameError::Kind::kProcessFailure, std::move(text)};
}

}  // namespace

FrameReader::FrameReader(AsyncPipe pipe)
    : pipe_(std::move(pipe)), buffer_(new char[kFrameReadBufferSize]) {}

std::optional<expected<std::string_view, FrameError>> FrameReader::start_frame(
    std::uint64_t limit) {
  // Each read starts a fresh frame: a partial frame left by a timed-out read is dropped.
  assembler_.reset(limit);
  return feed_buffered();
}

std::optional<expected<std::string_view, FrameError>> FrameReader::feed_buffered() {
  if (begin_ < end_) {
    std::size_t consumed = 0;
    const auto status = assembler_.feed(buffer_.get() + begin_, end_ - begin_, consumed);
    // Moves on before the status is examined, so bytes behind a finished frame are kept: with
    // "ab\ncd" buffered, 3 bytes are consumed and "cd" waits for the next start_frame.
    begin_ += consumed;
    if (status == FrameAssembler::Status::kComplete) return assembler_.frame();
    if (status == FrameAssembler::Status::kTooLong) {
      return unexpected(FrameError{FrameError::Kind::kProtocolViolation,
                                   connector_frame_too_long(assembler_.limit())});
    }
  }
  begin_ = end_ = 0;
  return std::nullopt;
}

boost::asio::awaitable<expected<std::string_view, FrameError>> FrameReader::rest_of_frame(
    std::uint64_t timeout_ms, std::string_view phase) {
  const SteadyTime deadline = deadline_after(timeout_ms);
  bool deadline_passed = false;
  // A read that ends in a failure is the last: the pipe's deadline timer goes with it.
  auto last = [&](FrameError error) {
    pipe_.stop_deadline();
    return unexpected(std::move(error));
  };
  for (;;) {
    const auto read = pipe_.try_read(buffer_.get(), kFrameReadBufferSize);
    using Status = AsyncPipe::ReadResult::Status;
    if (read.status == Status::kData) {
      // Only end_ is set, because begin_ is already 0: feed_buffered resets both whenever it
      // returns nothing. This is why rest_of_frame may only follow a start_frame that returned
      // nothing.
      end_ = read.size;
      if (auto frame = feed_buffered()) {
        if (!*frame) co_return last(std::move(*frame).error());
        co_return std::move(*frame);
      }
      continue;
    }
    if (read.status == Status::kEnd) co_return last(process_failure(std::string(kConnectorClosedStdout)));
    if (read.status == Status::kError) co_return last(process_failure(os_error_text(read.error)));
    // Nothing readable. Once the deadline has passed, only bytes that were already waiting
    // count; the connector gets no further time.
    if (deadline_passed) {
      co_return last(FrameError{FrameError::Kind::kLifecycleTimeout, std::string(phase)});
    }
    if (!co_await pipe_.wait_readable(deadline)) deadline_passed = true;
  }
}

boost::asio::awaitable<expected<const ConnectorToHostMessage*, FrameError>> read_frame(
    FrameReader& reader, std::uint64_t limit, std::uint64_t timeout_ms, std::string_view phase) {
  auto frame = reader.start_frame(limit);
  if (!frame) frame = co_await reader.rest_of_frame(timeout_ms, phase);
  // The optional is filled by now, from one half or the other; this tests the expected inside it.
  if (!*frame) co_return unexpected(std::move(*frame).error());
  co_return reader.decode(**frame);
}

expected<const ConnectorToHostMessage*, FrameError> FrameReader::decode(std::string_view frame) {
  auto decoded = decode_frame(frame, message_);
  if (!decoded) return unexpected(std::move(decoded).error());
  return &message_;
}

}  // namespace vorhal::supervisor
