// The explainer on real runs: each fixture drives the script-driven test connector into one
// failure, the run goes through connector-trace and the real connector-sandbox, and the
// explainer must name the rule that ended it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "built_programs.h"
#include "explain_cases.h"
#include "fixture_project.h"
#include "test_support.h"

namespace vorhal::explain {
namespace {

using namespace vorhal::cli::testing;
using catalogue::Case;
using catalogue::cases;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

fs::path report_of(const fs::path& project) {
  return project / "artifacts" / "connector-nevik-report.json";
}

// The scenario name is fixed, so a fixture passed through here must be named "case". `sandbox`
// selects the launcher: connector-trace, or connector-sandbox on its own.
ProgramResult run_case(const fs::path& project, const std::string& executable,
                       const std::string& sandbox) {
  return run_program(nevik_program(),
                     {nevik_program(), "run", "--project", project.string(), "--executable",
                      executable, "--sandbox", sandbox, "--scenario", "case"});
}

// Taken by value because the program's own name has to go in front as the first argument.
ProgramResult explain(std::vector<std::string> args) {
  args.insert(args.begin(), explainer());
  return run_program(explainer(), args);
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A wrong status or
// stray error output is therefore recorded, and the output is parsed all the same; output that is
// not JSON makes the parse throw, which also fails the test.
json::object explain_json(const fs::path& report, int expected_status) {
  const ProgramResult r = explain({report.string(), "--json"});
  EXPECT_EQ(r.exit_status, expected_status) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  return json::parse(r.out).as_object();
}

// A value of another type becomes an empty string, so a null member shows up as a failed
// comparison rather than an exception.
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

class ExplainRun : public ::testing::TestWithParam<Case> {};

// Runs one catalogue case from project to explanation. An empty `code` marks the passing case,
// which ends early after checking that no cause is given.
TEST_P(ExplainRun, NamesTheRuleThatEndedTheRun) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  const Case& c = GetParam();
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = json::array{c.fixture()};
  std::string executable = test_connector();
  // Has to come between the default executable and the write: a setup may replace the executable,
  // and its changes to the project must reach the disk.
  if (c.setup) c.setup(project, tmp.path(), executable);
  project.write(tmp.path());

  const ProgramResult run = run_case(tmp.path(), executable, connector_trace());
  // Stops here on a mismatch, since everything below reads the report this run should have left.
  ASSERT_EQ(run.exit_status, c.code.empty() ? 0 : 1) << run.err;
  const json::object report = json::parse(read_file(report_of(tmp.path()))).as_object();
  const json::object e = explain_json(report_of(tmp.path()), c.code.empty() ? 0 : 1);
  if (c.code.empty()) {
    EXPECT_EQ(text(e.at("status")), "passed");
    EXPECT_TRUE(e.at("cause").is_null());
    return;
  }
  // The report's own code comes first, so a fixture that failed in some other way is told apart
  // from an explainer that named the wrong rule.
  ASSERT_EQ(text(report.at("errorCode")), c.code);
  EXPECT_EQ(text(e.at("errorCode")), c.code);
  ASSERT_TRUE(e.at("cause").is_object()) << json::serialize(e);
  const json::object& cause = e.at("cause").as_object();
  EXPECT_EQ(text(cause.at("rule")), c.rule) << json::serialize(cause);
  EXPECT_EQ(text(cause.at("code")), c.code);
  EXPECT_NE(text(cause.at("explanation")).find(c.says), std::string::npos)
      << json::serialize(cause);
  // The human form says the same.
  const ProgramResult human = explain({report_of(tmp.path()).string()});
  EXPECT_EQ(human.exit_status, 1);
  EXPECT_NE(human.out.find("Rule: " + c.rule), std::string::npos) << human.out;
}

// The case name becomes part of the test's name, so it must be unique and made only of characters
// gtest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Catalogue, ExplainRun, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Failures that end a run before any launcher starts leave only the report; the explainer
// names the launch check from the code. These codes cannot be provoked through `run` here (the
// target is always this host's, and the executable does not change between reading and launch),
// so the report of a real run is changed into each.
TEST(Explain, LaunchChecksFromTheReportAlone) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = json::array{passing_fixture("case")};
  project.write(tmp.path());
  // A passing run is needed first, as its report is the template for the altered ones.
  ASSERT_EQ(run_case(tmp.path(), test_connector(), connector_trace()).exit_status, 0);
  const json::object passed = json::parse(read_file(report_of(tmp.path()))).as_object();
  struct ReportOnly {
    std::string code;
    std::string message;
  };
  const std::vector<ReportOnly> codes = {
      {"executable_unavailable", "Connector executable is unavailable."},
      {"digest_mismatch", "connector executable does not match reviewed bytes"},
      {"target_mismatch", "connector executable targets macos, not linux"},
      {"unsupported_grant",
       "Connector requested local authority outside Connector Nevik's supported exact grant "
       "profiles."},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.code);
    // Each code starts from a fresh copy, so no change carries over to the next.
    json::object report = passed;
    report["status"] = "failed";
    // Events and evidence are emptied to match a run that ended before its connector started; the
    // passing run's entries would contradict the failure.
    report["events"] = json::array{};
    report["evidence"] = json::object{
        {"sources", json::array{}}, {"observations", json::array{}}, {"receipts", json::array{}}};
    report["diagnostics"] = json::array{json::value(c.message)};
    report["errorCode"] = c.code;
    // Named after the code, so the real report next to it is not overwritten.
    const fs::path path = tmp.path() / "artifacts" / (c.code + ".json");
    write_file(path, json::serialize(report));
    const json::object e = explain_json(path, 1);
    ASSERT_TRUE(e.at("cause").is_object());
    EXPECT_EQ(text(e.at("cause").at("rule")), "launch checks");
    EXPECT_EQ(text(e.at("cause").at("code")), c.code);
    // The diagnostic is expected to be quoted within the explanation, not merely classified by its
    // code.
    EXPECT_NE(text(e.at("cause").at("explanation")).find(c.message), std::string::npos);
  }
}

