// One protocol machine: every row of the session's failure table is run live, through the tracer
// and the real sandbox, and the explainer's replay of the trace must reach the failure the
// session reached, with the same failure code and the same technical text.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture_project.h"
#include "replay.h"
#include "session_failure_cases.h"
#include "trace_reader.h"

namespace vorhal::explain {
namespace {

using supervisor::SupervisorConfig;
using supervisor::testing::attempt;
using supervisor::testing::case_name;
using supervisor::testing::connector_config;
using supervisor::testing::FailureCase;
using supervisor::testing::Recorder;
using supervisor::testing::step;
using vorhal::testing::built_program;
using vorhal::testing::TempDir;
namespace fs = std::filesystem;

class MachineAgreement : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MachineAgreement, ExplainerReachesTheSessionsFailure) {
  if (!vorhal::cli::testing::kernel_has_landlock())
    GTEST_SKIP() << "connector-sandbox needs Landlock";
  const FailureCase& c = GetParam();
  TempDir project;
  const fs::path state = project.path() / ".orvane" / "nevik-state" / "key";
  fs::create_directories(state);
  boost::json::array script = c.script;
  script.push_back(step("sleep", {{"ms", 10000}}));
  SupervisorConfig config = connector_config(state, script);
  config.sandboxPath = built_program("apps/connector-trace/connector-trace");
  config.limits = c.limits;
  if (c.maxEvents) config.evidenceCap.maxEvents = *c.maxEvents;
  supervisor::SupervisionRecord record;
  config.options.record = &record;
  Recorder recorder;
  const auto live = attempt(config, recorder, c.boundary);
  ASSERT_FALSE(live) << "the run passed";
  ASSERT_EQ(record.attempts.size(), 1u);
  const supervisor::AttemptEnd& end = record.attempts[0];
  ASSERT_TRUE(end.rule) << "the session named no rule";

  const auto runs = list_trace_runs((project.path() / ".orvane" / "nevik-trace" / "key").string());
  ASSERT_EQ(runs.size(), 1u);
  auto traced = read_trace_folder(runs[0]);
  ASSERT_TRUE(traced) << traced.error();
  ASSERT_EQ(traced->attempts.size(), 1u);
  ProjectRules rules;
  rules.declaredSourceTypes = config.declaredSourceTypes;
  rules.expectedObservationCount = c.boundary;
  rules.evidenceCap = config.evidenceCap;
  supervisor::RunTally tally;
  const AttemptAnalysis replayed = replay_attempt(traced->attempts[0], rules, tally);
  ASSERT_TRUE(replayed.cause) << "the replay found no failure; live: " << live.error().text();
  EXPECT_EQ(replayed.cause->code, supervisor::describe_failure(live.error()).code);
  EXPECT_EQ(replayed.cause->sessionText, live.error().text());
  // The same rule, named from the catalogue, and the same words where both see the same facts:
  // a frame that broke a rule, or a wait that ran out with nothing at all (a late frame is told
  // from the trace's own times, which only the replay has).
  EXPECT_EQ(supervisor::rule_row(replayed.cause->brokenRule).name,
            supervisor::rule_row(*end.rule).name);
  EXPECT_EQ(replayed.cause->brokenRule, *end.rule)
      << replayed.cause->explanation << " / live: " << end.explanation;
  EXPECT_EQ(supervisor::rule_row(*end.rule).code, supervisor::describe_failure(live.error()).code)
      << "the catalogue's code for the rule is the report's";
  const bool late_frame =
      end.frame == 0 && replayed.cause->record != 0 && !replayed.cause->frame.empty();
  if (!late_frame && end.frame != 0) {
    EXPECT_EQ(replayed.cause->explanation, end.explanation);
  }
  // The run failed the way the table means (the texts may differ: the real sandbox reports a
  // connector's exit in its own status, where the pass-through launcher hands it on).
  EXPECT_EQ(live.error().kind, c.expected.kind) << live.error().text();
}

// Every row but the two that fail on the host's own writes (a connector that closes its input,
// one that never reads its receipts): the tracer's relay stands between the host and the
// connector there, so those writes fail differently or not at all, and a trace of frames cannot
// show a write that blocked.
std::vector<FailureCase> every_row() {
  std::vector<FailureCase> all;
  using namespace supervisor::testing;
  for (auto part : {handshake_failures(), lifecycle_failures(), ping_failures(), stop_failures(),
                    evidence_failures()}) {
    for (auto& row : part) {
      if (row.name != "ClosesStdinEarly" && row.name != "NeverReadsReceipts") {
        all.push_back(std::move(row));
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(SessionTable, MachineAgreement, ::testing::ValuesIn(every_row()),
                         case_name);

}  // namespace
}  // namespace vorhal::explain
