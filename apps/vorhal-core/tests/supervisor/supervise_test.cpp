// Supervised runs: restarts within the window, the backoff, the receipt counter shared across
// attempts, and what is left behind afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "connector_harness.h"

namespace vorhal::supervisor::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs `first` on the first `n` attempts and `rest` afterwards; the attempt count lives in a
// file in the working directory.
json::array on_first_attempts(std::uint64_t n, json::array first, json::array rest) {
  // Each attempt first raises the counter, then compares it with 1 to n. With n = 3, attempts 1 to
  // 3 run `first`, and attempt 4 matches nothing and falls through to `rest`. `first` has to end
  // the process, or `rest` would run after it in the same attempt. The counter outlives a restart
  // because it is a file, so each run needs a fresh directory.
  json::array script = {step("bumpCounter", {{"file", "attempts"}})};
  for (std::uint64_t i = 1; i <= n; ++i) {
    script.push_back(step("ifCounter", {{"file", "attempts"}, {"equals", i}, {"then", first}}));
  }
  return join(script, rest);
}

// The count must be enough to reach the caller's boundary, together with receipts from earlier
// attempts, because clean_stop waits for a host.stop that is sent only then.
json::array well_behaved(std::uint64_t observations = 1) {
  json::array script = then(ready_prefix(), {step("observations", {{"count", observations}})});
  return join(script, clean_stop());
}

TEST(SuperviseTest, WellBehavedRunSucceedsWithoutRestarts) {
  TempDir dir;
  Recorder recorder;
  auto result = supervise(connector_config(dir.path(), well_behaved(5)), recorder, 5);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_THAT(recorder.restarts, IsEmpty());
  EXPECT_EQ(recorder.count("host.observation.receipt"), 5u);
}

TEST(SuperviseTest, ConnectorExitingBeforeHelloIsStartedThreeTimes) {
  TempDir dir;
  // The script counts its own starts and leaves before the hello, so the file gives a count of the
  // starts that does not depend on the host's record.
  SupervisorConfig config = connector_config(
      dir.path(),
      json::array{step("bumpCounter", {{"file", "attempts"}}), step("exit", {{"code", 0}})});
  config.limits = ConnectorLimits{};  // the run command's values
  Recorder recorder;
  const auto started = std::chrono::steady_clock::now();
  auto result = supervise(config, recorder, 1);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorFailure::process_failure("connector closed stdout"));
  // The hook receives the number of the restart, not of the attempt: two restarts make three
  // starts, which the counter file and the three initialize events below confirm.
  EXPECT_THAT(recorder.restarts, ElementsAre(1u, 2u));
  EXPECT_THAT(recorder.details("host.restart"), ElementsAre("1", "2"));
  EXPECT_EQ(vorhal::testing::read_file(dir.path() / "attempts"), "3");
  // 25 ms before the first restart and 50 ms before the second.
  EXPECT_GE(elapsed, std::chrono::milliseconds(75));
  EXPECT_EQ(recorder.count("host.initialize"), 3u);
  EXPECT_TRUE(no_children_left());
}

TEST(SuperviseTest, DigestMismatchIsRetriedTwiceToo) {
  TempDir dir;
  SupervisorConfig config = connector_config(dir.path());
  // No real executable has this digest, so every attempt fails in the same way. The mismatch is
  // still retried within the ordinary budget, and the failure of the last attempt is what the
  // caller gets.
  config.reviewedExecutableDigest = "sha256:" + std::string(64, 'f');
  config.limits = ConnectorLimits{};
  Recorder recorder;
  auto result = supervise(config, recorder, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorFailure::digest_mismatch());
  EXPECT_THAT(recorder.restarts, ElementsAre(1u, 2u));
}

TEST(SuperviseTest, NoRestartsAllowedReturnsTheFirstFailure) {
  TempDir dir;
  SupervisorConfig config = connector_config(dir.path(), json::array{step("exit", {{"code", 0}})});
  // With a budget of zero the first failure is final: the restart hook is not called and the
  // connector is not started again.
  config.limits.maximumRestarts = 0;
  Recorder recorder;
  auto result = supervise(config, recorder, 1);
  ASSERT_FALSE(result);
  EXPECT_THAT(recorder.restarts, IsEmpty());
  EXPECT_EQ(recorder.count("host.initialize"), 1u);
}

TEST(SuperviseTest, BoundaryIsReachedAcrossARestart) {
  TempDir dir;
  // First attempt: two receipts, then a crash. Second: the first receipt reaches the boundary.
  json::array crash =
      then(ready_prefix(), {step("observations", {{"count", 2}}), step("exit", {{"code", 1}})});
  // The receipt count has to survive the restart: 2 from the first attempt and 1 from the second
  // make the boundary of 3. If it began again at zero, the second session would stand at 1 of 3
  // and never be told to stop.
  json::array script = on_first_attempts(1, crash, well_behaved());
  Recorder recorder;
  auto result = supervise(connector_config(dir.path(), script), recorder, 3);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_THAT(recorder.restarts, ElementsAre(1u));
  EXPECT_EQ(recorder.count("host.observation.receipt"), 3u);
  EXPECT_EQ(recorder.count("host.stop"), 1u);
  // The stop follows the new session's first receipt.
  const auto labels = recorder.labels();
  const auto restart = std::find(labels.begin(), labels.end(), "host.restart");
  // Searching from the restart onwards skips the two receipts of the first attempt.
  const auto receipt = std::find(restart, labels.end(), "host.observation.receipt");
  ASSERT_NE(receipt, labels.end());
  EXPECT_EQ(*(receipt + 1), "host.stop");
}

