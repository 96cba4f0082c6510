// Sessions against the real test connector, started through the pass-through launcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "session_failure_cases.h"

namespace vorhal::supervisor::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns a file filled by the script's "save" steps into one object per line, in the order the
// steps ran. Several saves may name the same file, and each adds a line. A line that is not a JSON
// object throws and so fails the test. An empty file gives an empty vector, which is why callers
// assert the size before they index.
std::vector<json::object> saved_lines(const std::filesystem::path& file) {
  std::vector<json::object> out;
  std::istringstream in(vorhal::testing::read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
  return out;
}

// Runs the connector on the harness's default configuration, with no script of its own.
// ElementsAre checks the order and the absence of extra events, so each receipt must directly
// follow its observation and the stop must directly follow the second receipt.
TEST(SessionTest, WellBehavedConnectorRecordsTheWholeTranscript) {
  TempDir dir;
  Recorder recorder;
  SupervisorConfig config = connector_config(dir.path());
  // Matches the boundary of 2 passed to attempt below, so the last observation is the one that
  // brings on the stop.
  config.configuration["observationCount"] = 2;
  auto result = attempt(config, recorder, 2);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_THAT(
      recorder.events,
      ElementsAre(ev("host.initialize"), ev("connector.hello"), ev("host.start"),
                  ev("connector.status", "starting"), ev("connector.status", "ready"),
                  ev("connector.sources", "1"), ev("connector.observation", "event-1"),
                  ev("host.observation.receipt", "spooled"), ev("connector.observation", "event-2"),
                  ev("host.observation.receipt", "spooled"), ev("host.stop"),
                  ev("connector.status", "stopping"), ev("connector.status", "stopped")));
  ASSERT_EQ(recorder.sources.size(), 1u);
  ASSERT_EQ(recorder.sources[0].size(), 1u);
  EXPECT_EQ(recorder.sources[0][0].sourceId, "station-1");
}

// Observations that arrive together have their receipts written together, but never held while
// the host waits: here the second observation's frame is cut in two and the connector sends its
// end only after the first receipt.
TEST(SessionTest, ReceiptsAreWrittenBeforeTheHostWaitsForTheRestOfAFrame) {
  TempDir dir;
  // "hold" gathers both observation frames, and the release with "keep" sends them without the end
  // of the second. The connector then blocks until a receipt arrives, and only afterwards releases
  // the rest. A host that kept the first receipt back until the second frame was whole would leave
  // both sides waiting for each other.
  json::array script =
      then(ready_prefix(),
           {step("hold"), observation_step("event-1", false), observation_step("event-2", false),
            step("release", {{"keep", 10}}), step("read", {{"expect", "host.observation.receipt"}}),
            step("release"), step("read", {{"expect", "host.observation.receipt"}})});
  script = join(script, clean_stop());
  Recorder recorder;
  auto result = attempt(connector_config(dir.path(), script), recorder, 2);
  ASSERT_TRUE(result) << result.error().text();
  // The order needs no check here: the script could not have reached its clean stop unless the
  // first receipt came before the rest of the second frame.
  EXPECT_THAT(recorder.events,
              ::testing::IsSupersetOf({ev("host.observation.receipt", "spooled"), ev("host.stop"),
                                       ev("connector.status", "stopped")}));
}

TEST(SessionTest, InitializeCarriesTheSessionAndEveryHostMessageEchoesIt) {
  TempDir dir;
  // Saves three host messages to one file: the initialize message, the receipt for event-1 and the
  // stop. The stop is spelled out instead of using clean_stop, because the save has to sit between
  // reading host.stop and reporting "stopped".
  json::array script =
      then(ready_prefix(), {step("save", {{"file", "seen"}, {"what", "initialize"}}),
                            observation_step("event-1"), step("save", {{"file", "seen"}})});
  script = join(script, {step("readUntil", {{"type", "host.stop"}}),
                         step("save", {{"file", "seen"}}), status("stopped"), step("exit")});
  SupervisorConfig config = connector_config(dir.path(), script);
  // The three parts of a grant come back below as "kind", "resource" and "access" in
  // grantedResources.
  config.grants = {{"storage.installation", "installation", {"read"}}};
  Recorder recorder;
  auto result = attempt(config, recorder, 1);
  ASSERT_TRUE(result) << result.error().text();

  auto seen = saved_lines(dir.path() / "seen");
  ASSERT_EQ(seen.size(), 3u);
  const json::object& init = seen[0];
  const std::string session = json::value_to<std::string>(init.at("sessionId"));
  // The id is a fixed prefix and a random UUID: the 4 that opens the third group is the version,
  // and one of 8, 9, a or b opening the fourth is the variant. regex_match covers the whole
  // string, so nothing may follow the UUID.
  EXPECT_TRUE(std::regex_match(
      session, std::regex("sidecar_session_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                          "[0-9a-f]{12}")))
      << session;
  EXPECT_EQ(init.at("protocolVersion"), 1);
  // The identity the host announces carries the digest of the test connector's executable, not a
  // value made up for this test.
  EXPECT_EQ(init.at("expectedIdentity").at("executableDigest"),
            json::value(test_connector_digest()));
  EXPECT_EQ(init.at("observationProtocols"),
            json::parse(
                R"([{"type":"weather.reading","contractVersion":1,"payloadSchemaDigest":"sha256:)" +
                std::string(64, 'a') + R"("}])"));
  EXPECT_EQ(
      init.at("grantedResources"),
      json::parse(
          R"([{"kind":"storage.installation","resource":"installation","access":["read"]}])"));
  // With no brokers configured the member is still sent, as an empty array; at() would throw if it
  // were left out.
  EXPECT_EQ(init.at("networkBrokers"), json::array());
  EXPECT_EQ(init.at("limits").at("maximumMessageBytes"), 65536);
  EXPECT_EQ(init.at("limits").at("healthTimeoutMs"), 5000);
  EXPECT_TRUE(init.at("configuration").as_object().contains("script"));

  // The whole object is compared, without regard to member order, so an additional member would
  // fail the test as surely as a wrong one. The session id taken from the initialize message must
  // come back unchanged here and in the stop.
  EXPECT_EQ(seen[1], json::parse(R"({"type":"host.observation.receipt","sessionId":")" + session +
                                 R"(","sourceEventId":"event-1","disposition":"spooled"})"));
  EXPECT_EQ(seen[2], json::parse(R"({"type":"host.stop","sessionId":")" + session +
                                 R"(","reason":"Vorhal test boundary reached"})"));
}

