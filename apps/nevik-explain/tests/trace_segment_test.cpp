// The numbers of a trace file are the file's word, and a trace file is whatever was left in the
// state directory: a header's length, or a begin time, at the edge of its type reads as a broken
// record or a time at the edge, never as a record that is not there or a wrapped time.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "trace_reader.h"

namespace vorhal::explain {
namespace {

// One whole record, to stand before a broken one: its last byte is the newline a wrapped length
// would look back at.
const std::string kWhole = "host 1 5 2 0\n{}\n";

struct SegmentCase {
  const char* name;
  std::string bytes;
  bool whole;
  std::size_t records;
};

TEST(TraceSegment, ALengthPastTheBytesIsABrokenRecord) {
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const std::string max_less_one = std::to_string(std::numeric_limits<std::uint64_t>::max() - 1);
  const SegmentCase cases[] = {
      {"the largest length alone", " 1 1 " + max + " 0\n", false, 0},
      {"the largest length after a record", kWhole + " 1 1 " + max + " 0\n", false, 1},
      {"the largest length with bytes after it", kWhole + "host 2 6 " + max + " 0\nab\n", false,
       1},
      {"one less than the largest", kWhole + "host 2 6 " + max_less_one + " 0\n\n", false, 1},
      {"the length of the bytes left, no newline", kWhole + "host 2 6 3 0\nabc", false, 1},
      {"one past the bytes left", kWhole + "host 2 6 4 0\nabc\n", false, 1},
      {"a length past its type", kWhole + "host 2 6 " + max + "0 0\n\n", false, 1},
      {"an empty payload", kWhole + "host 2 6 0 0\n\n", true, 2},
      {"the payload ends the bytes", kWhole + "host 2 6 3 0\nabc\n", true, 2},
  };
  for (const auto& c : cases) {
    std::vector<TraceRecord> records;
    EXPECT_EQ(parse_trace_segment(c.bytes, records), c.whole) << c.name;
    EXPECT_EQ(records.size(), c.records) << c.name;
    if (!records.empty()) {
      EXPECT_EQ(records.front().payload, "{}") << c.name;
    }
  }
}

TraceAttempt attempt_with(std::optional<std::int64_t> started,
                          const std::vector<std::uint64_t>& times_ns) {
  TraceAttempt attempt;
  attempt.begin.startedAtUnixMs = started;
  for (const std::uint64_t time : times_ns) {
    TraceRecord record;
    record.tag = "host";
    record.time_ns = time;
    attempt.records.push_back(record);
  }
  return attempt;
}

TEST(TraceSegment, AnAttemptsEndStopsAtTheLastTime) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kMaxNs = std::numeric_limits<std::uint64_t>::max();
  struct EndCase {
    const char* name;
    TraceAttempt attempt;
    std::optional<std::int64_t> end;
  };
  const EndCase cases[] = {
      {"2.5 seconds after it began", attempt_with(1000, {7'000'000, 2'507'000'000}), 3500},
      {"a last record before the first", attempt_with(1000, {9'000'000, 7'000'000}), 1000},
      {"begun at the last time", attempt_with(kMax, {0, 5'000'000'000}), kMax},
      {"begun just before the last time", attempt_with(kMax - 2, {0, 5'000'000}), kMax},
      {"ending at the last time", attempt_with(kMax - 5, {0, 5'000'000}), kMax},
      {"the longest monotonic span", attempt_with(kMax - 1, {0, kMaxNs}), kMax},
      {"begun at the first time", attempt_with(std::numeric_limits<std::int64_t>::min(),
                                               {0, 3'000'000}),
       std::numeric_limits<std::int64_t>::min() + 3},
      {"no records", attempt_with(1000, {}), std::nullopt},
      {"no begin time", attempt_with(std::nullopt, {0, 5'000'000}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt_end_unix_ms(c.attempt), c.end) << c.name;
}

}  // namespace
}  // namespace vorhal::explain
