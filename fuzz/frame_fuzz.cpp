// Connector frames from arbitrary bytes: the whole input as one frame body, then the input split
// into frames the way the reader splits them, in chunks of varying size and under two limits.
// Every frame must decode to a message or fail as a protocol violation with the fixed prefix, the
// frame buffer must stay within the limit's doubling bound, and decoding each frame over the
// previous message (as the reader does) must give exactly what a fresh decode gives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisor/frame_format.h"

namespace {

using vorhal::supervisor::ConnectorToHostMessage;
using vorhal::supervisor::FrameAssembler;
using vorhal::supervisor::FrameError;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_decoded(std::string_view frame, ConnectorToHostMessage& reused) {
  const auto message = vorhal::supervisor::decode_frame(frame);
  const auto over = vorhal::supervisor::decode_frame(frame, reused);
  check(message.has_value() == over.has_value());
  if (message) {
    check(!vorhal::supervisor::message_type(*message).empty());
    check(*message == reused);
    return;
  }
  check(message.error().kind == FrameError::Kind::kProtocolViolation);
  check(message.error().text.starts_with(vorhal::supervisor::kInvalidFramePrefix));
  check(over.error().text == message.error().text);
}

void split_and_decode(std::string_view input, std::uint64_t limit, std::size_t chunk) {
  FrameAssembler assembler(limit);
  ConnectorToHostMessage reused;
  // The buffer starts at 1024 bytes and doubles, so it never needs more than twice the limit.
  const std::size_t capacity_bound = std::max<std::size_t>(1024, 2 * limit);
  std::size_t position = 0;
  while (position < input.size()) {
    const std::size_t size = std::min(chunk, input.size() - position);
    std::size_t consumed = 0;
    const auto status = assembler.feed(input.data() + position, size, consumed);
    check(consumed >= 1 && consumed <= size);
    position += consumed;
    check(assembler.buffer_capacity() <= capacity_bound);
    if (status == FrameAssembler::Status::kComplete) {
      check(assembler.frame().size() <= limit);
      check_decoded(assembler.frame(), reused);
    } else if (status == FrameAssembler::Status::kTooLong) {
      // A session ends here; carry on as a fresh reader at the next line.
      const std::size_t lf = input.find('\n', position);
      if (lf == std::string_view::npos) return;
      position = lf + 1;
      assembler = FrameAssembler(limit);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ConnectorToHostMessage fresh;
  check_decoded(input, fresh);
  split_and_decode(input, 65536, 8192);
  // A small limit and odd chunk sizes reach the overflow and reassembly paths with short inputs.
  const std::size_t chunk = 1 + (size == 0 ? 0 : data[0] % 17);
  split_and_decode(input, 64, chunk);
  return 0;
}
