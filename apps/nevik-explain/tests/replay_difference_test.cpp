// A `ready` whose replay drifted: the explanation of either report of the pair names the
// observations that differ and, inside them, the members, with both values.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "built_programs.h"
#include "fixture_project.h"
#include "test_support.h"

namespace vorhal::explain {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::ProgramResult;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;

TEST(ReplayDifferences, NameTheObservationAndTheMemberWithBothValues) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  // The celsius values 20 and 21 are fixed in the script, so they agree in both runs and only the
  // counter can drift.
  auto project = TestProject::basic();
  // The second observation carries a counter that keeps counting from run to run.
  project.fixtures() = json::array{fixture(
      "case", {"station-1"}, 2,
      script({publish({source("station-1")}), observe({{"payload", json::object{{"celsius", 20}}}}),
              observe({{"payload", json::object{{"celsius", 21}}}, {"clockMember", "seq"}})}))};
  project.write(tmp.path() / "project");
  const fs::path release = tmp.path() / "release";
  const ProgramResult ready = run_program(
      nevik_program(),
      {nevik_program(), "ready", "--project", (tmp.path() / "project").string(), "--executable",
       test_connector(), "--sandbox", connector_sandbox(), "--output", release.string()});
  // The drift itself is the expected failure. Both checks are ASSERTs because the loop below reads
  // the two reports this run leaves in the release folder.
  ASSERT_EQ(ready.exit_status, 1);
  ASSERT_NE(ready.err.find("drift=payload"), std::string::npos) << ready.err;

  // Either report must lead to the same pair in the same order: "first" stays the first run even
  // when the replay's report is the one given.
  for (const char* name : {"case-failed-first-report.json", "case-failed-replay-report.json"}) {
    SCOPED_TRACE(name);
    const std::string report = (release / name).string();
    const ProgramResult r = run_program(explainer(), {explainer(), report, "--project",
                                                      (tmp.path() / "project").string(), "--json"});
    ASSERT_EQ(r.err, "");
    // Copied out of the temporary that parse returns, so that the references d, differences and
    // only stay valid to the end of the loop body.
    const json::object e = json::parse(r.out).as_object();
    ASSERT_TRUE(e.at("replayDifferences").is_object()) << r.out;
    const json::object& d = e.at("replayDifferences").as_object();
    EXPECT_EQ(d.at("observationsDiffering").to_number<int>(), 1);
    const auto& differences = d.at("differences").as_array();
    // One observation differs, and in it one member: an entry for celsius or for observation 1
    // would make this larger.
    ASSERT_EQ(differences.size(), 1u) << r.out;
    const json::object& only = differences[0].as_object();
    EXPECT_EQ(only.at("item"), "observation 2 (event-2)");
    EXPECT_EQ(only.at("pointer"), "/payload/seq");
    // The values arrive as text and are compared as numbers, since as text "10" would sort before
    // "9".
    const auto first = std::stoll(std::string(only.at("first").as_string()));
    const auto replay = std::stoll(std::string(only.at("replay").as_string()));
    EXPECT_LT(first, replay);  // the counter went on between the two runs

    // The same report without --json, to check that the readable form tells the same.
    const ProgramResult text = run_program(
        explainer(), {explainer(), report, "--project", (tmp.path() / "project").string()});
    EXPECT_NE(text.out.find("Replay differences (first run, then replay): 1 observation differs"),
              std::string::npos)
        << text.out;
    // The counter's values change from run to run, so the expected line is built from the JSON
    // answer: with 5 and 9 it would end in "/payload/seq: 5 / 9".
    EXPECT_NE(text.out.find("  observation 2 (event-2) /payload/seq: " +
                            std::string(only.at("first").as_string()) + " / " +
                            std::string(only.at("replay").as_string())),
              std::string::npos)
        << text.out;
  }
}

}  // namespace
}  // namespace vorhal::explain
