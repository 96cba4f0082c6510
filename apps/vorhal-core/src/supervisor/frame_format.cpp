#include "supervisor/frame_format.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "supervisor/message_codec.h"

namespace vorhal::supervisor {

std::string connector_frame_too_long(std::uint64_t limit) {
  const std::string size =
      limit % 1024 == 0 ? std::to_string(limit / 1024) + " KiB" : std::to_string(limit) + "-byte";
  return "connector frame exceeds " + size + " limit";
}
namespace {

constexpr std::size_t kInitialFrameCapacity = 1024;

FrameError protocol_violation(std::string text) {
  return {FrameError::Kind::kProtocolViolation, std::move(text)};
}

}  // namespace

ConnectorFailure FrameError::to_failure() const {
  switch (kind) {
    case Kind::kProcessFailure:
      return ConnectorFailure::process_failure(text);
    case Kind::kProtocolViolation:
      return ConnectorFailure::protocol_violation(text);
    case Kind::kLifecycleTimeout:
      return ConnectorFailure::lifecycle_timeout(text);
  }
  return ConnectorFailure::protocol_violation(text);
}

expected<void, FrameError> decode_frame(std::string_view frame, ConnectorToHostMessage& out) {
  std::string error;
  if (decode_connector_message(frame, out, error)) return {};
  std::string text(kInvalidFramePrefix);
  text += error;
  return unexpected(protocol_violation(std::move(text)));
}

expected<ConnectorToHostMessage, FrameError> decode_frame(std::string_view frame) {
  expected<ConnectorToHostMessage, FrameError> result;
  auto decoded = decode_frame(frame, *result);
  if (!decoded) result = unexpected(std::move(decoded).error());
  return result;
}

expected<void, FrameError> encode_frame(const HostToConnectorMessage& message, std::uint64_t limit,
                                        std::string& out) {
  out.clear();
  encode_host_message(message, out);
  if (out.size() > limit) {
    out.clear();
    return unexpected(protocol_violation(std::string(kHostFrameTooLong)));
  }
  out += '\n';
  return {};
}

expected<std::string, FrameError> encode_frame(const HostToConnectorMessage& message,
                                               std::uint64_t limit) {
  std::string bytes;
  bytes.reserve(256);  // a receipt with a full session id and event id, and the line feed
  auto encoded = encode_frame(message, limit, bytes);
  if (!encoded) return unexpected(std::move(encoded).error());
  return bytes;
}

FrameAssembler::Status FrameAssembler::feed(const char* data, std::size_t size,
                                            std::size_t& consumed) {
  if (length_ == 0) {
    // A new frame: drop what the previous one left behind, but keep a grown buffer's storage
    // only up to its initial size so one large frame does not pin memory for the session.
    frame_ = {};
    if (buffer_.capacity() > kInitialFrameCapacity) std::string().swap(buffer_);
    buffer_.clear();
  }
  const std::uint64_t room = limit_ - length_;  // bytes the frame may still take
  const void* lf = std::memchr(data, '\n', size);
  const std::size_t body =
      lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : size;
  if (body > room) {
    // The byte after `room` is the first one past the limit; nothing beyond it is looked at.
    consumed = static_cast<std::size_t>(room) + 1;
    length_ = 0;
    buffer_.clear();
    return Status::kTooLong;
  }
  if (!lf) {
    if (buffer_.capacity() == 0) buffer_.reserve(kInitialFrameCapacity);
    if (buffer_.size() + body > buffer_.capacity()) {
      std::size_t capacity = buffer_.capacity();
      while (capacity < buffer_.size() + body) capacity *= 2;
      buffer_.reserve(capacity);
    }
    buffer_.append(data, body);
    length_ += body;
    consumed = size;
    return Status::kNeedMore;
  }
  consumed = body + 1;
  if (length_ == 0) {
    frame_ = std::string_view(data, body);
  } else {
    if (buffer_.size() + body > buffer_.capacity()) {
      std::size_t capacity = buffer_.capacity();
      while (capacity < buffer_.size() + body) capacity *= 2;
      buffer_.reserve(capacity);
    }
    buffer_.append(data, body);
    frame_ = buffer_;
  }
  length_ = 0;
  return Status::kComplete;
}

}  // namespace vorhal::supervisor
