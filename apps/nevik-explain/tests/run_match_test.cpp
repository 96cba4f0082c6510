// Which traced run wrote a report, when the trace lacks a session the report holds. The host
// records host.initialize as it writes it; a launch that ends at once can end before the tracer
// has read that frame. Only the run's own last attempt may lack it, with all else in agreement;
// any other trace short of a session is another run's, or cannot be told from one.
//
// One real run makes three attempts that each fail at once (the sandbox will not run a script's
// interpreter); each case changes a copy of its trace, or what the explainer knows of the report,
// into one way a trace can fall short.
#include "run_match.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "built_programs.h"
#include "common/trace_format.h"
#include "fixture_project.h"
#include "run/nevik_report_reader.h"
#include "run/state_directory.h"
#include "test_support.h"
#include "trace_reader.h"

namespace vorhal::explain {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::read_file;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// The records of one segment file, and the file written back from them.
std::vector<TraceRecord> read_records(const fs::path& file) {
  std::vector<TraceRecord> records;
  EXPECT_TRUE(parse_trace_segment(read_file(file), records)) << file;
  return records;
}

void write_records(const fs::path& file, const std::vector<TraceRecord>& records) {
  std::string bytes;
  for (const auto& r : records) {
    bytes += r.tag + " " + std::to_string(r.sequence) + " " + std::to_string(r.time_ns) + " " +
             std::to_string(r.payload.size()) + " " + std::to_string(r.extra) + "\n" + r.payload +
             "\n";
  }
  write_file(file, bytes);
}

fs::path segment_of(const fs::path& run, unsigned attempt) {
  return run / trace::segment_file_name(attempt, 1);
}

// Keeps an attempt's records up to (without) the first that `stop` picks, and of those the
// ones `keep` picks.
void rewrite_attempt(const fs::path& run, unsigned attempt,
                     const std::function<bool(const TraceRecord&)>& keep,
                     const std::function<bool(const TraceRecord&)>& stop = nullptr) {
  std::vector<TraceRecord> kept;
  for (const auto& r : read_records(segment_of(run, attempt))) {
    if (stop && stop(r)) break;
    if (r.tag == trace::kBegin || keep(r)) kept.push_back(r);
  }
  write_records(segment_of(run, attempt), kept);
}

bool not_from_host(const TraceRecord& r) {
  return r.tag != trace::kHostFrame;
}

// The tracer read no byte of the host's, as when the launcher ended first.
void drop_first_frame(const fs::path& run, unsigned attempt) {
  rewrite_attempt(run, attempt, not_from_host);
}

struct MatchCase {
  std::string name;
  std::function<void(const fs::path& run)> change_trace;
  // Changes to what the explainer knows of the report and its run.
  std::function<void(run::NevikReport&, ReportOrigin&, const TraceSet&)> change_origin;
  bool matches;
  std::string says;  // in the note when it matches, in the mismatch when it does not
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<MatchCase> match_cases() {
  return {
      {"AsRecorded", nullptr, nullptr, true, ""},
      {"LastAttemptWithoutTheHostsFirstFrame",
       [](const fs::path& run) { drop_first_frame(run, 3); }, nullptr, true,
       "attempt 3: the report holds its host.initialize, the trace does not: the launcher ended "
       "before the tracer had read the host's first frame"},
      {"LastAttemptStoppedBeforeTheHostsFirstFrame",
       [](const fs::path& run) {
         // The tracer was killed before it read anything: nothing after the begin record.
         rewrite_attempt(run, 3, [](const TraceRecord&) { return false; });
       },
       nullptr, true,
       "attempt 3: the report holds its host.initialize, the trace does not: the host "
       "stopped the launch before the tracer had read the host's first frame"},
      {"EarlierAttemptWithoutTheHostsFirstFrame",
       [](const fs::path& run) { drop_first_frame(run, 1); }, nullptr, false,
       "it started 2 sessions, the report 3"},
      {"LastAttemptMissing", [](const fs::path& run) { fs::remove(segment_of(run, 3)); }, nullptr,
       false, "it started 2 sessions, the report 3"},
      {"LastAttemptWithAnotherFirstFrame",
       [](const fs::path& run) {
         auto records = read_records(segment_of(run, 3));
         for (auto& r : records) {
           if (r.tag == trace::kHostFrame) r.payload = R"({"type":"host.stop"})";
         }
         write_records(segment_of(run, 3), records);
       },
       nullptr, false, "it started 2 sessions, the report 3"},
      {"LastAttemptOnlyClosedByTheHost",
       [](const fs::path& run) {
         auto records = read_records(segment_of(run, 3));
         for (auto& r : records) {
           if (r.tag == trace::kHostFrame)
             r = TraceRecord{std::string(trace::kEof), r.sequence, r.time_ns, 0, "host"};
         }
         write_records(segment_of(run, 3), records);
       },
       nullptr, false, "it started 2 sessions, the report 3"},
      {"ReportGoesOnAfterTheLastInitialize", [](const fs::path& run) { drop_first_frame(run, 3); },
       [](run::NevikReport& report, ReportOrigin&, const TraceSet&) {
         report.events.push_back("connector.hello", std::nullopt);
       },
       false, "it started 2 sessions, the report 3"},
      {"AnotherHarnessProcess", [](const fs::path& run) { drop_first_frame(run, 3); },
       [](run::NevikReport&, ReportOrigin& origin, const TraceSet& set) {
         origin.harness_pid = static_cast<long>(set.run->harness.pid.value_or(0) + 1);
       },
       false, "it started 2 sessions, the report 3"},
      {"TwoAttemptsWithoutTheHostsFirstFrame",
       [](const fs::path& run) {
         drop_first_frame(run, 3);
         drop_first_frame(run, 2);
       },
       nullptr, false, "it started 1 sessions, the report 3"},
  };
}

class RunMatchAfterAQuickEnd : public ::testing::TestWithParam<MatchCase> {
 protected:
  // One real run for all cases: a fixture whose three launches each fail at once.
  static void SetUpTestSuite() {
    if (!kernel_has_landlock()) return;
    project_ = new TempDir();
    auto project = TestProject::basic();
    project.fixtures() = boost::json::array{passing_fixture("case")};
    const fs::path script = project_->path() / "connector.sh";
    write_file(script, "#!/bin/sh\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    project.write(project_->path());
    const auto r =
        run_program(nevik_program(),
                    {nevik_program(), "run", "--project", project_->path().string(), "--executable",
                     script.string(), "--sandbox", connector_trace(), "--scenario", "case"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
  }
  static void TearDownTestSuite() {
    delete project_;
    project_ = nullptr;
  }
  static TempDir* project_;
};

TempDir* RunMatchAfterAQuickEnd::project_ = nullptr;

TEST_P(RunMatchAfterAQuickEnd, AcceptsAnUnreadFirstFrameOnlyInTheLastAttempt) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  const MatchCase& c = GetParam();
  const fs::path dir = project_->path();
  const fs::path report_path = dir / "artifacts" / "connector-nevik-report.json";
  auto report = run::read_nevik_report(read_file(report_path));
  ASSERT_TRUE(report) << report.error();
  const std::string key = run::state_key(report->mode, report->scenario);
  const auto runs = list_trace_runs((dir / ".orvane" / "nevik-trace" / key).string());
  ASSERT_EQ(runs.size(), 1u);
  // Each case works on its own copy of the run's folder.
  TempDir scratch;
  const fs::path copy = scratch.path() / fs::path(runs.front()).filename();
  fs::copy(runs.front(), copy);
  {
    const auto original = read_trace_folder(copy.string());
    ASSERT_TRUE(original) << original.error();
    ASSERT_EQ(original->attempts.size(), 3u);
    for (const auto& attempt : original->attempts) {
      ASSERT_FALSE(attempt_session_id(attempt).empty()) << "attempt " << attempt.number;
    }
  }
  if (c.change_trace) c.change_trace(copy);
  const auto changed = read_trace_folder(copy.string());
  ASSERT_TRUE(changed) << changed.error();
  ReportOrigin origin{report_path.string(), &*report, fs::weakly_canonical(dir).string(), key,
                      std::nullopt};
  if (c.change_origin) c.change_origin(*report, origin, *changed);

  const RunChoice choice = choose_run({copy.string()}, origin);
  EXPECT_EQ(choice.trace.has_value(), c.matches) << choice.notice;
  if (c.matches) {
    EXPECT_EQ(choice.notice, "");
    if (c.says.empty()) {
      EXPECT_TRUE(choice.notes.empty()) << choice.notes.front();
    } else {
      ASSERT_EQ(choice.notes.size(), 1u);
      EXPECT_NE(choice.notes.front().find(c.says), std::string::npos) << choice.notes.front();
    }
  } else {
    EXPECT_TRUE(choice.notes.empty());
    EXPECT_NE(choice.notice.find(c.says), std::string::npos) << choice.notice;
  }
}

INSTANTIATE_TEST_SUITE_P(Traces, RunMatchAfterAQuickEnd, ::testing::ValuesIn(match_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorhal::explain
