// Which fixtures `nevik test` runs: ids and patterns, shards and the failed-first order, by table.
#include "fixture_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "parallel_runs.h"

namespace vorhal::nevik {
namespace {

// Checks how fixture indices are picked, split into shards and put failed-first, and how parallel
// runs are started and released in order. The selection functions take the id list together with
// indices into it, so an expected value is a position in this list: 1, 2 and 4 are the three
// alerts ids. Reordering the list changes the expected indices and the refusal texts. The last two
// tests need no ids and drive InOrder and run_schedule directly.
const std::vector<std::string> kIds = {"smoke", "alerts-high", "alerts-low", "night", "alerts-x"};

TEST(FixtureSelection, IdsAndPatterns) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::size_t> selected;  // empty with `refused`
    std::string refused;                // a piece of the sentence
  };
  // A word without wildcards must equal an id, so "alert" is refused although three ids begin with
  // it. One word that matches nothing refuses the whole selection, even beside the valid "smoke".
  const std::vector<Case> cases = {
      {{}, {0, 1, 2, 3, 4}, ""},
      {{"night"}, {3}, ""},
      {{"night", "smoke"}, {0, 3}, ""},              // descriptor order
      {{"alerts-*"}, {1, 2, 4}, ""},
      {{"alerts-*", "alerts-low"}, {1, 2, 4}, ""},   // each once
      {{"*"}, {0, 1, 2, 3, 4}, ""},
      {{"alerts-?"}, {4}, ""},
      {{"alerts-[hl]*"}, {1, 2}, ""},
      {{"alert"}, {}, "no fixture \"alert\" in the project (fixtures: smoke, alerts-high"},
      {{"nope-*"}, {}, "no fixture matches \"nope-*\""},
      {{"smoke", "nope-*"}, {}, "fixtures: smoke, alerts-high, alerts-low, night, alerts-x"},
  };
  for (const auto& c : cases) {
    const auto got = select_fixtures(kIds, c.words);
    if (c.refused.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.selected) << ::testing::PrintToString(c.words);
    } else {
      ASSERT_FALSE(got) << ::testing::PrintToString(c.words);
      EXPECT_NE(got.error().find(c.refused), std::string::npos) << got.error();
    }
  }
}

TEST(FixtureSelection, ShardText) {
  struct Case {
    std::string text;
    bool good;
    std::size_t k = 0, n = 0;
  };
  // K counts from 1 to N, so 0/4 and 5/4 are refused. Signs, blanks and fractions are refused too,
  // and so is a number too long for 64 bits.
  const std::vector<Case> cases = {
      {"1/1", true, 1, 1}, {"2/4", true, 2, 4}, {"4/4", true, 4, 4}, {"10/12", true, 10, 12},
      {"0/4", false},      {"5/4", false},      {"1/0", false},      {"1", false},
      {"", false},         {"/", false},        {"a/b", false},      {"1/2/3", false},
      {"-1/2", false},     {"+1/2", false},     {" 1/2", false},     {"1/2 ", false},
      {"1.5/2", false},    {"99999999999999999999999/2", false},
  };
  for (const auto& c : cases) {
    const auto got = parse_shard(c.text);
    EXPECT_EQ(got.has_value(), c.good) << c.text;
    if (got && c.good) {
      EXPECT_EQ(got->index, c.k) << c.text;
      EXPECT_EQ(got->count, c.n) << c.text;
    }
    if (!got) {
      EXPECT_NE(got.error().find("K/N"), std::string::npos);
    }
  }
}