TEST(SessionTest, EverySessionGetsItsOwnId) {
  TempDir dir;
  // The connector exits right after saving the initialize message, so neither attempt can succeed.
  // Their results are ignored on purpose: only the two saved lines matter, and both attempts add
  // to the same file.
  json::array script = {step("save", {{"file", "seen"}, {"what", "initialize"}}), step("exit")};
  Recorder recorder;
  attempt(connector_config(dir.path(), script), recorder, 1);
  attempt(connector_config(dir.path(), script), recorder, 1);
  auto seen = saved_lines(dir.path() / "seen");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].at("sessionId"), seen[1].at("sessionId"));
}

// Runs one test body over tables of failures. A case brings its script, limits, boundary, expected
// failure and, if it needs one, an event cap; the suites below each feed in one table.
class SessionFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SessionFailureTest, EndsWithTheFailure) {
  const FailureCase& c = GetParam();
  TempDir dir;
  // A connector that finished its script stays alive, so that its exit cannot overtake the
  // failure under test.
  json::array script = c.script;
  script.push_back(step("sleep", {{"ms", 10000}}));
  SupervisorConfig config = connector_config(dir.path(), script);
  // Replaces the harness's limits as a whole, so a case's own limits are the only ones in force.
  config.limits = c.limits;
  if (c.maxEvents) config.evidenceCap.maxEvents = *c.maxEvents;
  Recorder recorder;
  auto result = attempt(config, recorder, c.boundary);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.expected) << result.error().text();
  // A script that ran to its end is still in its ten-second sleep at this point, so the check
  // passes only if the attempt itself ended the connector and collected it.
  EXPECT_TRUE(no_children_left());
}

// The suite name becomes the prefix of the test name and case_name supplies the end of it.
// GoogleTest needs those endings to be unique within a suite and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Handshake, SessionFailureTest, ::testing::ValuesIn(handshake_failures()),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Lifecycle, SessionFailureTest, ::testing::ValuesIn(lifecycle_failures()),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Ping, SessionFailureTest, ::testing::ValuesIn(ping_failures()), case_name);

INSTANTIATE_TEST_SUITE_P(Stop, SessionFailureTest, ::testing::ValuesIn(stop_failures()), case_name);
INSTANTIATE_TEST_SUITE_P(Evidence, SessionFailureTest, ::testing::ValuesIn(evidence_failures()),
                         case_name);