// Covers a run that passes while one of its payloads breaks the declared schema.
TEST(Explain, PayloadSchemaFindingsNameEventPointerAndKeyword) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // additionalProperties is false so that an undeclared member counts as a violation in its own
  // right.
  project.files["schemas/reading.json"] =
      R"({"type": "object", "properties": {"celsius": {"type": "number"}},
          "additionalProperties": false})";
  // The first payload fits the schema. The second breaks it twice: "warm" is not a number, and
  // `unit` is not declared.
  project.fixtures() = json::array{
      fixture("case", {"station-1"}, 2,
              script({publish({source("station-1")}),
                      observe({{"payload", json::object{{"celsius", 21.5}}}}),
                      observe({{"payload", json::object{{"celsius", "warm"}, {"unit", "C"}}}})}))};
  project.write(tmp.path());
  // The run passes: nothing in the harness looks at payloads.
  ASSERT_EQ(run_case(tmp.path(), test_connector(), connector_trace()).exit_status, 0);
  // Status 1 together with "passed" below: payload findings alone are enough for the explainer to
  // exit with 1.
  const json::object e = explain_json(report_of(tmp.path()), 1);
  EXPECT_EQ(text(e.at("status")), "passed");
  std::vector<std::string> found;
  for (const auto& f : e.at("payloadFindings").as_array()) {
    found.push_back(text(f.at("sourceEventId")) + " " + text(f.at("pointer")) + " " +
                    text(f.at("keyword")));
  }
  // Comparing the entire list also shows that event-1 gave no finding, and it fixes the order of
  // the two for event-2.
  EXPECT_EQ(found, (std::vector<std::string>{"event-2 /celsius type",
                                             "event-2 /unit additionalProperties"}));
}

