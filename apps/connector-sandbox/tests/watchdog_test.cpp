/*
 * Runs watch_connector against a scripted process, so each test decides what every poll and memory
 * reading returns, with no child started and no time spent waiting. A test fills the two queues,
 * calls watch_connector once and compares the outcome, where nullopt stands for a clean exit. The
 * kill flag and the counters then show how the outcome was reached. The later tests call the
 * helpers directly: the limit conversion, the parsers for memory figures, the polling intervals
 * and the wording of wait statuses. One test reads the memory of the test process itself.
 */
#include "watchdog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <limits>
#include <vector>

#include "common/wait_status.h"
#include "landlock_backend.h"

namespace vorhal::sandbox {
namespace {

// Plays a started process from a script of poll results and memory readings.
class FakeProcess final : public WatchedProcess {
 public:
  std::deque<vorhal::expected<std::optional<int>, std::string>> polls;
  std::deque<vorhal::expected<std::uint64_t, std::string>> readings;
  int memory_queries = 0;
  int pauses = 0;
  bool killed = false;

  // An empty script means the process is still running, so a test that queues no exit can end only
  // through a kill or an error. Once killed, the remaining script is ignored and the status is
  // that of a SIGKILL death.
  vorhal::expected<std::optional<int>, std::string> poll_exit() override {
    if (killed) return std::optional<int>(SIGKILL);
    if (polls.empty()) return std::optional<int>();
    auto next = polls.front();
    polls.pop_front();
    return next;
  }
  vorhal::expected<std::uint64_t, std::string> resident_kib() override {
    ++memory_queries;
    // EXPECT_FALSE does not leave the function, so the next line must return before front() is
    // called on an empty deque.
    EXPECT_FALSE(readings.empty()) << "more memory queries than the script has";
    if (readings.empty()) return vorhal::unexpected(std::string("script ended"));
    auto next = readings.front();
    readings.pop_front();
    return next;
  }
  void kill_and_reap() override { killed = true; }
  void pause(std::chrono::milliseconds interval) override {
    EXPECT_EQ(interval, kPollInterval);
    ++pauses;
  }
};

// A wait status holds the exit code in bits 8 to 15 and the fatal signal in the low seven bits.
// exited(3) is therefore 768, while a bare SIGKILL is a death by signal 9. Bit 0x80 marks a core
// dump.
constexpr int exited(int code) {
  return code << 8;
}

TEST(Watchdog, CleanExitBeforeTheFirstPollNeedsNoMemoryQuery) {
  FakeProcess process;
  process.polls.push_back(std::optional<int>(exited(0)));
  EXPECT_EQ(watch_connector(process, 128), std::nullopt);
  EXPECT_EQ(process.memory_queries, 0);
  EXPECT_FALSE(process.killed);
}

TEST(Watchdog, KillsOnlyStrictlyAboveTheLimit) {
  FakeProcess process;
  // Readings are in KiB and the limit in MiB. 512 and 1024 are not above 1 x 1024, so each is
  // followed by a pause; 1025 kills without a third pause.
  process.readings = {512, 1024, 1025};
  EXPECT_EQ(watch_connector(process, 1), "sandboxed connector exceeded its 1 MiB memory limit");
  EXPECT_TRUE(process.killed);
  EXPECT_EQ(process.memory_queries, 3);
  EXPECT_EQ(process.pauses, 2);
}

TEST(Watchdog, ZeroLimitKillsAtTheFirstNonZeroReading) {
  FakeProcess process;
  process.readings = {0, 1};
  EXPECT_EQ(watch_connector(process, 0), "sandboxed connector exceeded its 0 MiB memory limit");
  EXPECT_TRUE(process.killed);
}

TEST(Watchdog, SaturatedLimitIsNeverExceeded) {
  EXPECT_EQ(limit_kib(0), 0u);
  EXPECT_EQ(limit_kib(1), 1024u);
  // (2^54 - 1) x 1024 is 2^64 - 1024, the last product that fits in 64 bits. One MiB more would
  // wrap to 0 and kill every connector, so the limit saturates instead.
  EXPECT_EQ(limit_kib((1ull << 54) - 1), ((1ull << 54) - 1) * 1024);
  EXPECT_EQ(limit_kib(1ull << 54), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(limit_kib(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());

  FakeProcess process;
  // The highest possible reading only equals the saturated limit, and the comparison is strict.
  // The single reading also proves that the exit is seen before another query.
  process.readings = {std::numeric_limits<std::uint64_t>::max()};
  process.polls = {std::optional<int>(), std::optional<int>(exited(0))};
  EXPECT_EQ(watch_connector(process, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
  EXPECT_FALSE(process.killed);
}

TEST(Watchdog, ReportsTheConnectorsEnd) {
  struct Case {
    int status;
    std::optional<std::string> outcome;
  };
  const std::vector<Case> cases = {
      {exited(0), std::nullopt},
      {exited(3), "sandboxed connector exited with exit status: 3"},
      {exited(255), "sandboxed connector exited with exit status: 255"},
      {SIGKILL, "sandboxed connector exited with signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "sandboxed connector exited with signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) {
    FakeProcess process;
    process.readings = {100};
    // The first poll finds the process running, which forces one reading of 100 KiB, well under
    // 1024; the second poll delivers the status under test.
    process.polls = {std::optional<int>(), std::optional<int>(c.status)};
    EXPECT_EQ(watch_connector(process, 1), c.outcome) << c.status;
    EXPECT_FALSE(process.killed);
  }
}

// Whether the poll or the reading fails, the error text comes back unchanged, but only after the
// process is killed, so no connector runs on unwatched.
TEST(Watchdog, GivingUpKillsTheConnectorFirst) {
  {
    FakeProcess process;
    process.polls = {vorhal::unexpected(std::string("No child processes (os error 10)"))};
    EXPECT_EQ(watch_connector(process, 1), "No child processes (os error 10)");
    EXPECT_TRUE(process.killed);
  }
  {
    FakeProcess process;
    process.readings = {vorhal::unexpected(std::string(kUnreadableMemory))};
    EXPECT_EQ(watch_connector(process, 1), std::string(kUnreadableMemory));
    EXPECT_TRUE(process.killed);
  }
  {
    FakeProcess process;
    process.readings = {vorhal::unexpected(std::string("No such file or directory (os error 2)"))};
    EXPECT_EQ(watch_connector(process, 1), "No such file or directory (os error 2)");
    EXPECT_TRUE(process.killed);
  }
}

TEST(Watchdog, AnEndRacingTheMemoryQueryIsReportedAsTheEnd) {
  FakeProcess process;
  // A process that ends between the poll and the query can make the reading fail. The second poll
  // then supplies the exit, which wins over the reading's error, and nothing is left to kill.
  process.polls = {std::optional<int>(), std::optional<int>(exited(4))};
  process.readings = {vorhal::unexpected(std::string(kUnreadableMemory))};
  EXPECT_EQ(watch_connector(process, 1), "sandboxed connector exited with exit status: 4");
  EXPECT_FALSE(process.killed);
}

TEST(Watchdog, ReadsTheStatusToolsFigure) {
  EXPECT_EQ(parse_resident_kib("  1234\n"), 1234u);
  EXPECT_EQ(parse_resident_kib("+7"), 7u);
  EXPECT_EQ(parse_resident_kib("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // Whitespace around the number and a leading plus are accepted above, but nothing else may
  // surround it. 18446744073709551616 is 2^64, one past the largest value, and must be rejected,
  // not wrapped.
  for (const char* bad :
       {"", " \n\t", "12 kB", "-1", "1.5", "\xff", "18446744073709551616", "1 2"}) {
    EXPECT_EQ(parse_resident_kib(bad), std::nullopt) << bad;
  }
}

TEST(Watchdog, ReadsTheResidentPagesFromProcStatm) {
  EXPECT_EQ(parse_proc_statm_resident_pages("2573 384 320 1 0 110 0\n"), 384u);
  // An exiting process has no address space any more and reads as zeros.
  EXPECT_EQ(parse_proc_statm_resident_pages("0 0 0 0 0 0 0\n"), 0u);
  // The resident figure is the second field, so a line that stops after the first has none. A
  // field with a stray letter or a value of 2^64 is refused whole.
  for (const char* bad : {"", "2573", "2573 \n", "2573 38x 1", "1 18446744073709551616 1"}) {
    EXPECT_EQ(parse_proc_statm_resident_pages(bad), std::nullopt) << bad;
  }
}

TEST(Watchdog, ResidentSetReaderGivesThisProcesssVmRss) {
  ResidentSetReader reader(::getpid());
  const auto kib = reader.read();
  // ASSERT ends the test here, because dereferencing an empty result below would be undefined.
  ASSERT_TRUE(kib.has_value()) << kib.error();
  EXPECT_GT(*kib, 0u);
}

TEST(Watchdog, AdaptiveIntervalShrinksAsTheFigureNearsTwiceTheLimit) {
  using std::chrono::milliseconds;
  constexpr std::uint64_t kMiB = 1024;
  struct Case {
    std::uint64_t resident_kib;
    std::uint64_t limit_kib;
    milliseconds interval;
  };
  // The intervals fit twice the limit minus the reading, divided by 16 MiB per millisecond,
  // rounded down and held between 1 and 100 ms. For 1000 of 1024 MiB that is 1048 / 16 = 65.5, so
  // 65.
  const Case cases[] = {
      {1 * kMiB, 64 * kMiB, milliseconds(7)},        // idle at 64 MiB: (128 - 1) MiB / 16 GiB/s
      {60 * kMiB, 64 * kMiB, milliseconds(4)},       // close to the limit: more often
      {127 * kMiB, 64 * kMiB, milliseconds(1)},      // never below 1 ms
      {200 * kMiB, 64 * kMiB, milliseconds(1)},      // beyond twice the limit
      {0, 0, milliseconds(1)},                       // a zero limit
      {1 * kMiB, 1024 * kMiB, milliseconds(100)},    // 1 GiB: capped at the old interval
      {1000 * kMiB, 1024 * kMiB, milliseconds(65)},  // 1 GiB, just below the limit
      {0, std::numeric_limits<std::uint64_t>::max(), milliseconds(100)},  // no limit at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adaptive_poll_interval(c.resident_kib, c.limit_kib), c.interval)
        << c.resident_kib << " of " << c.limit_kib;
  }
  // The fixed variant ignores how close the figure is: the same reading gives 1 ms in the adaptive
  // table.
  EXPECT_EQ(fixed_poll_interval(127 * kMiB, 64 * kMiB), kPollInterval);
}

TEST(ExitStatus, DescribesWaitStatuses) {
  EXPECT_EQ(describe_wait_status(exited(3), WaitStatusForm::kLauncher), "exit status: 3");
  EXPECT_EQ(describe_wait_status(SIGKILL, WaitStatusForm::kLauncher), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_wait_status(SIGTERM, WaitStatusForm::kLauncher), "signal: 15 (SIGTERM)");
  EXPECT_EQ(describe_wait_status(SIGABRT | 0x80, WaitStatusForm::kLauncher),
            "signal: 6 (SIGABRT) (core dumped)");
  // Real-time signals have no name of their own.
  EXPECT_EQ(describe_wait_status(SIGRTMIN + 1, WaitStatusForm::kLauncher),
            "signal: " + std::to_string(SIGRTMIN + 1));
}

}  // namespace
}  // namespace vorhal::sandbox
