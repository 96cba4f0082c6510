// The `ready` command: fixtures run twice and compared, the release directory and the submission
// record, checked against digests computed here from the files themselves.
#include "cli/ready_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/run_fixture.h"
#include "fixture_project.h"
#include "project/loader.h"
#include "run/state_directory.h"

namespace vorhal::cli {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// Compared word for word with the refusal, both as the bare error of check_release_file_names and,
// with a line feed added, as the program's whole standard error.
constexpr char kUnsafeFixture[] =
    "Connector fixture id cannot be used as a file name inside the release directory";
constexpr char kUnsafeBinary[] =
    "Connector binary name cannot be used as a file name inside the release directory";

// The program path is passed twice: once as the file to run and once as the first argument, where
// a program expects its own name. `args` is a copy, so the insertion leaves the caller's list
// alone.
ProgramResult nevik(std::vector<std::string> args) {
  args.insert(args.begin(), nevik_program());
  return vorhal::testing::run_program(nevik_program(), args);
}

// The defaults pair the pass-through launcher with the test connector. `sandbox` comes before
// `executable` and both are strings, so swapping them at a call still compiles.
ProgramResult ready_program(const fs::path& project, const fs::path& output,
                            const std::string& sandbox = pass_through_launcher(),
                            const std::string& executable = test_connector()) {
  return nevik({"ready", "--project", project.string(), "--executable", executable, "--sandbox",
                sandbox, "--output", output.string()});
}

// Runs the command in this process, so a long failure text arrives uncut.
expected<json::value, std::string> ready_in_process(const fs::path& project,
                                                    const fs::path& output) {
  const auto loaded = project::load_project(project.string());
  // A project that does not load is a broken test setup. Throwing keeps it apart from an error
  // returned by the command, which the failure tests would otherwise take for the result they wait
  // for.
  if (!loaded) throw std::runtime_error("test project does not load: " + loaded.error());
  CommandLineArguments arguments;
  arguments.command = "ready";
  arguments.project = project.string();
  arguments.executable = test_connector();
  arguments.sandbox = pass_through_launcher();
  arguments.output = output.string();
  // Created up front so that files_below can list the directory even after a run that wrote
  // nothing; the directory iterator throws on a missing path.
  fs::create_directories(output);
  // The command's result comes back by value, so `arguments` and `loaded` are still alive for as
  // long as the command needs them.
  return run_on_runtime(ready_command(arguments, *loaded));
}

// Every regular file below `dir`, as paths relative to it.
std::set<std::string> files_below(const fs::path& dir) {
  // A set, because directory iteration has no fixed order and the tests compare the whole listing
  // at once.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories are skipped, so `schemas` shows up only through the files inside it and an empty
    // directory would go unnoticed.
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), dir).string());
  }
  return out;
}

// A file that cannot be examined gives 0, which fails a comparison with 0700 without ending the
// test. The mask drops the file type and keeps the permission bits along with setuid, setgid and
// sticky. stat follows links, so a link reports the mode of its target.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Drops the seven characters of the "sha256:" prefix and leaves the bare hex used in schema file
// names. Text shorter than seven characters makes substr throw.
std::string hex_of(const std::string& digest) {
  return digest.substr(7);
}

