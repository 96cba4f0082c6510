// The `run` command as a user runs it: report file, standard output, standard error, exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_project.h"

namespace vorhal::cli {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::TempDir;

ProgramResult nevik(std::vector<std::string> args) {
  args.insert(args.begin(), nevik_program());
  return vorhal::testing::run_program(nevik_program(), args);
}

// The extra arguments go after the fixed ones, so a test can add an option such as `--output`
// without repeating the rest.
std::vector<std::string> run_args(const fs::path& project, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"run",
                                   "--project",
                                   project.string(),
                                   "--executable",
                                   test_connector(),
                                   "--sandbox",
                                   pass_through_launcher(),
                                   "--scenario",
                                   "smoke"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The compact form of a pretty file: the same tokens with the whitespace between them removed.
std::string compact(std::string_view pretty) {
  std::string out;
  // Whitespace is dropped only outside strings, which is why the loop tracks whether it is in one:
  // `{ "a": "x y" }` becomes `{"a":"x y"}`.
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        // Copies the character after a backslash unexamined. Otherwise the quote in `\"` would
        // seem to end the string, and the spaces after it would be lost.
        out += pretty[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// Walks the whole value and requires strictly rising keys in every object, so equal neighbours
// fail too. Arrays keep their own order and only their elements are checked.
void expect_sorted(const json::value& v) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) expect_sorted(e);
  } else if (v.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, member] : v.as_object()) {
      // The first key has no predecessor. Comparing it with the empty `previous` would wrongly
      // fail an object whose first key is the empty string.
      if (!first) {
        EXPECT_LT(previous, std::string(key));
      }
      previous = key;
      first = false;
      expect_sorted(member);
    }
  }
}

void write_project(const fs::path& dir, json::object fixture_object) {
  auto project = TestProject::basic();
  // Replaces the basic project's fixtures, so the given one is the only one; run_args selects it
  // by the id `smoke`.
  project.fixtures() = {std::move(fixture_object)};
  project.write(dir);
}

TEST(RunCommand, PassingRunWritesTheDefaultReportAndPrintsItSorted) {
  TempDir tmp;
  TestProject::basic().write(tmp.path());
  const auto r = nevik(run_args(tmp.path()));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(r.out.rfind("{\"compatibility\":{\"acceptedProtocols\":", 0), 0u);
  const json::value printed = json::parse(r.out);
  expect_sorted(printed);

  const fs::path report = tmp.path() / "artifacts" / "connector-nevik-report.json";
  const std::string text = read_file(report);
  // The file keeps the report's own member order, starting with `schema`, and indents by two
  // spaces, whereas standard output is sorted. The two are therefore compared as parsed values.
  EXPECT_EQ(text.rfind("{\n  \"schema\": \"orvane.vorhal-connector-nevik-report\",\n"
                       "  \"schemaVersion\": 1,\n  \"mode\": \"run\",\n  \"status\": \"passed\",",
                       0),
            0u);
  EXPECT_EQ(text.back(), '}');
  // A passing report leaves the member out altogether; it is not written as null.
  EXPECT_EQ(text.find("errorCode"), std::string::npos);
  EXPECT_EQ(json::parse(text), printed);
}

TEST(RunCommand, OutputOptionCreatesMissingParents) {
  TempDir tmp;
  const fs::path project = tmp.path() / "project";
  TestProject::basic().write(project);
  const fs::path report = tmp.path() / "r" / "deep" / "x.json";
  const auto r = nevik(run_args(project, {"--output", report.string()}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(json::parse(read_file(report)), json::parse(r.out));
  // The option replaces the default location, so the `artifacts` directory is not created as well.
  EXPECT_FALSE(fs::exists(project / "artifacts"));
}

TEST(RunCommand, FailedRunPrintsTheReportCutOnStandardErrorAndWritesItWhole) {
  TempDir tmp;
  // An expected source never published: the session stops cleanly and the run does not pass.
  write_project(tmp.path(),
                fixture("smoke", {"a", "b"}, 1, script({publish({source("a")}), observe()})));
  const auto r = nevik(run_args(tmp.path()));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");

  const std::string text = read_file(tmp.path() / "artifacts" / "connector-nevik-report.json");
  const json::value file = json::parse(text);
  EXPECT_EQ(file.at("status"), "failed");
  EXPECT_EQ(file.at("errorCode"), "fixture_mismatch");
  // The code is the last member, and the file is the pretty form without a final line feed.
  EXPECT_TRUE(text.ends_with("\"errorCode\": \"fixture_mismatch\"\n}")) << text;
  // Standard error carries the report in the file's member order, not sorted, so the expected line
  // can be made from the file text by removing whitespace.
  const std::string line = compact(text);
  // Without this the comparison below could hold for a short report that was printed whole, and
  // the cut would go untested.
  ASSERT_GT(line.size(), 160u);
  EXPECT_EQ(r.err, line.substr(0, 160) + "\n");
  EXPECT_EQ(r.err.rfind("{\"schema\":\"orvane.vorhal-connector-nevik-report\",", 0), 0u);
}

TEST(RunCommand, FailedReportMentioningATokenIsRedactedWhole) {
  TempDir tmp;
  // The run fails because source b is never published; the word itself arrives in the source event
  // id. The whole line is replaced, so not even the harmless start of the report is printed.
  write_project(tmp.path(),
                fixture("smoke", {"a", "b"}, 1,
                        script({publish({source("a")}), observe({{"sourceEventId", "Token-7"}})})));
  const auto r = nevik(run_args(tmp.path()));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[redacted]\n");
  // The file keeps the evidence as sent.
  EXPECT_NE(read_file(tmp.path() / "artifacts" / "connector-nevik-report.json").find("Token-7"),
            std::string::npos);
}

TEST(RunCommand, UnwritableReportFailsWithTheWriterText) {
  TempDir tmp;
  TestProject::basic().write(tmp.path());
  // The parent of the requested report is the project's descriptor, a regular file, so no
  // directory can be created there whatever the permissions. The basic project passes when its
  // report can be written, which leaves the writing as the cause of exit status 1.
  const auto r = nevik(run_args(
      tmp.path(), {"--output", (tmp.path() / "orvane.connector.json" / "r.json").string()}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Could not create Connector Nevik output directory\n");
}

TEST(RunCommand, ExampleConnectorPassesInsideTheConnectorSandbox) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "the connector sandbox needs Landlock";
  TempDir tmp;
  const fs::path project = tmp.path() / "weather-station";
  fs::copy(example_project(), project, fs::copy_options::recursive);
  fs::remove_all(project / ".orvane");
  fs::remove_all(project / "artifacts");
  const auto r = nevik({"run", "--project", project.string(), "--executable", example_connector(),
                        "--sandbox", connector_sandbox(), "--scenario", "alerts"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json::value printed = json::parse(r.out);
  EXPECT_EQ(printed.at("status"), "passed");
  EXPECT_EQ(printed.at("scenario"), "alerts");
  const auto& observations = printed.at("evidence").at("observations").as_array();
  ASSERT_EQ(observations.size(), 2u);
  // The fixture yields a reading and then an alert, and the report keeps them in that order.
  EXPECT_EQ(observations[0].at("protocol").at("type"), "acme.weather.reading");
  EXPECT_EQ(observations[1].at("protocol").at("type"), "acme.weather.alert");
  EXPECT_EQ(json::parse(read_file(project / "artifacts" / "connector-nevik-report.json")), printed);
}

}  // namespace
}  // namespace vorhal::cli