TEST(SessionTest, AcceptedStatusesHealthAndSourcesAreRecorded) {
  TempDir dir;
  // Walks through what a session must accept: "starting" twice, "ready" followed by "degraded", a
  // health report, a full source list and then an empty one. The observation comes last to show
  // that a degraded connector can still reach the boundary of 1.
  json::array script = {
      step("hello"),
      status("starting"),
      status("starting"),
      status("ready"),
      status("degraded"),
      step("health", {{"status", "warming"}, {"summary", "fan at 40%"}}),
      step("sources", {{"revision", 7}, {"count", 128}, {"sourceType", "weather.station"}}),
      step("sources", {{"revision", 8}, {"sources", json::array()}}),
      observation_step("event-1")};
  script = join(script, clean_stop());
  Recorder recorder;
  auto result = attempt(connector_config(dir.path(), script), recorder, 1);
  ASSERT_TRUE(result) << result.error().text();
  // The last two statuses come from clean_stop, after the boundary has been reached.
  EXPECT_THAT(recorder.details("connector.status"),
              ElementsAre("starting", "starting", "ready", "degraded", "stopping", "stopped"));
  EXPECT_THAT(recorder.details("connector.health"), ElementsAre("warming"));
  // The health event's detail is the status alone; the free-text summary reaches the recorder
  // separately and unaltered.
  EXPECT_THAT(recorder.summaries, ElementsAre(std::optional<std::string>("fan at 40%")));
  EXPECT_THAT(recorder.details("connector.sources"), ElementsAre("7", "8"));
  ASSERT_EQ(recorder.sources.size(), 2u);
  // Revision 7 delivers all 128 sources. Revision 8 delivers none, yet it still counts as a
  // publication and is recorded, rather than being dropped as empty.
  EXPECT_EQ(recorder.sources[0].size(), 128u);
  EXPECT_TRUE(recorder.sources[1].empty());
}

TEST(SessionTest, FailedStatusRecordsTheNormalizedCode) {
  TempDir dir;
  json::array script = then(
      ready_prefix(), {step("status", {{"status", "failed"}, {"detail", "Source_IO_Denied"}})});
  Recorder recorder;
  auto result = attempt(connector_config(dir.path(), script), recorder, 1);
  ASSERT_FALSE(result);
  // The failed status is recorded before the attempt ends, and nothing is recorded after it. The
  // connector's own wording, "Source_IO_Denied", does not appear as the detail; the code
  // "connector_failed" stands in its place.
  EXPECT_EQ(recorder.events.back(), ev("connector.status", "connector_failed"));
}

TEST(SessionTest, SilentConnectorIsPingedAndAnsweringKeepsItAlive) {
  TempDir dir;
  // Waiting in "read" keeps the connector silent until the host pings. Doing so twice shows that a
  // pong starts a new period of patience and does not merely postpone a single deadline.
  json::array script =
      then(ready_prefix(),
           {step("read", {{"expect", "host.ping"}}), step("save", {{"file", "ping"}}), step("pong"),
            step("read", {{"expect", "host.ping"}}), step("pong"), observation_step("e1")});
  script = join(script, clean_stop());
  SupervisorConfig config = connector_config(dir.path(), script);
  // Shortened from the 5000 ms the harness uses, since the test has to sit through two silent
  // spells.
  config.limits.healthTimeoutMs = 200;
  Recorder recorder;
  auto result = attempt(config, recorder, 1);
  ASSERT_TRUE(result) << result.error().text();
  // The exact list also shows that the pings stop once the connector talks again: there are two
  // pings, two pongs and then the ordinary end of a session.
  EXPECT_THAT(recorder.labels(),
              ElementsAre("host.initialize", "connector.hello", "host.start", "connector.status",
                          "host.ping", "connector.pong", "host.ping", "connector.pong",
                          "connector.observation", "host.observation.receipt", "host.stop",
                          "connector.status", "connector.status"));
  auto ping = saved_lines(dir.path() / "ping");
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      json::value_to<std::string>(ping[0].at("nonce")),
      std::regex("ping_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(SessionTest, ReceiptsCarryDispositionsAndRejectionsCountTowardTheBoundary) {
  TempDir dir;
  // The three events are answered as rejected, duplicate and spooled, in that order. The connector
  // saves each receipt so that the message it received can be compared with what the host
  // recorded.
  json::array script =
      then(ready_prefix(), {observation_step("bad-1"), step("save", {{"file", "r"}}),
                            observation_step("dup-2"), step("save", {{"file", "r"}}),
                            observation_step("new-3"), step("save", {{"file", "r"}})});
  script = join(script, clean_stop());
  Recorder recorder;
  // Only one of the three observations is spooled, so a boundary of 3 is reached only if
  // rejections and duplicates count as well. Otherwise the host would never send the stop that
  // clean_stop waits for.
  auto result = attempt(connector_config(dir.path(), script), recorder, 3);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_THAT(recorder.details("host.observation.receipt"),
              ElementsAre("rejected", "duplicate", "spooled"));
  EXPECT_EQ(recorder.count("host.stop"), 1u);
  auto receipts = saved_lines(dir.path() / "r");
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0].at("disposition"), "rejected");
  // The reason for a rejection travels to the connector in "detail"; the other two dispositions
  // leave the member out altogether.
  EXPECT_EQ(receipts[0].at("detail"), "Connector observation is outside the fixture");
  EXPECT_EQ(receipts[1].at("disposition"), "duplicate");
  EXPECT_FALSE(receipts[1].contains("detail"));
  EXPECT_FALSE(receipts[2].contains("detail"));
}

