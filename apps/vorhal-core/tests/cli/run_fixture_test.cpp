// One fixture run end to end: the test connector through the pass-through launcher, judged
// against the fixture, with the outcome in the report.
#include "cli/run_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture_project.h"
#include "project/loader.h"
#include "run/state_directory.h"

namespace vorhal::cli {
namespace {

using namespace vorhal::cli::testing;
using run::NevikReport;
using run::ReceiptRecord;
using vorhal::testing::read_file;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// These texts are compared word for word with the report's diagnostics, so a change of wording in
// the command has to be repeated here.
constexpr char kMismatch[] =
    "Connector completed but its evidence did not match the selected fixture.";
constexpr char kRejected[] =
    "Connector evidence was rejected by the selected Nevik or Ombrel Mode contract.";
constexpr char kTimeout[] = "Connector exceeded a Vorhal lifecycle timeout.";
constexpr char kHealthNote[] =
    "Connector supplied a bounded health summary; raw text is not retained in Nevik evidence.";

// Tests name only the members they change, as in `{.sandbox = launcher}`, and the defaults fill in
// the rest.
struct RunOptions {
  std::string mode = "run";
  std::string executable = test_connector();
  std::string sandbox = pass_through_launcher();
};

NevikReport run(const fs::path& project_dir, const RunOptions& options = {}) {
  const auto loaded = project::load_project(project_dir.string());
  if (!loaded) throw std::runtime_error("test project does not load: " + loaded.error());
  FixtureRunRequest request;
  request.mode = options.mode;
  request.projectDir = project_dir.string();
  // The request only points into `loaded`, a local of this function. That holds because
  // run_on_runtime returns the finished report before `loaded` goes out of scope.
  request.project = &*loaded;
  // Only the first fixture is run, whatever else the project declares; at() throws if there is
  // none.
  request.fixture = &loaded->project.scenarios.at(0);
  request.executable = options.executable;
  request.sandbox = options.sandbox;
  return run_on_runtime(run_fixture(std::move(request)));
}

// Writes a project whose only fixture is `f` and runs it.
NevikReport run_fixture_of(const TempDir& tmp, json::object f, const RunOptions& options = {}) {
  auto project = TestProject::basic();
  project.fixtures() = {std::move(f)};
  project.write(tmp.path());
  return run(tmp.path(), options);
}

std::vector<std::string> details_of(const NevikReport& report, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& e : report.events) {
    // An event without a detail still adds an entry, so the length of the result is the number of
    // matching events.
    if (e.event == event) out.push_back(e.detail.value_or("<none>"));
  }
  return out;
}

// Fits only runs in mode `run` of the fixture `smoke`, because the path depends on both.
std::string state_dir(const TempDir& tmp) {
  return run::installation_state_directory(tmp.path().string(), "run", "smoke");
}

TEST(RunFixture, JudgesTheEvidenceAgainstTheFixture) {
  struct Case {
    std::string name;
    json::object fixture;
    std::string status;
    std::optional<std::string> code;
    std::vector<std::string> diagnostics;
    std::size_t observations;
  };
  // Published sources are compared with the expected ids as a set, so order and repeats do not
  // matter, while observations are counted one by one, even with the same source event id. A
  // missing source is found when the run is judged and gives `fixture_mismatch`; an undeclared one
  // is refused as it arrives and gives `observation_rejected`, so the observation after it is
  // never recorded.
  const std::vector<Case> cases = {
      {"passes", passing_fixture("smoke"), "passed", std::nullopt, {}, 1},
      {"sources compare as a set",
       fixture("smoke", {"a", "b"}, 1,
               script({publish({source("b"), source("a")}), observe({{"sourceId", "a"}})})),
       "passed",
       std::nullopt,
       {},
       1},
      {"a repeated expected id needs one source",
       fixture("smoke", {"a", "a"}, 1, script({publish({source("a")}), observe()})),
       "passed",
       std::nullopt,
       {},
       1},
      {"a repeated source event counts",
       fixture("smoke", {"a"}, 2,
               script({publish({source("a")}), observe({{"sourceEventId", "same"}}),
                       observe({{"sourceEventId", "same"}})})),
       "passed",
       std::nullopt,
       {},
       2},
      // The second observation's type is not expected: a rejected receipt that still reaches
      // the boundary, so the session stops cleanly one observation short.
      {"one observation fewer",
       fixture("smoke", {"a"}, 2, script({publish({source("a")}), observe(), observe({}, 1)})),
       "failed",
       "fixture_mismatch",
       {kMismatch},
       1},
      {"an expected source missing",
       fixture("smoke", {"a", "b"}, 1, script({publish({source("a")}), observe()})),
       "failed",
       "fixture_mismatch",
       {kMismatch},
       1},
      {"a source outside the fixture",
       fixture("smoke", {"a"}, 1, script({publish({source("a"), source("c")}), observe()})),
       "failed",
       "observation_rejected",
       {kRejected},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const NevikReport report = run_fixture_of(tmp, c.fixture);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.errorCode, c.code);
    EXPECT_EQ(report.diagnostics, c.diagnostics);
    EXPECT_EQ(report.evidence.observations.size(), c.observations);
    // Each recorded observation has one receipt. An observation of an unexpected type leaves
    // neither in the report, which is why the case that sends two has one of each.
    EXPECT_EQ(report.evidence.receipts.size(), c.observations);
  }
}

TEST(RunFixture, ReportRecordsTheRunAndKeepsEvidenceAsSent) {
  TempDir tmp;
  const NevikReport report = run_fixture_of(
      tmp, fixture("smoke", {"a"}, 2,
                   script({publish({source("a")}), observe({{"sourceEventId", "e1"}}),
                           observe({{"sourceEventId", "e1"}})})));
  ASSERT_EQ(report.status, "passed") << report.diagnostics.size();
  EXPECT_EQ(report.schema, "orvane.vorhal-connector-nevik-report");
  EXPECT_EQ(report.mode, "run");
  EXPECT_EQ(report.project, "Weather station");
  EXPECT_EQ(report.scenario, "smoke");
  EXPECT_TRUE(report.zeroGrantProfile);
  EXPECT_FALSE(report.compatibility.tarselConnected);
  EXPECT_FALSE(report.errorCode.has_value());
  ASSERT_EQ(report.evidence.sources.size(), 1u);
  EXPECT_EQ(report.evidence.sources[0].sourceId, "a");
  // The second observation repeats the id `e1` and is marked as a duplicate. It is still recorded,
  // and it counts towards the two the fixture expects.
  const std::vector<ReceiptRecord> receipts = {{"e1", "nevik_accepted"}, {"e1", "duplicate"}};
  EXPECT_EQ(report.evidence.receipts.records(), receipts);
  ASSERT_FALSE(report.events.empty());
  EXPECT_EQ(report.events.front().event, "host.initialize");
  for (std::size_t i = 0; i < report.events.size(); ++i) {
    // Sequence numbers start at 1 and have no gaps.
    EXPECT_EQ(report.events[i].sequence, i + 1);
  }
}

TEST(RunFixture, ConnectorIsInitializedWithTheReviewedIdentityAndTheFixture) {
  TempDir tmp;
  auto project = TestProject::basic();
  // A reference resolved from the fixture's configuration, whatever the grant's kind.
  project.descriptor["requestedResources"] =
      json::array{json::object{{"kind", "storage.installation"},
                               {"resource", "configuration:store"},
                               {"access", {"read", "write"}}}};
  auto f =
      fixture("smoke", {"a"}, 1,
              script({json::object{{"op", "save"}, {"what", "initialize"}, {"file", "init.json"}},
                      publish({source("a")}), observe()}));
  f["configuration"].as_object()["store"] = "installation";
  const json::value configuration = f["configuration"];
  project.fixtures() = {f};
  project.write(tmp.path());
  const NevikReport report = run(tmp.path());
  ASSERT_EQ(report.status, "passed");
  // One requested resource is enough to turn this off, although the run passes.
  EXPECT_FALSE(report.zeroGrantProfile);

  const json::value init = json::parse(read_file(fs::path(state_dir(tmp)) / "init.json"));
  const auto loaded = project::load_project(tmp.path().string());
  ASSERT_TRUE(loaded.has_value());
  const json::value identity = json::object{
      {"packageId", "acme.weather"},
      {"packageVersion", "1.0.0"},
      {"manifestDigest", loaded->manifestDigest},
      {"contributionId", "acme.weather.station"},
      {"executableDigest", sha256_digest(read_file(test_connector()))},
  };
  EXPECT_EQ(init.at("expectedIdentity"), identity);
  EXPECT_EQ(init.at("configuration"), configuration);
  const json::value grants = json::array{json::object{{"kind", "storage.installation"},
                                                      {"resource", "installation"},
                                                      {"access", {"read", "write"}}}};
  EXPECT_EQ(init.at("grantedResources"), grants);
  const json::value limits = json::object{
      {"maximumMessageBytes", 65536}, {"startupTimeoutMs", 3000}, {"healthTimeoutMs", 3000},
      {"shutdownGraceMs", 2000},      {"memoryLimitMiB", 128},    {"maximumRestarts", 2},
      {"restartWindowMs", 60000},     {"initialBackoffMs", 25},   {"maximumBackoffMs", 50},
  };
  // Compared as a whole object, so an added, missing or changed limit fails here.
  EXPECT_EQ(init.at("limits"), limits);
  const auto& protocols = init.at("observationProtocols").as_array();
  ASSERT_EQ(protocols.size(), 2u);
  EXPECT_EQ(protocols[0].at("type"), "acme.reading");
  EXPECT_EQ(protocols[0].at("payloadSchemaDigest"),
            loaded->declaredProtocols[0].payloadSchemaDigest.c_str());
  EXPECT_EQ(protocols[1].at("type"), "acme.alert");
}

TEST(RunFixture, UnusableExecutableStartsNothing) {
  TempDir tmp;
  auto project = TestProject::basic();
  project.write(tmp.path());
  const std::string launcher = recording_launcher(tmp.path());
  const fs::path starts = tmp.path() / "launcher-starts";

  // The first path does not exist and the second is a directory of the project. Both exist or fail
  // in different ways, yet they must end with the same code and the same text.
  for (const fs::path& executable : {tmp.path() / "missing", tmp.path() / "schemas"}) {
    SCOPED_TRACE(executable);
    const NevikReport report = run(tmp.path(), {.executable = executable, .sandbox = launcher});
    EXPECT_EQ(report.status, "failed");
    EXPECT_EQ(report.errorCode, "invalid_executable");
    EXPECT_EQ(report.diagnostics, std::vector<std::string>{"Connector executable is unavailable"});
    EXPECT_TRUE(report.events.empty());
    EXPECT_TRUE(report.evidence.sources.empty());
    EXPECT_TRUE(report.evidence.observations.empty());
    EXPECT_TRUE(report.evidence.receipts.empty());
    // The launcher writes this file when it starts, so its absence shows that the executable was
    // checked beforehand.
    EXPECT_FALSE(fs::exists(starts));
  }
  // The same launcher with a real executable does get started: the check above can fail.
  EXPECT_EQ(run(tmp.path(), {.sandbox = launcher}).status, "passed");
  EXPECT_TRUE(fs::exists(starts));
}

TEST(RunFixture, UnresolvableResourceIsAnInvalidExecutable) {
  struct Case {
    std::string resource;
    std::string message;
  };
  // The first key is well formed but missing from the fixture's configuration. The second contains
  // a hyphen, which the key rule refuses, so its message speaks of the key and not of a missing
  // field.
  const std::vector<Case> cases = {
      {"configuration:endpoint",
       "Connector fixture configuration is missing resource field 'endpoint'"},
      {"configuration:end-point",
       "Connector resource configuration references require a stable field key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    TempDir tmp;
    auto project = TestProject::basic();
    project.descriptor["requestedResources"] = json::array{json::object{
        {"kind", "network.declared"}, {"resource", c.resource}, {"access", {"connect"}}}};
    project.write(tmp.path());
    const std::string launcher = recording_launcher(tmp.path());
    const NevikReport report = run(tmp.path(), {.sandbox = launcher});
    EXPECT_EQ(report.errorCode, "invalid_executable");
    EXPECT_EQ(report.diagnostics, std::vector<std::string>{c.message});
    // The profile reflects what the project requests, even though the run stops before anything is
    // granted.
    EXPECT_FALSE(report.zeroGrantProfile);
    EXPECT_TRUE(report.events.empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "launcher-starts"));
  }
}

TEST(RunFixture, StateDirectoryIsPerModeAndFixture) {
  // sha256("run:smoke") = 58384a272e2dad85ad55...
  EXPECT_EQ(run::installation_state_directory("/p", "run", "smoke"),
            "/p/.orvane/nevik-state/58384a272e2dad85ad55");
  for (const char* mode : {"ready", "replay"}) {
    // Skips the seven characters of "sha256:" and takes the first 20 hex digits. The mode is part
    // of the hashed text, so the `ready` and `replay` runs of one fixture do not share a
    // directory.
    const std::string hex = sha256_digest(std::string(mode) + ":smoke").substr(7, 20);
    EXPECT_EQ(run::installation_state_directory("/p", mode, "smoke"),
              "/p/.orvane/nevik-state/" + hex);
  }
}

TEST(RunFixture, StateDirectoryIsEmptiedBeforeTheConnectorStarts) {
  TempDir tmp;
  const fs::path state = state_dir(tmp);
  // Written before the run, as if an earlier one had left them: a file the script looks for, and a
  // nested directory that can go only if the clearing is recursive.
  write_file(state / "leftover", "7");
  write_file(state / "nested" / "file", "x");
  // The connector fails when the leftover file is still there, and notes where it ran.
  const auto f =
      fixture("smoke", {"a"}, 1,
              script({json::object{{"op", "ifCounter"},
                                   {"file", "leftover"},
                                   {"equals", 7},
                                   {"then", {json::object{{"op", "exit"}, {"code", 9}}}}},
                      json::object{{"op", "bumpCounter"}, {"file", "ran"}}, publish({source("a")}),
                      observe()}));
  EXPECT_EQ(run_fixture_of(tmp, f).status, "passed");
  EXPECT_FALSE(fs::exists(state / "leftover"));
  EXPECT_FALSE(fs::exists(state / "nested"));
  EXPECT_EQ(read_file(state / "ran"), "1");

  // A second run starts from an empty directory again.
  EXPECT_EQ(run(tmp.path()).status, "passed");
  // Had the first run's counter survived, it would now read 2.
  EXPECT_EQ(read_file(state / "ran"), "1");
}

// Emptying the directory through the link would delete `keep` in a place outside the state
// directory. The link itself must go and a real directory take its place.
TEST(RunFixture, SymbolicLinkAtTheStatePathIsRemovedAsALink) {
  TempDir tmp;
  const fs::path state = state_dir(tmp);
  const fs::path target = tmp.path() / "elsewhere";
  write_file(target / "keep", "kept");
  fs::create_directories(state.parent_path());
  fs::create_directory_symlink(target, state);
  const auto f = fixture("smoke", {"a"}, 1,
                         script({json::object{{"op", "bumpCounter"}, {"file", "ran"}},
                                 publish({source("a")}), observe()}));
  EXPECT_EQ(run_fixture_of(tmp, f).status, "passed");
  EXPECT_FALSE(fs::is_symlink(state));
  EXPECT_EQ(read_file(state / "ran"), "1");
  EXPECT_EQ(read_file(target / "keep"), "kept");
  // The counter was written to the new directory, so the connector did not run in the link's
  // target.
  EXPECT_FALSE(fs::exists(target / "ran"));
}

TEST(RunFixture, HealthNotesAndRedactedEventDetails) {
  TempDir tmp;
  const auto f = fixture(
      "smoke", {"a"}, 1,
      script({publish({source("a")}), json::object{{"op", "health"}, {"summary", "disk at 91%"}},
              json::object{{"op", "health"}},
              json::object{{"op", "health"}, {"summary", "fan noise"}},
              observe({{"sourceEventId", "reading-SECRET-1"}})}));
  const NevikReport report = run_fixture_of(tmp, f);
  ASSERT_EQ(report.status, "passed");
  // One note per summary, the same text each time; the summaries themselves are not kept.
  EXPECT_EQ(report.diagnostics, (std::vector<std::string>{kHealthNote, kHealthNote}));
  EXPECT_EQ(details_of(report, "connector.health"),
            (std::vector<std::string>{"healthy", "healthy", "healthy"}));
  // The id contains "SECRET", so the entire detail is replaced, not only that word.
  EXPECT_EQ(details_of(report, "connector.observation"), std::vector<std::string>{"[redacted]"});
  // The evidence keeps what the connector sent.
  ASSERT_EQ(report.evidence.observations.size(), 1u);
  EXPECT_EQ(report.evidence.observations[0].sourceEventId, "reading-SECRET-1");
  EXPECT_EQ(report.evidence.receipts[0].sourceEventId, "reading-SECRET-1");
}

TEST(RunFixture, TimeoutEndsWithTheFixedMessageLast) {
  TempDir tmp;
  // Attempts one and two exit at once; the third stalls after the stop request, so the last
  // attempt's failure (what the run reports) is the shutdown grace running out.
  const json::array steps{
      json::object{{"op", "bumpCounter"}, {"file", "attempts"}},
      json::object{
          {"op", "ifCounter"},
          {"file", "attempts"},
          {"equals", 3},
          {"then", script({publish({source("a")}), observe()})},
          {"else", {json::object{{"op", "exit"}, {"code", 1}}}},
      },
  };
  // Replace the clean stop of the third attempt by a long sleep.
  auto stalled = steps;
  auto& then = stalled[1].as_object()["then"].as_array();
  // The last three steps made by script() are the clean stop. Without them the connector sleeps
  // for 20 seconds, far beyond the grace of 2000 ms.
  then.resize(then.size() - 3);
  then.push_back(json::object{{"op", "sleep"}, {"ms", 20000}});
  const NevikReport report = run_fixture_of(tmp, fixture("smoke", {"a"}, 1, stalled));
  EXPECT_EQ(report.status, "failed");
  EXPECT_EQ(report.errorCode, "timeout");
  ASSERT_FALSE(report.diagnostics.empty());
  // Earlier attempts may add diagnostics of their own, so only the last entry is fixed.
  EXPECT_EQ(report.diagnostics.back(), kTimeout);
  for (const auto& d : report.diagnostics) EXPECT_EQ(d.find("protocol message"), std::string::npos);
  // The details number the restarts: two of them after the first attempt make three attempts.
  EXPECT_EQ(details_of(report, "host.restart"), (std::vector<std::string>{"1", "2"}));
  // Evidence of the stalled attempt stays in the report.
  EXPECT_EQ(report.evidence.observations.size(), 1u);
}

TEST(RunFixture, ConnectorThatNeverStopsTalkingEndsAsAProtocolViolation) {
  // Each case repeats one message the session takes without a receipt, for ever.
  const std::string summary(1024, 's');
  // Large enough to fill the report quickly, yet below the 65536 bytes allowed for one message, so
  // no single message is refused for its size.
  const std::string metadata(60'000, 'm');
  json::object big_source = source("a");
  big_source["metadata"] = json::object{{"note", metadata}};
  // A count of -1 repeats without end, so the steps script() adds afterwards are not reached and
  // only the host can end the run.
  const auto forever = [](json::object step) {
    return json::object{{"op", "repeat"}, {"times", -1}, {"steps", json::array{std::move(step)}}};
  };
  struct Case {
    std::string name;
    json::array steps;
    // Selects which of the two checks below shows that the run was full.
    bool sources_fill_first = false;  // else the events do
  };
  const std::vector<Case> cases = {
      {"health with a summary", script({forever({{"op", "health"}, {"summary", summary}})})},
      {"degraded status",
       script({forever({{"op", "status"}, {"status", "degraded"}, {"detail", summary}})})},
      {"sources with large metadata", script({forever(publish({big_source}))}), true},
      {"starting status before ready",
       {json::object{{"op", "hello"}}, forever({{"op", "status"}, {"status", "starting"}})}},
  };
  constexpr std::size_t kMostEvents = 4 * 1 + 10'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const NevikReport report = run_fixture_of(tmp, fixture("smoke", {"a"}, 1, c.steps));
    EXPECT_EQ(report.status, "failed");
    EXPECT_EQ(report.errorCode, "protocol_failed");
    // Every attempt (the first and two restarts) stops at its first message once the run is
    // full: a few handshake events each beyond the limit.
    EXPECT_LE(report.events.size(), kMostEvents + 3 * 8);
    // It ended because the run was full, not for anything the messages did wrong.
    if (c.sources_fill_first) {
      // The metadata alone must exceed 4 MiB, or 4194304 bytes. At 60000 bytes each that takes at
      // least 70 sources, which also shows that publishing the same id again adds another entry.
      EXPECT_GT(report.evidence.sources.size() * metadata.size(), std::size_t{4} << 20);
    } else {
      EXPECT_GT(report.events.size(), kMostEvents);
    }
    EXPECT_EQ(details_of(report, "host.restart"), (std::vector<std::string>{"1", "2"}));
    vorhal::json::Writer file(vorhal::json::Style::kPretty);
    write_record(file, report);
    // However long the connector talks, the report written in its larger, indented form stays
    // under 10 MiB.
    EXPECT_LT(file.text().size(), std::size_t{10} << 20);
  }
}

}  // namespace
}  // namespace vorhal::cli
