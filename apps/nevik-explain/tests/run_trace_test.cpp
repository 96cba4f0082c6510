// Traces per run: every traced run keeps its own folder, and a report is explained with the
// trace of the run that wrote it or, when that one is gone, from the report alone; never with
// the trace of another run of the same fixture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "built_programs.h"
#include "common/launcher_contract.h"
#include "fixture_project.h"
#include "test_support.h"
#include "tracer.h"

namespace vorhal::explain {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

json::object step(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

ProgramResult run_to(const fs::path& project, const fs::path& report, const std::string& sandbox) {
  return run_program(nevik_program(), {nevik_program(), "run", "--project", project.string(),
                                       "--executable", test_connector(), "--sandbox", sandbox,
                                       "--scenario", "case", "--output", report.string()});
}

void write_project(const fs::path& dir, json::object fixture_value) {
  auto project = TestProject::basic();
  project.fixtures() = json::array{std::move(fixture_value)};
  project.write(dir);
}

json::object explain_json(const fs::path& report) {
  const ProgramResult r = run_program(explainer(), {explainer(), report.string(), "--json"});
  EXPECT_EQ(r.err, "");
  return json::parse(r.out).as_object();
}

std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

std::string rule_of(const json::object& e) {
  return e.at("cause").is_object() ? text(e.at("cause").at("rule")) : std::string();
}

std::vector<fs::path> run_folders(const fs::path& project) {
  std::vector<fs::path> runs;
  const fs::path traces = project / ".orvane" / "nevik-trace";
  for (const auto& key : fs::directory_iterator(traces)) {
    for (const auto& run : fs::directory_iterator(key)) runs.push_back(run.path());
  }
  std::sort(runs.begin(), runs.end());
  return runs;
}

json::object not_json() {
  return fixture("case", {"station-1"}, 1,
                 script({step({{"op", "raw"}, {"text", "Starting up..."}})}));
}
json::object source_outside() {
  return fixture("case", {"station-1"}, 1, script({publish({source("station-9")}), observe()}));
}
json::object hello_version_two() {
  return fixture("case", {"station-1"}, 1,
                 json::array{step({{"op", "hello"}, {"protocolVersion", 2}}),
                             step({{"op", "readUntil"}, {"type", "host.stop"}})});
}

TEST(RunTraces, EachReportIsExplainedWithItsOwnRunsTrace) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  const fs::path first = tmp.path() / "artifacts" / "first.json";
  const fs::path second = tmp.path() / "artifacts" / "second.json";
  write_project(tmp.path(), not_json());
  ASSERT_EQ(run_to(tmp.path(), first, connector_trace()).exit_status, 1);
  write_project(tmp.path(), source_outside());
  ASSERT_EQ(run_to(tmp.path(), second, connector_trace()).exit_status, 1);

  // One folder per run, named so that the newest sorts last, each saying which run it holds.
  const auto runs = run_folders(tmp.path());
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_TRUE(run.filename().string().starts_with("run-"));
  const json::object described = json::parse(read_file(runs[1] / "run.json")).as_object();
  EXPECT_EQ(text(described.at("mode")), "run");
  EXPECT_EQ(fs::weakly_canonical(text(described.at("reportPath"))), fs::weakly_canonical(second));
  EXPECT_NE(read_file(runs[1] / "sessions").find(" sidecar_session_"), std::string::npos);

  json::object e = explain_json(first);
  EXPECT_EQ(rule_of(e), "strict frame decoding") << json::serialize(e);
  EXPECT_EQ(fs::path(text(e.at("traceFolder"))), runs[0]);
  EXPECT_TRUE(e.at("traceNotice").is_null());
  EXPECT_EQ(text(e.at("attempts").at(0).at("sessionId")).rfind("sidecar_session_", 0), 0u);
  e = explain_json(second);
  EXPECT_EQ(rule_of(e), "fixture sources") << json::serialize(e);
  EXPECT_EQ(fs::path(text(e.at("traceFolder"))), runs[1]);

  // A later run without the tracer writes over the second report: neither traced run wrote
  // what is there now.
  write_project(tmp.path(), hello_version_two());
  ASSERT_EQ(run_to(tmp.path(), second, connector_sandbox()).exit_status, 1);
  e = explain_json(second);
  EXPECT_TRUE(e.at("traceFolder").is_null()) << json::serialize(e);
  EXPECT_TRUE(e.at("attempts").as_array().empty());
  EXPECT_NE(text(e.at("traceNotice")).find("explained from the report alone"), std::string::npos);
  EXPECT_NE(rule_of(e), "fixture sources");
  // The first report is still the first run's, and so is its trace.
  EXPECT_EQ(rule_of(explain_json(first)), "strict frame decoding");

  // Its trace gone, the first report is explained from the report, with one line saying so.
  fs::remove_all(runs[0]);
  const ProgramResult human = run_program(explainer(), {explainer(), first.string()});
  EXPECT_EQ(human.exit_status, 1);
  EXPECT_NE(human.out.find("\nTrace: no trace of this run among the 1 traced runs of this fixture"),
            std::string::npos)
      << human.out;
  EXPECT_EQ(human.out.find("Rule: strict frame decoding"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("fixture sources"), std::string::npos) << human.out;
}

TEST(RunTraces, AFixtureKeepsItsLatestFiveRuns) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  write_project(tmp.path(), passing_fixture("case"));
  std::vector<fs::path> seen;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(run_to(tmp.path(), tmp.path() / "r.json", connector_trace()).exit_status, 0);
    const auto runs = run_folders(tmp.path());
    seen.push_back(runs.back());
  }
  const auto kept = run_folders(tmp.path());
  EXPECT_EQ(kept, std::vector<fs::path>(seen.end() - 5, seen.end()));
  // The newest is the last run's.
  const json::object e = explain_json(tmp.path() / "r.json");
  EXPECT_EQ(fs::path(text(e.at("traceFolder"))), seen.back());
}