TEST(SuperviseTest, BudgetIsPerWindow) {
  // Needs three restarts to succeed, since only the fourth attempt behaves. Both blocks share the
  // script, but each has its own directory and therefore its own counter.
  json::array fail_thrice =
      on_first_attempts(3, json::array{step("exit", {{"code", 0}})}, well_behaved());
  {
    // Every failure opens a new window: three failures never exhaust one restart per window.
    TempDir dir;
    SupervisorConfig config = connector_config(dir.path(), fail_thrice);
    config.limits.maximumRestarts = 1;
    config.limits.restartWindowMs = 0;
    config.limits.initialBackoffMs = 1;
    Recorder recorder;
    auto result = supervise(config, recorder, 1);
    ASSERT_TRUE(result) << result.error().text();
    // The number given to the hook starts again with each window, hence 1 three times and not 1,
    // 2, 3.
    EXPECT_THAT(recorder.restarts, ElementsAre(1u, 1u, 1u));
  }
  {
    TempDir dir;
    SupervisorConfig config = connector_config(dir.path(), fail_thrice);
    // The window keeps the harness's length here, so the second failure falls into the same window
    // as the first and finds the single restart already spent.
    config.limits.maximumRestarts = 1;
    config.limits.initialBackoffMs = 1;
    Recorder recorder;
    auto result = supervise(config, recorder, 1);
    ASSERT_FALSE(result);
    EXPECT_THAT(recorder.restarts, ElementsAre(1u));
  }
}

TEST(SuperviseTest, RestartHookFailureReplacesTheAttemptFailure) {
  TempDir dir;
  SupervisorConfig config = connector_config(dir.path(), json::array{step("exit", {{"code", 0}})});
  Recorder recorder;
  recorder.fail_restart = "restart refused";
  auto result = supervise(config, recorder, 1);
  ASSERT_FALSE(result);
  // The hook's refusal is reported in place of the "connector closed stdout" that led to the
  // restart. The hook runs before the new start, so there is only one initialize event.
  EXPECT_EQ(result.error(), ConnectorFailure::sink_rejection("restart refused"));
  EXPECT_EQ(recorder.count("host.initialize"), 1u);
}

TEST(SuperviseTest, FailingRunLeavesNoProcessesAndNoDescriptors) {
  TempDir dir;
  // A first complete run lets anything that is opened once and then kept settle before the
  // descriptors are counted; otherwise it would look like a leak.
  Recorder warmup;
  supervise(connector_config(dir.path(), well_behaved()), warmup, 1);
  const std::size_t descriptors = open_descriptor_count();
  // Sends 1000 observations without ever reading a receipt and then sleeps. Each attempt thus ends
  // by timeout with the connector still alive and receipts unread, which is when processes and
  // pipes are most easily left behind.
  json::array stalls = {step("hello"), status("ready"),
                        step("observations", {{"count", 1000}, {"receipts", "never"}}),
                        step("sleep", {{"ms", 10000}})};
  SupervisorConfig config = connector_config(dir.path(), stalls);
  config.limits.healthTimeoutMs = 100;
  config.limits.initialBackoffMs = 1;
  Recorder recorder;
  auto result = supervise(config, recorder, std::nullopt, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorFailure::lifecycle_timeout("protocol message"));
  EXPECT_THAT(recorder.restarts, ElementsAre(1u, 2u));
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST(SuperviseTest, RunsOnAMultiThreadedRuntime) {
  TempDir dir;
  Recorder recorder;
  // The last argument asks for two threads. Exactly 50 receipts must be recorded, so none may be
  // lost or repeated when the work moves between threads.
  auto result = supervise(connector_config(dir.path(), well_behaved(50)), recorder, 50, 2);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(recorder.count("host.observation.receipt"), 50u);
}

TEST(SuperviseTest, RestartDelayDoublesAndIsCapped) {
  ConnectorLimits limits;  // 25 ms, at most 50 ms
  // The second argument is the number of restarts already made in the window, and the delay is the
  // initial backoff times two to that power: 25, 50, then 100 held at 50.
  EXPECT_EQ(restart_delay_ms(limits, 0), 25u);
  EXPECT_EQ(restart_delay_ms(limits, 1), 50u);
  EXPECT_EQ(restart_delay_ms(limits, 2), 50u);
  limits.initialBackoffMs = 1;
  limits.maximumBackoffMs = UINT64_MAX;
  EXPECT_EQ(restart_delay_ms(limits, 3), 8u);
  EXPECT_EQ(restart_delay_ms(limits, 16), 65536u);
  EXPECT_EQ(restart_delay_ms(limits, 40), 65536u);  // the exponent stops at 16
  // 2^60 doubled eight times is 2^68, beyond 64 bits. Plain multiplication would wrap to 0 and
  // remove the delay entirely, so the product is held at the maximum first and the cap is applied
  // to that.
  limits.initialBackoffMs = std::uint64_t{1} << 60;
  EXPECT_EQ(restart_delay_ms(limits, 8), UINT64_MAX);  // held at the largest value
  limits.maximumBackoffMs = 7;
  EXPECT_EQ(restart_delay_ms(limits, 8), 7u);
}

}  // namespace
}  // namespace vorhal::supervisor::testing