// Builds the complete expected record from the project, the connector and the released files, then
// compares it in one step, so a member that is added, lost or changed fails here. Only `createdAt`
// is copied from the actual record, since its value cannot be known beforehand.
TEST(ReadyCommand, TwoFixtureReleaseHoldsEveryFileAndAnHonestRecord) {
  TempDir tmp;
  const fs::path project = tmp.path() / "project";
  auto p = TestProject::basic();
  p.fixtures().push_back(passing_fixture("second", 2));
  p.write(project);
  const fs::path out = tmp.path() / "release";

  const auto r = ready_program(project, out);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The first line feed is also the last character, so the output is exactly one line. The prefix
  // check that follows rules out empty output.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  // rfind with position 0 can match only at the start. `activityContract` sorts before every other
  // top-level member, so seeing it first fits sorted output.
  EXPECT_EQ(r.out.rfind("{\"activityContract\":", 0), 0u);
  const json::value record = json::parse(r.out);
  // Parsed values are compared because the file and the printed line may differ in whitespace
  // while holding the same record.
  EXPECT_EQ(json::parse(read_file(out / "orvane.connector-submission.json")), record);

  // Canonical payload schemas, written by hand: keys sorted, no whitespace, a final line feed.
  const std::string reading = R"({"properties":{"celsius":{"type":"number"}},"type":"object"})"
                              "\n";
  const std::string alert = R"({"required":["level"],"type":"object"})"
                            "\n";
  // The file name comes from the digest of the canonical text, final line feed included, so one
  // changed byte in the schema gives another name.
  const std::string reading_file = "schemas/" + hex_of(sha256_digest(reading)) + ".schema.json";
  const std::string alert_file = "schemas/" + hex_of(sha256_digest(alert)) + ".schema.json";
  // The exact set also shows what must be absent: one report is left for each fixture although
  // each ran twice, and no file with "failed" in its name exists.
  EXPECT_EQ(files_below(out),
            (std::set<std::string>{"orvane.connector-submission.json", "smoke-report.json",
                                   "second-report.json", "weather-station-linux", reading_file,
                                   alert_file}));
  EXPECT_EQ(read_file(out / reading_file), reading);
  EXPECT_EQ(read_file(out / alert_file), alert);

  const std::string executable = read_file(test_connector());
  const std::string artifact = read_file(out / "weather-station-linux");
  EXPECT_EQ(artifact, executable);
  // The owner may read, write and execute the artifact; group and others get nothing.
  EXPECT_EQ(mode_of(out / "weather-station-linux"), 0700u);

  const auto loaded = project::load_project(project.string());
  ASSERT_TRUE(loaded.has_value());
  auto protocol_entry = [](std::string_view type, const std::string& canonical,
                           const std::string& file) {
    return json::object{{"type", type},
                        {"contractVersion", 1},
                        {"payloadSchemaFile", file},
                        {"payloadSchemaDigest", sha256_digest(canonical)}};
  };
  // Hashes the report as it lies on disk, so the record has to describe the final bytes of the
  // file, formatting included.
  auto evidence_entry = [&](std::string_view id) {
    const std::string name = std::string(id) + "-report.json";
    return json::object{
        {"scenarioId", id}, {"report", name}, {"sha256", sha256_digest(read_file(out / name))}};
  };
  // Array order counts in this comparison: schemas follow the declaration order and evidence
  // follows the fixture order. Both declared protocols are listed as schemas, while the activity
  // contract accepts only `acme.reading`. A project without configuration has null there, not a
  // missing member.
  const json::object expected{
      {"schema", "orvane.vorhal-connector-submission"},
      {"schemaVersion", 1},
      {"state", "ready_for_review"},
      {"submissionStatus", "not_submitted"},
      {"createdAt", record.at("createdAt")},
      {"identity",
       {{"packageId", "acme.weather"},
        {"packageVersion", "1.0.0"},
        {"contributionId", "acme.weather.station"}}},
      {"target", "linux"},
      {"zeroGrantProfile", true},
      {"requestedResources", json::array{}},
      {"artifact",
       {{"file", "weather-station-linux"},
        {"bytes", executable.size()},
        {"digest", sha256_digest(executable)}}},
      {"descriptorDigest", sha256_digest(read_file(project / "orvane.connector.json"))},
      {"releaseManifestDigest", loaded->manifestDigest},
      {"configuration", nullptr},
      {"observationSchemas", json::array{protocol_entry("acme.reading", reading, reading_file),
                                         protocol_entry("acme.alert", alert, alert_file)}},
      {"activityContract",
       {{"contributionId", "acme.monitor"},
        {"acceptedProtocols",
         json::array{json::object{{"type", "acme.reading"},
                                  {"contractVersion", 1},
                                  {"payloadSchemaDigest", sha256_digest(reading)}}}},
        {"manualFallback", false}}},
      {"evidence", json::array{evidence_entry("smoke"), evidence_entry("second")}},
  };
  EXPECT_EQ(record, json::value(expected)) << r.out;
  // regex_match must cover the whole text. It allows no fraction or one of 3, 6 or 9 digits, and
  // only the offset +00:00, the same forms that rfc3339_utc is tested for below.
  EXPECT_TRUE(std::regex_match(
      std::string(record.at("createdAt").as_string()),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_TRUE(loaded->manifestDigest.starts_with("sha256:"));

  // The kept reports are the "ready" runs, each passing.
  for (const char* id : {"smoke", "second"}) {
    const json::value report = json::parse(read_file(out / (std::string(id) + "-report.json")));
    EXPECT_EQ(report.at("mode"), "ready");
    EXPECT_EQ(report.at("status"), "passed");
    EXPECT_EQ(report.at("scenario"), id);
  }
}

TEST(ReadyCommand, SecondReadyIntoTheSameDirectoryReplacesItsFiles) {
  TempDir tmp;
  const fs::path project = tmp.path() / "project";
  TestProject::basic().write(project);
  const fs::path out = tmp.path() / "release";
  // A five-byte file with mode 0644 already holds the artifact name, so even the first round has
  // to replace both content and permissions. The second round then replaces the command's own
  // output.
  write_file(out / "weather-station-linux", "stale");
  fs::permissions(out / "weather-station-linux", fs::perms(0644));
  write_file(out / "smoke-failed-first-report.json", "{}");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto r = ready_program(project, out);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(out / "weather-station-linux"), read_file(test_connector()));
    EXPECT_EQ(mode_of(out / "weather-station-linux"), 0700u);
    // The record is compared with the output of the same round. Its `createdAt` can change between
    // rounds, so a record file left from the first one could be caught here.
    EXPECT_EQ(json::parse(read_file(out / "orvane.connector-submission.json")), json::parse(r.out));
  }
  // Files of other names from an earlier attempt stay.
  EXPECT_EQ(read_file(out / "smoke-failed-first-report.json"), "{}");
}