TEST(RunTraces, AnEarlierCrashIsNamedAsTheLikelyRoot) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  // Attempt 1 aborts once ready; the restarts then answer with the wrong protocol version.
  const json::array steps{
      step({{"op", "bumpCounter"}, {"file", "attempts"}}),
      step({{"op", "ifCounter"},
            {"file", "attempts"},
            {"equals", 1},
            {"then",
             json::array{step({{"op", "hello"}}), step({{"op", "read"}, {"expect", "host.start"}}),
                         step({{"op", "status"}, {"status", "ready"}}),
                         step({{"op", "signal"}, {"signal", 6}})}},
            {"else", json::array{step({{"op", "hello"}, {"protocolVersion", 2}}),
                                 step({{"op", "readUntil"}, {"type", "host.stop"}})}}}),
  };
  auto project = TestProject::basic();
  project.fixtures() = json::array{fixture("case", {"station-1"}, 1, steps)};
  // The counter lives in the installation directory, which the sandbox lets it write with this.
  project.descriptor["requestedResources"] =
      json::array{json::object{{"kind", "storage.installation"},
                               {"resource", "installation"},
                               {"access", {"read", "write"}}}};
  project.write(tmp.path());
  const fs::path report = tmp.path() / "r.json";
  ASSERT_EQ(run_to(tmp.path(), report, connector_trace()).exit_status, 1);
  const json::object e = explain_json(report);
  EXPECT_EQ(text(e.at("errorCode")), "protocol_failed");
  EXPECT_EQ(rule_of(e), "identity handshake");
  const auto& attempts = e.at("attempts").as_array();
  ASSERT_EQ(attempts.size(), 3u) << json::serialize(e);
  EXPECT_EQ(text(attempts[0].at("failureKind")), "crash signal");
  EXPECT_EQ(text(attempts[1].at("failureKind")), "protocol rule");
  EXPECT_EQ(text(attempts[2].at("failureKind")), "protocol rule");
  ASSERT_TRUE(e.at("rootCause").is_object()) << json::serialize(e);
  EXPECT_EQ(e.at("rootCause").at("attempt").to_number<int>(), 1);

  const ProgramResult human = run_program(explainer(), {explainer(), report.string()});
  EXPECT_NE(human.out.find("attempt 1: crashed with signal 6 (SIGABRT)"), std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("attempt 3: broke the rule \"identity handshake\""), std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("Likely root: attempt 1 crashed with signal 6 (SIGABRT)"),
            std::string::npos)
      << human.out;
}

