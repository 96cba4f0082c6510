// The kind of a launch's end travels as a record of its own: the tracer records it from the
// launcher's wait status and failure line, and the explainer names a crash or the memory limit
// from that record, not from the launcher's words.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "built_programs.h"
#include "common/launcher_contract.h"
#include "common/trace_format.h"
#include "explain_cases.h"
#include "fixture_project.h"
#include "test_support.h"
#include "trace_reader.h"

namespace vorhal::explain {
namespace {

namespace bjson = boost::json;
namespace fs = std::filesystem;
using cli::testing::kernel_has_landlock;
using cli::testing::nevik_program;
using cli::testing::test_connector;
using cli::testing::TestProject;
using launcher::VerdictKind;
using vorhal::testing::built_program;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

std::string text(const bjson::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

const catalogue::Case& case_named(std::string_view name) {
  for (const auto& c : catalogue::cases()) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no such case");
}

std::vector<fs::path> segment_files(const fs::path& project) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(project / ".orvane" / "nevik-trace")) {
    unsigned attempt = 0, segment = 0;
    if (trace::parse_segment_file_name(entry.path().filename().string(), attempt, segment)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Rewrites every segment with the launcher's failure line taken out of the exit records and out
// of standard error, so that only the recorded kind can tell how the launch ended.
void forget_launcher_words(const fs::path& project) {
  for (const fs::path& file : segment_files(project)) {
    std::vector<TraceRecord> records;
    ASSERT_TRUE(parse_trace_segment(read_file(file), records)) << file;
    std::string bytes;
    for (TraceRecord& r : records) {
      if (r.tag == trace::kExit || r.tag == trace::kStderr || r.tag == trace::kStderrTail) {
        r.payload.clear();
      }
      bytes += r.tag + " " + std::to_string(r.sequence) + " " + std::to_string(r.time_ns) + " " +
               std::to_string(r.payload.size()) + " " + std::to_string(r.extra) + "\n" + r.payload +
               "\n";
    }
    write_file(file, bytes);
  }
}

struct Expected {
  const char* name;
  VerdictKind kind;
  std::uint64_t detail;
  const char* failure_kind;
  const char* ended;
  const char* hint;
};

void PrintTo(const Expected& x, std::ostream* os) {
  *os << x.name;
}

class LauncherVerdict : public ::testing::TestWithParam<Expected> {};

TEST_P(LauncherVerdict, IsRecordedAndExplainedWithoutTheLaunchersWords) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  const Expected& x = GetParam();
  const catalogue::Case& c = case_named(x.name);
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = bjson::array{c.fixture()};
  project.write(tmp.path());
  const fs::path report = tmp.path() / "artifacts" / "connector-nevik-report.json";
  const ProgramResult run = run_program(
      nevik_program(), {nevik_program(), "run", "--project", tmp.path().string(), "--executable",
                        test_connector(), "--sandbox", connector_trace(), "--scenario", "case"});
  ASSERT_EQ(run.exit_status, 1) << run.err;

  // The trace holds the kind, with its detail, for the attempt that failed.
  const auto segments = segment_files(tmp.path());
  ASSERT_FALSE(segments.empty());
  const std::string run_folder = segments.front().parent_path().string();
  const auto set = read_trace_folder(run_folder);
  ASSERT_TRUE(set) << set.error();
  ASSERT_FALSE(set->attempts.empty());
  const TraceAttempt& first = set->attempts.front();
  ASSERT_TRUE(first.verdict.has_value());
  EXPECT_EQ(first.verdict->kind, x.kind) << launcher::verdict_kind_name(first.verdict->kind);
  // A crash's detail is the connector's wait status: the signal, and 0x80 if it dumped core
  // (which depends on the machine's core limit).
  EXPECT_EQ(
      x.kind == VerdictKind::kCrashSignal ? first.verdict->detail & 0x7f : first.verdict->detail,
      x.detail);

  const auto explained = [&] {
    const ProgramResult r = run_program(explainer(), {explainer(), report.string(), "--json"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    return bjson::parse(r.out).as_object();
  };
  const auto check = [&](const bjson::object& e) {
    const auto& attempt = e.at("attempts").as_array().at(0).as_object();
    EXPECT_EQ(text(attempt.at("failureKind")), x.failure_kind) << bjson::serialize(attempt);
    EXPECT_TRUE(text(attempt.at("ended")).starts_with(x.ended)) << bjson::serialize(attempt);
    EXPECT_NE(text(e.at("cause").at("explanation")).find(x.hint), std::string::npos)
        << bjson::serialize(e.at("cause"));
  };
  check(explained());
  // Without the launcher's words the explainer says the same: it reads the kind.
  forget_launcher_words(tmp.path());
  const auto again = read_trace_folder(run_folder);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->attempts.front().verdict.has_value());
  for (const auto& r : again->attempts.front().records) {
    if (r.tag == trace::kExit) {
      EXPECT_EQ(r.payload, "");
    }
  }
  check(explained());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LauncherVerdict,
    ::testing::Values(Expected{"MemoryLimit", VerdictKind::kMemoryLimit, 128, "memory limit",
                               "stopped at the memory limit (exceeded its 128 MiB memory limit)",
                               "the connector used more memory than its limit and was stopped"},
                      Expected{"SegmentationFault", VerdictKind::kCrashSignal, 11, "crash signal",
                               "crashed with signal 11 (SIGSEGV)", "the connector crashed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorhal::explain