// If the command opened the existing name for writing, the connector's bytes would follow the link
// and overwrite `outside`. The test therefore checks three things: the target keeps its text, the
// name is no longer a link, and the new file has the right content.
TEST(ReadyCommand, SymbolicLinkAtTheArtifactNameIsReplacedNotWrittenThrough) {
  TempDir tmp;
  const fs::path project = tmp.path() / "project";
  TestProject::basic().write(project);
  const fs::path out = tmp.path() / "release";
  const fs::path outside = tmp.path() / "outside";
  write_file(outside, "keep me");
  fs::create_directories(out);
  fs::create_symlink(outside, out / "weather-station-linux");

  const auto r = ready_program(project, out);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(out / "weather-station-linux"));
  EXPECT_EQ(read_file(out / "weather-station-linux"), read_file(test_connector()));
}

// Both runs of each case pass on their own and differ in one detail, so the failure comes from
// comparing them and not from the fixture's verdict.
TEST(ReadyCommand, ReplayDriftFailsWithItsLabels) {
  struct Case {
    std::string name;
    json::object first;  // step members for the "ready" run's observation
    json::object replay;
    json::object replay_source;
    // The comma-separated labels exactly as they appear after `drift=` in the error text.
    std::string drift;
  };
  // A changed source event id gives two labels because the id is kept both in the observation and
  // in its receipt. The last case sends the same observation twice and changes only the display
  // name of the source, so `sources` stands alone.
  const std::vector<Case> cases = {
      {"payload with a counter",
       {{"payload", {{"n", 1}}}},
       {{"payload", {{"n", 2}}}},
       source("a"),
       "payload"},
      {"source event ids",
       {{"sourceEventId", "e-1"}},
       {{"sourceEventId", "e-2"}},
       source("a"),
       "receipts,source_event_id"},
      {"source metadata",
       {},
       {},
       json::object{{"sourceId", "a"}, {"sourceType", "acme.station"}, {"displayName", "Renamed"}},
       "sources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The counter lives outside both state directories, so the replay sees the first run's.
    const std::string counter = (tmp.path() / "counter").string();
    // The first run raises the counter to 1 and takes `then`; the replay raises it to 2 and takes
    // `else`. Each branch publishes one source and makes one observation, so the counts agree and
    // only the content can drift.
    const json::array middle{
        json::object{{"op", "bumpCounter"}, {"file", counter}},
        json::object{{"op", "ifCounter"},
                     {"file", counter},
                     {"equals", 1},
                     {"then", {publish({source("a")}), observe(c.first)}},
                     {"else", {publish({c.replay_source}), observe(c.replay)}}},
    };
    auto p = TestProject::basic();
    p.fixtures() = {fixture("smoke", {"a"}, 1, script(middle))};
    p.write(tmp.path() / "project");
    const fs::path out = tmp.path() / "release";
    const auto result = ready_in_process(tmp.path() / "project", out);
    ASSERT_FALSE(result.has_value());
    // Run in this process because the text can pass the 160 characters the program prints: with
    // the labels `receipts,source_event_id` it has 167.
    EXPECT_EQ(result.error(),
              "Fixture smoke did not replay deterministically (first_status=passed, "
              "replay_status=passed, first_observations=1, replay_observations=1, drift=" +
                  c.drift + ")");
    // On drift both reports are kept under "failed" names for comparison. The usual
    // `smoke-report.json`, the artifact, the schemas and the submission record are all absent.
    EXPECT_EQ(files_below(out), (std::set<std::string>{"smoke-failed-first-report.json",
                                                       "smoke-failed-replay-report.json"}));
    EXPECT_EQ(json::parse(read_file(out / "smoke-failed-first-report.json")).at("mode"), "ready");
    EXPECT_EQ(json::parse(read_file(out / "smoke-failed-replay-report.json")).at("mode"), "replay");
  }
}

TEST(ReadyCommand, FailingFixtureStopsLaterOnesAndWritesNoRecord) {
  TempDir tmp;
  const fs::path project = tmp.path() / "project";
  auto p = TestProject::basic();
  // This fixture expects sources a and b but its script publishes only a. Both runs fail in the
  // same way, so the error says `drift=none`: agreeing with the replay is not enough, the runs
  // must also pass.
  p.fixtures().push_back(
      fixture("second", {"a", "b"}, 1, script({publish({source("a")}), observe()})));
  p.fixtures().push_back(passing_fixture("third"));
  p.write(project);
  const fs::path out = tmp.path() / "release";

  const auto result = ready_in_process(project, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Fixture second did not replay deterministically (first_status=failed, "
            "replay_status=failed, first_observations=1, replay_observations=1, drift=none)");
  // The report of the fixture that passed earlier stays. No artifact, schema or record is there,
  // so a directory left by a failed attempt cannot be mistaken for a full release.
  EXPECT_EQ(files_below(out),
            (std::set<std::string>{"smoke-report.json", "second-failed-first-report.json",
                                   "second-failed-replay-report.json"}));
  EXPECT_EQ(json::parse(read_file(out / "second-failed-first-report.json")).at("errorCode"),
            "fixture_mismatch");
  // The third fixture never ran.
  for (const char* mode : {"ready", "replay"}) {
    // A fixture's state directory serves as the trace of a run. Finding the ones for `second`
    // shows that the lookup works, which gives the missing ones for `third` their meaning.
    EXPECT_FALSE(fs::exists(run::installation_state_directory(project.string(), mode, "third")));
    EXPECT_TRUE(fs::exists(run::installation_state_directory(project.string(), mode, "second")));
  }

  // Through the program the same text is printed cut to 160 characters.
  const auto r = ready_program(project, tmp.path() / "release2");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // substr leaves a shorter text whole, as here, where the message has 148 characters. A new
  // output directory keeps the files of the first attempt out of this run.
  EXPECT_EQ(r.err, result.error().substr(0, 160) + "\n");
}

TEST(ReadyCommand, ProtocolsSharingASchemaShareOneSchemaFile) {
  TempDir tmp;
  auto p = TestProject::basic();
  // Points the second protocol at the first one's schema, and the alert schema file is then
  // removed, so the release can succeed only by using the shared file for both.
  p.declared()[1].as_object()["payloadSchemaFile"] = "schemas/reading.json";
  p.files.erase("schemas/alert.json");
  p.write(tmp.path() / "project");
  const fs::path out = tmp.path() / "release";
  const auto result = ready_in_process(tmp.path() / "project", out);
  ASSERT_TRUE(result.has_value()) << result.error();

  std::vector<std::string> schema_files;
  for (const auto& entry : fs::directory_iterator(out / "schemas")) {
    schema_files.push_back("schemas/" + entry.path().filename().string());
  }
  ASSERT_EQ(schema_files.size(), 1u);
  const auto& entries = result->at("observationSchemas").as_array();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    // Two entries remain, one per protocol, and both name the single file. The digest is taken
    // from the released file, so name, digest and content have to agree.
    EXPECT_EQ(entry.at("payloadSchemaFile"), schema_files[0].c_str());
    EXPECT_EQ(entry.at("payloadSchemaDigest"),
              sha256_digest(read_file(out / schema_files[0])).c_str());
  }
  EXPECT_EQ(entries[0].at("type"), "acme.reading");
  EXPECT_EQ(entries[1].at("type"), "acme.alert");
}

TEST(ReadyCommand, UnsafeReleaseFileNamesAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string fixture_id;
    std::string binary_name;
    std::string message;
  };
  // Each case spoils one of the two names and keeps the other valid, so the message shows which
  // name was refused.
  const std::vector<Case> cases = {
      {"a/b", "weather-station", kUnsafeFixture},
      {"..", "weather-station", kUnsafeFixture},
      {".", "weather-station", kUnsafeFixture},
      {"smoke", "a/b", kUnsafeBinary},
      {"smoke", "..", kUnsafeBinary},
      {"smoke", ".", kUnsafeBinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture_id + " " + c.binary_name);
    TempDir tmp;
    auto p = TestProject::basic();
    p.fixtures() = {passing_fixture("smoke")};
    // The bad id comes second, after a fixture that could run. A check made fixture by fixture
    // would already have started `smoke` and left traces.
    if (c.fixture_id != "smoke") p.fixtures().push_back(passing_fixture(c.fixture_id));
    p.identity()["binaryName"] = c.binary_name;
    p.write(tmp.path() / "project");
    // Neither directory exists yet, so the check on `release` below also catches a command that
    // creates only the parent before refusing.
    const fs::path out = tmp.path() / "release" / "nested";
    const auto r = ready_program(tmp.path() / "project", out, recording_launcher(tmp.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "release"));
    // The recording launcher leaves this file once it is started, and `.orvane` is where runs keep
    // their state. With both absent, no fixture got as far as running.
    EXPECT_FALSE(fs::exists(tmp.path() / "launcher-starts"));
    EXPECT_FALSE(fs::exists(tmp.path() / "project" / ".orvane"));
  }
}