// A run through connector-trace judges exactly as through connector-sandbox: the same report,
// byte for byte apart from the connector's time stamps.
TEST(ConnectorTrace, SameReportAsTheSandboxAlone) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  // The first group keeps the member's name while its value is blanked, so a stamp that is missing
  // altogether still shows as a difference. The pattern expects exactly one space after the colon.
  const std::regex stamps(R"re("(occurredAt|observedAt)": "[^"]*")re");
  for (const auto& c : cases()) {
    // One pass and one each of protocol_failed, process_failed and fixture_mismatch. None of the
    // four has a `setup`, and the loop below does not call one; a case that needs it cannot simply
    // be added here.
    if (c.name != "Passing" && c.name != "HelloWithProtocolVersion2" &&
        c.name != "SegmentationFault" && c.name != "FixtureMismatch") {
      continue;
    }
    SCOPED_TRACE(c.name);
    std::string reports[2];
    int statuses[2];
    const std::string sandboxes[2] = {connector_sandbox(), connector_trace()};
    for (int i = 0; i < 2; ++i) {
      // A new folder for each launcher, so that a trace left by one run cannot be mistaken for the
      // other's in the check below.
      TempDir tmp;
      auto project = TestProject::basic();
      project.fixtures() = json::array{c.fixture()};
      project.write(tmp.path());
      statuses[i] = run_case(tmp.path(), test_connector(), sandboxes[i]).exit_status;
      reports[i] = std::regex_replace(read_file(report_of(tmp.path())), stamps, "\"$1\": \"\"");
      // Shows that the second run really went through the tracer and the first did not; otherwise
      // the comparison could pass on two runs of the same kind.
      EXPECT_EQ(fs::exists(tmp.path() / ".orvane" / "nevik-trace"), i == 1);
    }
    EXPECT_EQ(statuses[0], statuses[1]);
    EXPECT_EQ(reports[0], reports[1]);
  }
}

// Input the explainer cannot use: a clear sentence, exit status 2, nothing on standard output
// and nothing written anywhere.
TEST(Explain, BadInputIsRefusedWithStatusTwo) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  // Two projects with the same content in different places. The trace of b is offered with the
  // report of a, so that only where they belong tells them apart.
  TempDir a, b;
  for (const fs::path& dir : {a.path(), b.path()}) {
    auto project = TestProject::basic();
    project.fixtures() = json::array{passing_fixture("case")};
    project.write(dir);
    ASSERT_EQ(run_case(dir, test_connector(), connector_trace()).exit_status, 0);
  }
  const std::string report = read_file(report_of(a.path()));
  // The first half of a JSON object lacks its closing brace, so it cannot parse.
  write_file(a.path() / "truncated.json", report.substr(0, report.size() / 2));
  // Takes the first entry of the trace folder, which the run just above must have created:
  // dereferencing the iterator of an empty folder is not allowed.
  const std::string key_folder =
      fs::path(*fs::directory_iterator(b.path() / ".orvane" / "nevik-trace")).string();

  struct Bad {
    std::string name;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Bad> bad = {
      {"no such report",
       {(a.path() / "missing.json").string()},
       "cannot read the report " + (a.path() / "missing.json").string() +
           ": No such file or directory (os error 2)"},
      {"truncated report", {(a.path() / "truncated.json").string()}, "is not a Nevik report: "},
      {"trace of another project",
       {report_of(a.path()).string(), "--project", a.path().string(), "--trace", key_folder},
       "belongs to the project at " + b.path().string()},
      {"project of another report",
       {report_of(a.path()).string(), "--project", (a.path() / "nowhere").string()},
       "cannot load the project"},
      {"no report", {"--json"}, "no report given"},
  };
  // Lists each path with its size, sorted because directory order is unspecified. Added, removed
  // and resized files show up; a rewrite of equal length would not.
  auto snapshot = [&] {
    std::vector<std::string> files;
    for (const fs::path& dir : {a.path(), b.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files.push_back(entry.path().string() + " " +
                        std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  // Taken after truncated.json is written, so the test's own files are part of the baseline.
  const auto before = snapshot();
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const ProgramResult r = explain(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("nevik-explain: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Compared once after all the bad inputs, so a difference does not say which of them wrote
  // something.
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace vorhal::explain
