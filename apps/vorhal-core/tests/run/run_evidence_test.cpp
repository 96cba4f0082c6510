/*
 * Exercises the store that collects what happens during a run: events, sources, observations with
 * their receipts, and diagnostics. Tests append through it, query it while it is still filling,
 * then take the lists out once and check order, numbering and content. Repeated source events are
 * the central case: a repeat adds an observation and a receipt but no new sequence number. One
 * test runs at a large scale to cover growth of the storage.
 */
#include "run/run_evidence.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <vector>

#include "evidence_snapshot.h"

namespace vorhal::run {
namespace {

// Only the source event id varies between observations, so it alone decides what counts as a
// repeat. The payload nests an object and a null, which makes the later equality check cover more
// than flat values.
supervisor::ConnectorObservation observation(std::string sourceEventId) {
  supervisor::ConnectorObservation out;
  out.sourceEventId = std::move(sourceEventId);
  out.protocol = {"acme.reading", 1, "sha256:" + std::string(64, 'a')};
  out.sourceId = "station-1";
  out.occurredAt = "2026-01-01T00:00:00Z";
  out.observedAt = "2026-01-01T00:00:01Z";
  out.payload = boost::json::parse(R"({"b":1,"a":{"d":true,"c":null}})").as_object();
  return out;
}

// The detail is treated in two ways: text with a sensitive word is replaced as a whole, whatever
// the word's case, and long text is cut, here from 200 characters to 160.
TEST(RunEvidence, EventsAreNumberedFromOneAndDetailIsAbsentOrRedacted) {
  RunEvidence evidence;
  record_event(evidence, "host.initialize", std::nullopt);
  record_event(evidence, "host.restart", "2");
  record_event(evidence, "broker.failed", "bad ToKeN here");
  record_event(evidence, "long", std::string(200, 'x'));
  record_event(evidence, "empty", "");

  const auto events = snapshot(evidence).events;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], (RunEvent{1, "host.initialize", std::nullopt}));
  EXPECT_EQ(events[1], (RunEvent{2, "host.restart", "2"}));
  EXPECT_EQ(events[2].detail, "[redacted]");
  EXPECT_EQ(events[3].detail, std::string(160, 'x'));
  // An empty detail is still a detail.
  EXPECT_EQ(events[4].detail, "");
}

// The hooks of a run record from one strand, one after another: the numbers follow the order of
// recording whichever hook recorded.
TEST(RunEvidence, SequenceNumbersFollowTheOrderOfRecording) {
  RunEvidence evidence;
  constexpr int kHooks = 4;
  constexpr int kRounds = 500;
  for (int i = 0; i < kRounds; ++i) {
    for (int t = 0; t < kHooks; ++t) {
      record_event(evidence, "t" + std::to_string(t), std::to_string(i));
    }
  }
  const auto events = evidence.take().events;
  ASSERT_EQ(events.size(), std::size_t{kHooks * kRounds});
  // Holds the next round expected from each hook, so a lost or swapped event shows up in the
  // detail even if the numbering is intact.
  std::vector<int> next(kHooks, 0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence, i + 1);
    // Reads the hook number from the single digit in names like "t3", which works only while
    // kHooks is at most 10.
    const int t = events[i].event[1] - '0';
    EXPECT_EQ(events[i].detail, std::to_string(next[t]++));
  }
}

