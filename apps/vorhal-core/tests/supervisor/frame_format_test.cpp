/*
 * Checks how line-delimited connector frames are split, decoded and encoded. FrameAssembler takes
 * input in chunks of any size: feed() returns a status and sets how many bytes it used, the caller
 * resumes from there, and frame() is read after kComplete. The byte limit counts the frame without
 * its line feed. decode_frame() is given bad text here and must return an error with a fixed
 * prefix, while encode_frame() must produce the exact text with its line feed.
 */
#include "supervisor/frame_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorhal::supervisor {
namespace {

using Status = FrameAssembler::Status;

TEST(FrameAssemblerTest, FrameInsideOneChunkIsAViewWithoutCopy) {
  FrameAssembler assembler(100);
  const std::string input = "abc\ndef\n";
  std::size_t consumed = 0;
  ASSERT_EQ(assembler.feed(input.data(), input.size(), consumed), Status::kComplete);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(assembler.frame(), "abc");
  // Equal data pointers prove that the frame points into the caller's input, so that input has to
  // stay alive while the view is used.
  EXPECT_EQ(assembler.frame().data(), input.data());
  ASSERT_EQ(assembler.feed(input.data() + 4, input.size() - 4, consumed), Status::kComplete);
  EXPECT_EQ(assembler.frame(), "def");
}

TEST(FrameAssemblerTest, ByteByByteFeedingGivesTheSameFramesAndBoundsTheBuffer) {
  const std::uint64_t limit = 5000;
  // Three frames: one of exactly 5000 bytes, which the limit still admits, then "b", then an empty
  // one from the lone line feed.
  std::string input = std::string(limit, 'a') + "\n" + "b\n" + "\n";
  FrameAssembler assembler(limit);
  std::vector<std::string> frames;
  std::size_t most_capacity = 0;
  for (char c : input) {
    std::size_t consumed = 0;
    const Status status = assembler.feed(&c, 1, consumed);
    ASSERT_EQ(consumed, 1u);
    ASSERT_NE(status, Status::kTooLong);
    most_capacity = std::max(most_capacity, assembler.buffer_capacity());
    // The frame is copied into a string at once, because the view need not survive the next feed.
    if (status == Status::kComplete) frames.emplace_back(assembler.frame());
  }
  EXPECT_EQ(frames, (std::vector<std::string>{std::string(limit, 'a'), "b", ""}));
  // 1024 doubled until the frame fits: 8192 for 5000 bytes, never more.
  EXPECT_GE(most_capacity, limit);
  EXPECT_LE(most_capacity, 2 * limit);
}

TEST(FrameAssemblerTest, TooLongIsReportedAtTheFirstByteBeyondTheLimit) {
  for (std::size_t chunk : {1u, 3u, 7u, 64u}) {
    SCOPED_TRACE(chunk);
    const std::uint64_t limit = 10;
    const std::string input = std::string(limit + 1, 'x') + std::string(50, 'y') + "\n";
    FrameAssembler assembler(limit);
    std::size_t position = 0;
    Status status = Status::kNeedMore;
    while (status == Status::kNeedMore) {
      ASSERT_LT(position, input.size());
      std::size_t consumed = 0;
      const std::size_t size = std::min(chunk, input.size() - position);
      status = assembler.feed(input.data() + position, size, consumed);
      // Advancing by consumed rather than size shows where the assembler stopped: with chunk 3 the
      // fourth feed starts at 9 and uses 2 bytes, giving 11.
      position += consumed;
    }
    EXPECT_EQ(status, Status::kTooLong);
    EXPECT_EQ(position, limit + 1);
  }
}

TEST(FrameFormatTest, DecodeErrorsCarryTheFixedPrefix) {
  // The closing brace is left out, so the reader runs into the end of the text.
  auto result = decode_frame("{\"type\":\"connector.pong\"");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FrameError::Kind::kProtocolViolation);
  EXPECT_EQ(result.error().text.rfind("invalid strict connector frame: EOF", 0), 0u)
      << result.error().text;
  EXPECT_EQ(result.error().to_failure().text(),
            "connector protocol failed: " + result.error().text);
}

// A frame of the largest size whose fault is one long text: the message quotes a short excerpt
// of it, so that a connector cannot make every bad frame cost a 64 KiB message.
TEST(FrameFormatTest, ALongBadTextGivesAShortMessage) {
  // 65000 bytes leave 536 for the JSON around the filler, which keeps each frame within the 65536
  // asserted below.
  const std::string filler(65000, 'q');
  const std::string digits(65000, '9');
  const std::string frames[] = {
      R"({"type":")" + filler + R"("})",
      R"({"type":"connector.pong","sessionId":)" + digits + "}",
      R"({"type":"connector.hello","sessionId":"s","protocolVersion":")" + filler + R"("})",
      R"({"type":"connector.hello","sessionId":"s","protocolVersion":1,"identity":{")" + filler +
          R"(":1}})",
  };
  for (const std::string& frame : frames) {
    ASSERT_LE(frame.size(), 65536u);
    const auto result = decode_frame(frame);
    ASSERT_FALSE(result.has_value()) << frame.substr(0, 80);
    const std::string& text = result.error().text;
    EXPECT_EQ(text.rfind(kInvalidFramePrefix, 0), 0u) << text.substr(0, 200);
    // The excerpt and the reader's own words, far from the 65000 bytes at fault.
    EXPECT_LT(text.size(), 1024u) << text.substr(0, 200);
  }
}

TEST(FrameFormatTest, EncodedFrameEndsWithOneLineFeed) {
  auto frame = encode_frame(StartMessage{"s"}, 65536);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, "{\"type\":\"host.start\",\"sessionId\":\"s\"}\n");
}

}  // namespace
}  // namespace vorhal::supervisor