// A harness that ignores SIGCHLD hands that on to the launcher it starts; the tracer must still
// learn how the launcher ended and never report an unknown end as success.
TEST(ConnectorTrace, LearnsTheLaunchersEndWhenChildSignalsAreIgnored) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  json::array steps = script({publish({source("station-1")}), observe()});
  steps.back() = step({{"op", "exit"}, {"code", 1}});  // "stopped", then exit status 1
  write_project(tmp.path(), fixture("case", {"station-1"}, 1, steps));
  const fs::path wrapper = tmp.path() / "ignoring-launcher";
  write_file(wrapper, "#!/bin/sh\ntrap '' CHLD\nexec '" + connector_trace() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  for (const std::string& sandbox : {connector_sandbox(), wrapper.string()}) {
    SCOPED_TRACE(sandbox);
    const fs::path report = tmp.path() / "r.json";
    ASSERT_EQ(run_to(tmp.path(), report, sandbox).exit_status, 1);
    const json::object r = json::parse(read_file(report)).as_object();
    EXPECT_EQ(text(r.at("errorCode")), "process_failed");
  }
}

// A relay whose poll fails for good (here: more descriptors polled than the open-file limit now
// allows) cannot go on. The tracer must not spin, and must not end as if the launcher had: it
// stops the launcher and ends as a failed launch, with the reason in the trace.
TEST(ConnectorTrace, APollThatKeepsFailingEndsTheLaunchAsAFailure) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  const fs::path state = tmp.path() / ".orvane" / "nevik-state" / "key";
  fs::create_directories(state);
  int to_tracer[2], from_tracer[2];
  ASSERT_EQ(::pipe2(to_tracer, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_tracer, O_CLOEXEC), 0);
  const std::string program = connector_trace();
  const std::string workdir = state.string();
  const std::string connector = test_connector();
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    ::dup2(to_tracer[0], 0);
    ::dup2(from_tracer[1], 1);
    const char* argv[] = {program.c_str(), "--workdir", workdir.c_str(),   "--memory-mib",
                          "256",           "--",        connector.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(to_tracer[0]);
  ::close(from_tracer[1]);

  // Half a frame: once the tracer has recorded it as unfinished, it is in its relay loop.
  ASSERT_EQ(::write(to_tracer[1], "{", 1), 1);
  const fs::path traces = tmp.path() / ".orvane" / "nevik-trace" / "key";
  const auto segment_text = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(traces, ec)) {
      if (entry.path().extension() == ".trace") all += read_file(entry.path());
    }
    return all;
  };
  for (int i = 0; i < 3000 && segment_text().find("host-open") == std::string::npos; ++i) {
    ::usleep(10000);
  }
  ASSERT_NE(segment_text().find("host-open"), std::string::npos) << segment_text();
  rlimit limit{};
  ASSERT_EQ(::prlimit(tracer, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 1;
  ASSERT_EQ(::prlimit(tracer, RLIMIT_NOFILE, &limit, nullptr), 0);
  // More bytes wake the tracer; its next poll fails.
  ASSERT_EQ(::write(to_tracer[1], "\"", 1), 1);

  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 6000 && waited == 0; ++i) {
    waited = ::waitpid(tracer, &status, WNOHANG);
    if (waited == 0) ::usleep(10000);
  }
  if (waited == 0) {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, &status, 0);
    FAIL() << "the tracer did not end after its poll failed";
  }
  ::close(to_tracer[1]);
  ::close(from_tracer[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), launcher::kFailureExitStatus);

  // A note says why, and the recorded end is of no kind the launcher said.
  const std::string recorded = segment_text();
  EXPECT_TRUE(std::regex_search(recorded, std::regex("\nnote [0-9]+ [0-9]+ [0-9]+ 0\n"
                                                     "the relay stopped: poll failed: ")))
      << recorded;
  EXPECT_TRUE(std::regex_search(recorded, std::regex("\nverdict [0-9]+ [0-9]+ 7 0\nunknown\n")))
      << recorded;
}

TEST(ConnectorTrace, AnEndThatCannotBeLearnedIsAnError) {
  // Not a child of this process: there is no status to wait for.
  std::string error;
  const auto status = trace::wait_for_launcher(::getppid(), error);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(error.find("waitid: "), std::string::npos);
}

}  // namespace
}  // namespace vorhal::explain