// N shards: disjoint, together every fixture once, sizes within one, and the same slices
// whatever the descriptor's order.
TEST(FixtureSelection, ShardsAreDisjointCompleteAndStable) {
  std::vector<std::string> ids;
  // 7 and 23 share no factor, so this gives each number from 0 to 22 once in mixed order: 0, 7,
  // 14, 21, 5.
  for (int i = 0; i < 23; ++i) ids.push_back("fixture-" + std::to_string(i * 7 % 23));
  std::vector<std::size_t> all(ids.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  for (std::size_t n = 1; n <= 6; ++n) {
    std::multiset<std::string> seen;
    std::size_t smallest = ids.size(), largest = 0;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto mine = shard_of(ids, all, Shard{k, n});
      smallest = std::min(smallest, mine.size());
      largest = std::max(largest, mine.size());
      std::set<std::string> names;
      for (const auto i : mine) names.insert(ids[i]);
      // A fixture handed to two shards enters the multiset twice, so the comparison after the loop
      // catches overlaps as well as gaps.
      for (const auto& name : names) seen.insert(name);
      // Reordering the descriptor gives the same slice.
      std::set<std::string> again;
      // These indices point into the reversed list, so they are turned into names before the two
      // slices are compared.
      for (const auto i : shard_of(reversed, all, Shard{k, n})) again.insert(reversed[i]);
      EXPECT_EQ(names, again) << k << "/" << n;
      EXPECT_TRUE(std::ranges::is_sorted(mine)) << "in the order given";
    }
    EXPECT_EQ(seen, std::multiset<std::string>(ids.begin(), ids.end())) << n;
    // With 23 fixtures and 6 shards, five shards hold 4 and one holds 3.
    EXPECT_LE(largest - smallest, 1u) << n;
  }
  // More shards than fixtures is lawful: 23 fixtures over 30 shards leave some empty, but the
  // third still gets one.
  EXPECT_TRUE(shard_of(ids, all, Shard{3, 30}).size() == 1);
  EXPECT_TRUE(shard_of(ids, {}, Shard{1, 2}).empty());
}

TEST(FixtureSelection, FailedFirstKeepsEachPartsOrder) {
  // The failed part follows the selection's order, not the order of the failed names: alerts-high
  // (1) comes before night (3).
  EXPECT_EQ(failed_first(kIds, {0, 1, 2, 3, 4}, {"night", "alerts-high"}),
            (std::vector<std::size_t>{1, 3, 0, 2, 4}));
  EXPECT_EQ(failed_first(kIds, {0, 1, 2}, {}), (std::vector<std::size_t>{0, 1, 2}));
  // A failed fixture outside the selection is not added to it.
  EXPECT_EQ(failed_first(kIds, {0, 2}, {"night"}), (std::vector<std::size_t>{0, 2}));
}

TEST(InOrder, ReleasesOnlyThePrefixThatIsReady) {
  InOrder order(4);
  EXPECT_FALSE(order.next());
  order.put(2);
  order.put(1);
  // 1 and 2 are ready but held back until 0 arrives.
  EXPECT_FALSE(order.next());
  order.put(0);
  EXPECT_EQ(order.next(), 0u);
  EXPECT_EQ(order.next(), 1u);
  EXPECT_EQ(order.next(), 2u);
  EXPECT_FALSE(order.next());
  order.put(3);
  EXPECT_EQ(order.next(), 3u);
  EXPECT_FALSE(order.next());
}

TEST(Schedule, NeverMoreThanJobsAtOnceAndStopsStarting) {
  for (std::size_t jobs : {1u, 2u, 3u, 8u}) {
    std::vector<std::function<void()>> pending;
    std::size_t running = 0, most = 0, ended = 0;
    Schedule s;
    s.count = 7;
    s.jobs = jobs;
    // The counters have no lock, so the test relies on run_schedule not overlapping its calls of
    // start and ended, though done arrives from other threads.
    s.start = [&](std::size_t, std::function<void()> done) {
      most = std::max(most, ++running);
      pending.push_back(std::move(done));
      // Ends at once from another thread, the way a run's completion arrives.
      std::thread([done = pending.back()] { done(); }).detach();
    };
    s.ended = [&](std::size_t) {
      --running;
      ++ended;
    };
    EXPECT_EQ(run_schedule(s), 7u);
    EXPECT_EQ(ended, 7u);
    EXPECT_LE(most, jobs);
  }
  Schedule s;
  s.count = 5;
  s.jobs = 1;
  std::size_t ended = 0;
  s.start = [&](std::size_t, std::function<void()> done) { done(); };
  s.ended = [&](std::size_t) { ++ended; };
  // done is called inside start here, so after two runs ended is 2 and the remaining three do not
  // start.
  s.may_start = [&] { return ended < 2; };
  EXPECT_EQ(run_schedule(s), 2u);
}

}  // namespace
}  // namespace vorhal::nevik