TEST(RunEvidence, RepeatsAreRecognisedOnlyAfterARecord) {
  RunEvidence evidence;
  const auto first = observation("e1");
  // A false result must leave nothing behind: the caller still has to record the observation. The
  // total of three observations below confirms that this call added none.
  EXPECT_FALSE(evidence.append_if_repeated(first));
  EXPECT_EQ(evidence.record_new(first, kDispositionEngineAccepted), 1u);
  EXPECT_TRUE(evidence.append_if_repeated(first));
  // The repeat of e1 was stored but took no number, so e2 gets 2 although it is the third
  // observation.
  EXPECT_EQ(evidence.record_new(observation("e2"), kDispositionNevikAccepted), 2u);

  EXPECT_EQ(evidence.recorded_count(), 2u);
  EXPECT_EQ(evidence.recorded_sequence("e1"), 1u);
  EXPECT_EQ(evidence.recorded_sequence("e2"), 2u);
  // Ids are compared by exact case.
  EXPECT_EQ(evidence.recorded_sequence("E1"), std::nullopt);

  const auto lists = snapshot(evidence);
  ASSERT_EQ(lists.observations.size(), 3u);
  EXPECT_EQ(lists.observations[1], first);
  EXPECT_EQ(lists.receipts,
            (std::vector<ReceiptRecord>{
                {"e1", "engine_accepted"}, {"e1", "duplicate"}, {"e2", "nevik_accepted"}}));
}

// Enough source events to grow the index many times and to fill the text blocks past the size
// at which they come from their own mapping; long ids so the texts fill blocks quickly.
TEST(RunEvidence, ManySourceEventsKeepTheirSequencesAndTexts) {
  RunEvidence evidence;
  constexpr int kCount = 20000;
  // The number comes last, so ids share a prefix of over 200 characters and differ only at the
  // end.
  const auto id = [](int i) { return "source-event-" + std::string(200, 'x') + std::to_string(i); };
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(evidence.record_new(observation(id(i)), kDispositionNevikAccepted),
              std::uint64_t(i + 1));
  }
  // Steps of 997 sample 21 ids, from 0 to 19940. Each adds a duplicate behind the first 20000
  // entries, for 20021 in all.
  for (int i = 0; i < kCount; i += 997) {
    EXPECT_EQ(evidence.recorded_sequence(id(i)), std::uint64_t(i + 1));
    EXPECT_TRUE(evidence.append_if_repeated(observation(id(i))));
  }
  EXPECT_EQ(evidence.recorded_sequence(id(kCount)), std::nullopt);
  EXPECT_EQ(evidence.recorded_count(), std::uint64_t{kCount});

  const EvidenceLog log = evidence.take();
  // Each observation has its receipt at the same index, so the two lists must stay equally long.
  ASSERT_EQ(log.receipts.size(), log.observations.size());
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(log.observations.source_event_id(i), id(i));
    ASSERT_EQ(log.receipts.source_event_id(i), id(i));
  }
  EXPECT_EQ(log.receipts[kCount - 1], (ReceiptRecord{id(kCount - 1), "nevik_accepted"}));
  // The first duplicate sits right behind the new records and belongs to id(0), where the sampling
  // began.
  EXPECT_EQ(log.receipts[kCount], (ReceiptRecord{id(0), "duplicate"}));
  // A copy names the same texts.
  const EvidenceLog copy = log;
  EXPECT_EQ(copy.receipts, log.receipts);
  EXPECT_EQ(copy.observations.payload_json(kCount - 1), log.observations.payload_json(kCount - 1));
}

TEST(RunEvidence, SourcesAndDiagnosticsAppendInOrder) {
  RunEvidence evidence;
  // The ids are out of alphabetical order, so a list that was sorted on the way would fail.
  std::vector<supervisor::ConnectorSource> sources(2);
  sources[0].sourceId = "b";
  sources[1].sourceId = "a";
  evidence.append_sources(sources);
  evidence.append_sources(std::vector<supervisor::ConnectorSource>{});
  // Appends "b" a second time: the store keeps repeated sources, as it does repeated diagnostics.
  evidence.append_sources(std::span(sources).first(1));
  evidence.append_diagnostic("note");
  evidence.append_diagnostic("note");

  const auto lists = snapshot(evidence);
  ASSERT_EQ(lists.sources.size(), 3u);
  EXPECT_EQ(lists.sources[0].sourceId, "b");
  EXPECT_EQ(lists.sources[1].sourceId, "a");
  EXPECT_EQ(lists.sources[2].sourceId, "b");
  EXPECT_EQ(lists.diagnostics, (std::vector<std::string>{"note", "note"}));
}

}  // namespace
}  // namespace vorhal::run