TEST(ReadyCommand, ReleaseFileNameCheck) {
  struct Case {
    std::string fixture_id;
    std::string binary_name;
    std::optional<std::string> failure;
  };
  using namespace std::string_literals;
  // Only the exact names "." and ".." are refused, so "..." and "..conn" pass. The `s` suffix
  // keeps the NUL inside "a\0b"; without it the string would end there and become the acceptable
  // "a".
  const std::vector<Case> cases = {
      {"smoke", "conn", std::nullopt},   {"smoke.v2", "conn-1.0", std::nullopt},
      {"...", "..conn", std::nullopt},   {"", "conn", kUnsafeFixture},
      {"a\0b"s, "conn", kUnsafeFixture}, {"/abs", "conn", kUnsafeFixture},
      {"smoke", "", kUnsafeBinary},      {"smoke", "bin/", kUnsafeBinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture_id + " " + c.binary_name);
    project::ConnectorProject p;
    p.identity.binaryName = c.binary_name;
    p.scenarios.resize(2);
    // The first id is valid, so a refusal of the fixture name proves that the check goes on to
    // later fixtures.
    p.scenarios[0].id = "first";
    p.scenarios[1].id = c.fixture_id;
    const auto result = check_release_file_names(p);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

TEST(ReadyCommand, Rfc3339UsesTheFewestFractionDigits) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    std::string text;
  };
  // The fraction grows in steps of three digits to the shortest form that loses nothing. 120000000
  // ns is 120 ms and gives ".120"; 123400000 ns is 123.4 ms, which three digits cannot hold, and
  // gives ".123400". The last case is the final nanosecond of a leap day, where any rounding up
  // would show as 1 March.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1781481600, 0, "2026-06-15T00:00:00+00:00"},
      {1781481600, 500000000, "2026-06-15T00:00:00.500+00:00"},
      {1781481600, 120000000, "2026-06-15T00:00:00.120+00:00"},
      {1781481600, 123000, "2026-06-15T00:00:00.000123+00:00"},
      {1781481600, 123400000, "2026-06-15T00:00:00.123400+00:00"},
      {1781481600, 1, "2026-06-15T00:00:00.000000001+00:00"},
      {951868799, 999999999, "2000-02-29T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(c.seconds, c.nanoseconds), c.text);
  }
}

