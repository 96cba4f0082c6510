// What keeps a trace bounded, written by the tracer's own classes and read back by the
// explainer's reader: a connector must not be able to fill the disk through its trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/trace_format.h"
#include "frame_recorder.h"
#include "test_support.h"
#include "trace_reader.h"
#include "trace_writer.h"

namespace vorhal::explain {
namespace {

namespace fs = std::filesystem;
using vorhal::testing::TempDir;

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
  return total;
}

TEST(TraceBounds, AnAttemptKeepsItsFirstAndLastSegments) {
  TempDir tmp;
  const std::string frame(1000, 'x');
  {
    trace::TraceWriter writer(tmp.path().string(), 1, trace::BeginRecord{});
    ASSERT_TRUE(writer.open());
    trace::FrameRecorder recorder(trace::FrameRecorder::Direction::kConnector, writer);
    // About 40 MiB of frames, far past the three segments an attempt keeps.
    for (int i = 0; i < 40000; ++i) {
      recorder.feed(frame + "\n", 1000 + static_cast<std::uint64_t>(i));
      writer.flush();
    }
  }
  EXPECT_LE(folder_bytes(tmp.path()), 3 * trace::kSegmentBytes + 3 * 64 * 1024);
  const auto set = read_trace_folder(tmp.path().string());
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->attempts.size(), 1u);
  const TraceAttempt& attempt = set->attempts.front();
  ASSERT_TRUE(attempt.dropped);
  EXPECT_EQ(attempt.dropped->first, 2u);
  EXPECT_FALSE(attempt.cut_short);
  // The first frame and the last one are both there, and the records say what is missing.
  ASSERT_FALSE(attempt.records.empty());
  EXPECT_EQ(attempt.records.front().tag, trace::kConnectorFrame);
  EXPECT_EQ(attempt.records.front().time_ns, 1000u);
  EXPECT_EQ(attempt.records.back().time_ns, 1000u + 39999u);
  // The last segment opens by saying which segments are gone.
  fs::path last;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    if (entry.path().filename() > last.filename()) last = entry.path();
  }
  const std::string head = vorhal::testing::read_file(last).substr(0, 2000);
  EXPECT_TRUE(head.starts_with("begin ")) << head;
  EXPECT_NE(head.find("\"droppedSegments\":[2,"), std::string::npos) << head;
}

TEST(TraceBounds, AnEndlessFrameIsRecordedOnceAtTheLimit) {
  TempDir tmp;
  {
    trace::TraceWriter writer(tmp.path().string(), 1, trace::BeginRecord{});
    ASSERT_TRUE(writer.open());
    trace::FrameRecorder recorder(trace::FrameRecorder::Direction::kConnector, writer);
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 160; ++i) {  // 10 MiB without a line feed
      recorder.feed(chunk, 1);
      writer.flush();
    }
    recorder.feed("\n", 2);
    writer.flush();
  }
  EXPECT_LT(folder_bytes(tmp.path()), 2 * trace::kFrameRecordLimit);
  const auto set = read_trace_folder(tmp.path().string());
  ASSERT_TRUE(set) << set.error();
  const auto& records = set->attempts.front().records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tag, trace::kConnectorOpen);
  EXPECT_EQ(records[0].payload.size(), trace::kFrameRecordLimit);
  EXPECT_EQ(records[1].tag, trace::kConnectorClose);
  EXPECT_EQ(records[1].extra, 160u * 65536u);
}

TEST(TraceBounds, FramesSplitAcrossReadsAreRecordedWhole) {
  TempDir tmp;
  {
    trace::TraceWriter writer(tmp.path().string(), 1, trace::BeginRecord{});
    ASSERT_TRUE(writer.open());
    trace::FrameRecorder recorder(trace::FrameRecorder::Direction::kHost, writer);
    for (std::string_view piece : {"{\"a\":", "1}\n{\"b\"", ":2}\n\n{\"c\":3"}) {
      recorder.feed(piece, 5);
      writer.flush();
    }
    recorder.snapshot_partial(6);
    writer.flush();
  }
  const auto set = read_trace_folder(tmp.path().string());
  ASSERT_TRUE(set) << set.error();
  std::vector<std::string> seen;
  for (const auto& r : set->attempts.front().records) seen.push_back(r.tag + " " + r.payload);
  EXPECT_EQ(seen, (std::vector<std::string>{"host {\"a\":1}", "host {\"b\":2}", "host ",
                                            "host-open {\"c\":3"}));
}

}  // namespace
}  // namespace vorhal::explain