TEST(SessionTest, StopIsSentOnceAndImmediatelyAfterTheBoundaryReceipt) {
  TempDir dir;
  Recorder recorder;
  SupervisorConfig config = connector_config(dir.path());
  config.configuration["observationCount"] = 2;
  auto result = attempt(config, recorder, 2);
  ASSERT_TRUE(result) << result.error().text();
  auto labels = recorder.labels();
  // The inner search finds the first receipt and the outer one starts just past it, so this points
  // at the receipt that reaches the boundary of 2.
  auto second_receipt =
      std::find(std::find(labels.begin(), labels.end(), "host.observation.receipt") + 1,
                labels.end(), "host.observation.receipt");
  ASSERT_NE(second_receipt, labels.end());
  EXPECT_EQ(*(second_receipt + 1), "host.stop");
  EXPECT_EQ(recorder.count("host.stop"), 1u);
}

TEST(SessionTest, WithoutBoundaryNoStopIsRequested) {
  TempDir dir;
  // With no boundary the host has no reason to ask for a stop, so the connector leaves by itself
  // after two observations. Exit code 0 does not make that a success: closing stdout without
  // having been told to stop is a process failure.
  json::array script = then(ready_prefix(), {observation_step("e1"), observation_step("e2"),
                                             step("exit", {{"code", 0}})});
  Recorder recorder;
  auto result = attempt(connector_config(dir.path(), script), recorder, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorFailure::process_failure("connector closed stdout"));
  EXPECT_EQ(recorder.count("host.stop"), 0u);
  EXPECT_EQ(recorder.count("host.observation.receipt"), 2u);
}

TEST(SessionTest, FailingHooksEndTheSessionAsSinkRejection) {
  TempDir dir;
  {
    Recorder recorder;
    // Makes the hook that receives published sources refuse. Its text becomes the sink rejection,
    // and the sources event is not recorded, so the refusal comes first.
    recorder.fail_sources = "Connector published a source outside the selected fixture";
    auto result = attempt(connector_config(dir.path()), recorder, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConnectorFailure::sink_rejection(
                                  "Connector published a source outside the selected fixture"));
    EXPECT_EQ(recorder.count("connector.sources"), 0u);
  }
  {
    Recorder recorder;
    // Makes the event hook refuse the hello. The initialize event recorded earlier remains, the
    // refused one is not kept, and the session does not go on to host.start.
    recorder.fail_event = "connector.hello";
    auto result = attempt(connector_config(dir.path()), recorder, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConnectorFailure::sink_rejection("event refused"));
    EXPECT_THAT(recorder.labels(), ElementsAre("host.initialize"));
  }
  EXPECT_TRUE(no_children_left());
}

TEST(SessionTest, FullEvidenceEndsTheSessionBeforeTheNextMessage) {
  TempDir dir;
  // Full once the handshake's three events and "ready" are recorded: the health reports that
  // follow are never handled.
  json::array script = then(ready_prefix(), {step("health"), step("health")});
  script = join(script, clean_stop());
  Recorder recorder;
  // The hooks and the tally are handed straight to run_attempt here. run_blocking returns only
  // with the result, so both locals outlive the attempt that uses them.
  SessionHooks hooks = recorder.hooks();
  SupervisorConfig config = connector_config(dir.path(), script);
  config.evidenceCap.maxEvents = 3;
  RunTally tally;
  auto result = run_blocking(run_attempt(config, 1, tally, hooks));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorFailure::protocol_violation(
                                "connector sent more messages than one fixture run records"));
  // Shows that the cap is checked before a message is handled: the first health report ends the
  // session and leaves no trace in the record.
  EXPECT_EQ(recorder.count("connector.health"), 0u);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace vorhal::supervisor::testing