TEST(ReadyCommand, ExampleConnectorReleaseThroughTheConnectorSandbox) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "the connector sandbox needs Landlock";
  TempDir tmp;
  const fs::path project = tmp.path() / "weather-station";
  fs::copy(example_project(), project, fs::copy_options::recursive);
  // State and reports from earlier use of the example would be copied along, so they are removed
  // and the release starts from a fresh project.
  fs::remove_all(project / ".orvane");
  fs::remove_all(project / "artifacts");
  const fs::path out = tmp.path() / "release";
  // Its observations carry the current time, so run and replay differ in time stamps only.
  const auto r = ready_program(project, out, connector_sandbox(), example_connector());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json::value record = json::parse(r.out);

  const auto loaded = project::load_project(project.string());
  ASSERT_TRUE(loaded.has_value());
  // Both are dereferenced below, so the test has to end here if either is empty.
  ASSERT_TRUE(loaded->configurationSchema && loaded->configurationForm);
  // A project with configuration gets this object where the two-fixture release above has null.
  // The digests are taken over the schema and form as the loader returns them.
  const json::value configuration = json::object{
      {"version", 1},
      {"schemaFile", "configuration/schema.json"},
      {"formFile", "configuration/form.json"},
      {"schemaDigest", sha256_digest(*loaded->configurationSchema)},
      {"formDigest", sha256_digest(*loaded->configurationForm)},
  };
  EXPECT_EQ(record.at("configuration"), configuration);
  const std::string artifact = read_file(out / "weather-station-connector-linux");
  EXPECT_EQ(artifact, read_file(example_connector()));
  EXPECT_EQ(record.at("artifact").at("digest"), sha256_digest(artifact).c_str());
  const auto& evidence = record.at("evidence").as_array();
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0].at("scenarioId"), "smoke");
  EXPECT_EQ(evidence[1].at("scenarioId"), "alerts");
  for (const auto& entry : evidence) {
    const std::string name(entry.at("report").as_string());
    EXPECT_EQ(entry.at("sha256"), sha256_digest(read_file(out / name)).c_str());
  }
}

}  // namespace
}  // namespace vorhal::cli
