/*
 * Pins down the JSON wire format in both directions: connector text is decoded into a message
 * variant, and host messages and report records are written back out as exact text. The tests are
 * driven by tables of named cases, so most new behaviour is covered by adding a row rather than a
 * test. The accepted texts are decoded twice over, once alone and once in ordered pairs into a
 * reused message, to expose state left behind by an earlier decode. The rejected texts are matched
 * on fragments of the error, while encoder output is compared byte for byte, including member
 * order and default values.
 */
#include "supervisor/message_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vorhal::supervisor {
namespace {

// Must end in exactly one closing brace with nothing after it. Two reject cases cut off the last
// character to append another member inside the identity object.
const std::string kIdentity =
    R"({"packageId":"dev.example.weather","packageVersion":"1.2.0",)"
    R"("manifestDigest":"sha256:aa","contributionId":"weather","executableDigest":"sha256:bb"})";

// The observation case compares the decoded protocol with these same three values, so change both
// together.
const std::string kProtocol =
    R"({"type":"weather.reading","contractVersion":3,"payloadSchemaDigest":"sha256:cc"})";

// Splices both arguments in as raw JSON, without quoting or escaping. That lets the reject table
// pass a payload such as [1,2] or null and still get a document that is well formed but has the
// wrong shape. The two braces at the end close the observation and then the message.
std::string observation_with(const std::string& protocol, const std::string& payload) {
  return R"({"type":"connector.observation","sessionId":"s","observation":{)"
         R"("sourceEventId":"e1","protocol":)" +
         protocol + R"(,"sourceId":"station-1","occurredAt":"t1","observedAt":"t2","payload":)" +
         payload + "}}";
}

// The check runs only after a successful decode. It picks the expected alternative with std::get,
// which throws when the variant holds another one, so a text decoded as the wrong message type
// fails the test. Every text must carry the session id "s", because the test loop compares it for
// all cases.
struct DecodeCase {
  std::string name;
  std::string text;
  std::function<void(const ConnectorToHostMessage&)> check;
};

std::vector<DecodeCase> decode_cases() {
  return {
      {"hello",
       R"({"type":"connector.hello","sessionId":"s","protocolVersion":1,"identity":)" + kIdentity +
           "}",
       [](const ConnectorToHostMessage& m) {
         const auto& hello = std::get<HelloMessage>(m);
         EXPECT_EQ(hello.protocolVersion, 1u);
         EXPECT_EQ(hello.identity.packageId, "dev.example.weather");
         EXPECT_EQ(hello.identity.executableDigest, "sha256:bb");
       }},
      {"tag last and member order free",
       R"({"nonce":"n","occurredAt":"t","sessionId":"s","type":"connector.pong"})",
       [](const ConnectorToHostMessage& m) {
         // The tag is the last member here, so the three members before it are met while the
         // message type is still unknown.
         const auto& pong = std::get<PongMessage>(m);
         EXPECT_EQ(pong.nonce, "n");
         EXPECT_EQ(pong.occurredAt, "t");
       }},
      {"extra member on pong ignored",
       R"({"type":"connector.pong","sessionId":"s","occurredAt":"t","nonce":"n",)"
       R"("extra":{"deep":[1,2,{"x":null}]}})",
       [](const ConnectorToHostMessage& m) { EXPECT_EQ(std::get<PongMessage>(m).nonce, "n"); }},
      {"status with null detail",
       R"({"type":"connector.status","sessionId":"s","status":"ready","detail":null,)"
       R"("occurredAt":"t"})",
       [](const ConnectorToHostMessage& m) {
         const auto& status = std::get<StatusMessage>(m);
         EXPECT_EQ(status.status, "ready");
         // An explicit null and a missing member must give the same result, an empty optional; the
         // next case covers the missing one.
         EXPECT_FALSE(status.detail.has_value());
       }},
      {"status without detail",
       R"({"type":"connector.status","sessionId":"s","status":"ready","occurredAt":"t"})",
       [](const ConnectorToHostMessage& m) {
         EXPECT_FALSE(std::get<StatusMessage>(m).detail.has_value());
       }},
      {"status with detail",
       R"({"type":"connector.status","sessionId":"s","status":"failed",)"
       R"("detail":"source_io_denied","occurredAt":"t"})",
       [](const ConnectorToHostMessage& m) {
         EXPECT_EQ(std::get<StatusMessage>(m).detail.value_or(""), "source_io_denied");
       }},
      {"health defaults",
       R"({"type":"connector.health","sessionId":"s","status":"ok","occurredAt":"t"})",
       [](const ConnectorToHostMessage& m) {
         const auto& health = std::get<HealthMessage>(m);
         EXPECT_FALSE(health.summary.has_value());
         // A missing checks member is an empty list, not an error, although a checks member that
         // is not an array is rejected.
         EXPECT_TRUE(health.checks.empty());
       }},
      {"health with summary and checks of any kind",
       R"({"type":"connector.health","sessionId":"s","status":"ok","occurredAt":"t",)"
       R"("summary":"fine","checks":[1,"two",{"three":3},null]})",
       [](const ConnectorToHostMessage& m) {
         const auto& health = std::get<HealthMessage>(m);
         EXPECT_EQ(health.summary.value_or(""), "fine");
         // Elements may be of mixed kinds, and the trailing null counts as one: number, string,
         // object and null make four.
         EXPECT_EQ(health.checks.size(), 4u);
       }},
      {"sources with and without metadata",
       R"({"type":"connector.sources","sessionId":"s","revision":18446744073709551615,)"
       R"("observedAt":"t","sources":[{"sourceId":"a","sourceType":"station","displayName":"A"},)"
       R"({"sourceId":"b","sourceType":"station","displayName":"B","metadata":{"k":[1]}}]})",
       [](const ConnectorToHostMessage& m) {
         const auto& sources = std::get<SourcesMessage>(m);
         // This is 2^64 - 1, the largest unsigned 64-bit value. It fits no signed 64-bit integer,
         // and a double would round it to 2^64, so it shows that the number is read as unsigned
         // throughout.
         EXPECT_EQ(sources.revision, 18446744073709551615u);
         // Has to stop the check on a mismatch, since the next two lines index the list.
         ASSERT_EQ(sources.sources.size(), 2u);
         // The first source has no metadata member and the second has one key; the missing one
         // reads as an empty object.
         EXPECT_TRUE(sources.sources[0].metadata.empty());
         EXPECT_EQ(sources.sources[1].metadata.size(), 1u);
       }},
      {"observation", observation_with(kProtocol, R"({"celsius":21.5})"),
       [](const ConnectorToHostMessage& m) {
         const auto& observation = std::get<ObservationMessage>(m).observation;
         // The parentheses around the braced value keep the preprocessor from treating its commas
         // as separators between macro arguments.
         EXPECT_EQ(observation.protocol,
                   (ObservationProtocolIdentity{"weather.reading", 3, "sha256:cc"}));
         EXPECT_EQ(observation.sourceId, "station-1");
         // 21.5 has an exact binary representation, so plain equality is enough and no tolerance
         // is needed.
         EXPECT_EQ(observation.payload.at("celsius").as_double(), 21.5);
       }},
      {"observation with an empty payload", observation_with(kProtocol, "{}"),
       [](const ConnectorToHostMessage& m) {
         // An empty object is a valid payload. The reject table holds the other side of the rule:
         // an array or null is not.
         EXPECT_TRUE(std::get<ObservationMessage>(m).observation.payload.empty());
       }},
      {"carriage return and spaces around the document",
       " \t{\"type\":\"connector.pong\",\"sessionId\":\"s\",\"occurredAt\":\"t\",\"nonce\":\"n\"}"
       " \r",
       [](const ConnectorToHostMessage& m) { EXPECT_EQ(std::get<PongMessage>(m).nonce, "n"); }},
      {"escaped tag in first place",
       R"({"type":"connector\u002epong","sessionId":"s","occurredAt":"t","nonce":"n"})",
       [](const ConnectorToHostMessage& m) { EXPECT_EQ(std::get<PongMessage>(m).nonce, "n"); }},
  };
}

TEST(MessageCodecTest, DecodesConnectorMessages) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_connector_message(c.text);
    // Guards the dereferences below. A failure here leaves the whole test, so the rows after the
    // failing one are not run.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(session_id_of(*decoded), "s");
    c.check(*decoded);
  }
}

// A frame reader decodes every frame into the same message: nothing an earlier message left there
// may show through a later one.
TEST(MessageCodecTest, DecodingOverAnEarlierMessageGivesTheFreshResult) {
  const auto cases = decode_cases();
  for (const auto& earlier : cases) {
    for (const auto& later : cases) {
      SCOPED_TRACE(earlier.name + " then " + later.name);
      // Declared inside the inner loop so that each pair starts from a default message and only
      // the earlier text can have left anything in it.
      ConnectorToHostMessage message;
      std::string error;
      ASSERT_TRUE(decode_connector_message(earlier.text, message, error)) << error;
      ASSERT_TRUE(decode_connector_message(later.text, message, error)) << error;
      auto fresh = decode_connector_message(later.text);
      ASSERT_TRUE(fresh.has_value()) << fresh.error();
      // Compares whole messages, so it also catches leftovers in members that the row's own check
      // ignores. For example, after the health case with a summary and four checks, the case with
      // health defaults must come out with no summary and an empty list.
      EXPECT_TRUE(message == *fresh);
    }
  }
}

// Fragments are matched as substrings, which leaves the wording around them free to change.
struct RejectCase {
  std::string name;
  std::string text;
  std::vector<std::string> fragments;  // all must appear in the error
};

TEST(MessageCodecTest, RejectsMalformedConnectorMessages) {
  // Starts with a comma and closes the object, so the text before it must be an open object with
  // at least one member. Since the tail supplies nonce "n", a prefix that already holds nonce "m"
  // produces the duplicate member case.
  const std::string pong_tail = R"(,"sessionId":"s","occurredAt":"t","nonce":"n"})";
  // Strictness depends on the place: an unknown member is an error inside the identity and the
  // observation, whereas the decode table shows one being ignored at the top level of a pong.
  // Duplicates are errors even when both values agree, as with the repeated connector.pong tag.
  // Numeric rows sit at the edge of their type: 4294967296 is 2^32, one more than an unsigned
  // 32-bit field can hold, and 1.0 is refused for an integer field despite being a whole number.
  const std::vector<RejectCase> cases = {
      {"empty", "", {"EOF"}},
      {"not an object", "[1]", {"invalid type"}},
      {"missing tag", R"({"sessionId":"s"})", {"missing field `type`"}},
      {"tag not a string", R"({"type":7,"sessionId":"s"})", {"invalid type"}},
      {"unknown tag lists the six tags",
       R"({"type":"connector.goodbye","sessionId":"s"})",
       {"unknown variant `connector.goodbye`", "connector.hello", "connector.status",
        "connector.health", "connector.sources", "connector.observation", "connector.pong"}},
      {"tag is case sensitive", R"({"type":"Connector.Pong")" + pong_tail, {"unknown variant"}},
      {"tag that only starts like a known one",
       R"({"type":"connector.pongs")" + pong_tail,
       {"unknown variant `connector.pongs`"}},
      {"known tag then garbage",
       R"({"type":"connector.pong"x)" + pong_tail,
       {"expected `,` or `}`"}},
      {"duplicate tag",
       R"({"type":"connector.pong","type":"connector.pong")" + pong_tail,
       {"duplicate field `type`"}},
      {"duplicate tag with another value",
       R"({"type":"connector.pong","type":"connector.hello")" + pong_tail,
       {"duplicate field `type`"}},
      {"duplicate member of the message",
       R"({"type":"connector.pong","nonce":"m")" + pong_tail,
       {"duplicate field `nonce`"}},
      {"missing member",
       R"({"type":"connector.pong","sessionId":"s","occurredAt":"t"})",
       {"missing field `nonce`"}},
      {"wrong type of member",
       R"({"type":"connector.pong","sessionId":1,"occurredAt":"t",)"
       R"("nonce":"n"})",
       {"invalid type"}},
      {"extra member in hello identity",
       R"({"type":"connector.hello","sessionId":"s","protocolVersion":1,"identity":)" +
           kIdentity.substr(0, kIdentity.size() - 1) + R"(,"channel":"beta"}})",
       {"unknown field `channel`"}},
      {"duplicate member in hello identity",
       R"({"type":"connector.hello","sessionId":"s","protocolVersion":1,"identity":)" +
           kIdentity.substr(0, kIdentity.size() - 1) + R"(,"packageId":"x"}})",
       {"duplicate field `packageId`"}},
      {"protocolVersion 1.0",
       R"({"type":"connector.hello","sessionId":"s","protocolVersion":1.0,"identity":)" +
           kIdentity + "}",
       {"floating point"}},
      {"protocolVersion -1",
       R"({"type":"connector.hello","sessionId":"s","protocolVersion":-1,"identity":)" + kIdentity +
           "}",
       {"-1"}},
      {"protocolVersion as text",
       R"({"type":"connector.hello","sessionId":"s","protocolVersion":"1","identity":)" +
           kIdentity + "}",
       {"invalid type"}},
      {"contractVersion one past u32",
       observation_with(
           R"({"type":"weather.reading","contractVersion":4294967296,"payloadSchemaDigest":"d"})",
           "{}"),
       {"4294967296"}},
      {"payload array", observation_with(kProtocol, "[1,2]"), {"invalid type"}},
      {"payload null", observation_with(kProtocol, "null"), {"invalid type"}},
      {"unknown member in observation",
       R"({"type":"connector.observation","sessionId":"s","observation":{"sourceEventId":"e",)"
       R"("protocol":)" +
           kProtocol +
           R"(,"sourceId":"a","occurredAt":"t","observedAt":"t","payload":{},"note":1}})",
       {"unknown field `note`"}},
      {"metadata array",
       R"({"type":"connector.sources","sessionId":"s","revision":1,"observedAt":"t","sources":)"
       R"([{"sourceId":"a","sourceType":"station","displayName":"A","metadata":[]}]})",
       {"invalid type"}},
      {"source missing displayName",
       R"({"type":"connector.sources","sessionId":"s","revision":1,"observedAt":"t","sources":)"
       R"([{"sourceId":"a","sourceType":"station"}]})",
       {"missing field `displayName`"}},
      {"revision negative",
       R"({"type":"connector.sources","sessionId":"s","revision":-1,"observedAt":"t",)"
       R"("sources":[]})",
       {"-1"}},
      {"checks not an array",
       R"({"type":"connector.health","sessionId":"s","status":"ok","occurredAt":"t",)"
       R"("checks":{}})",
       {"invalid type"}},
      {"status detail wrong type",
       R"({"type":"connector.status","sessionId":"s","status":"failed","detail":5,)"
       R"("occurredAt":"t"})",
       {"invalid type"}},
      {"second document on the line",
       R"({"type":"connector.pong")" + pong_tail + R"( {"type":"connector.pong"})",
       {"trailing characters"}},
      {"syntax error before the tag",
       R"({"sessionId":"s",,"type":"connector.pong"})",
       {"line 1 column"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_connector_message(c.text);
    // The error is read only once the decode is known to have failed.
    ASSERT_FALSE(decoded.has_value());
    // Each fragment is searched from the start of the error, so their order in the row does not
    // matter. The row for the unknown tag uses this to require all six valid tags in the text.
    for (const auto& fragment : c.fragments) {
      EXPECT_NE(decoded.error().find(fragment), std::string::npos)
          << "missing \"" << fragment << "\" in: " << decoded.error();
    }
    // Every rejection must also give a position, even for empty input and for errors of meaning
    // such as a missing member.
    EXPECT_NE(decoded.error().find(" at line "), std::string::npos) << decoded.error();
  }
}

// The brackets are balanced and sit in a member that a pong would otherwise ignore, so depth is
// the only reason to reject this text. It shows that the limit also holds while skipping values
// nobody will use.
TEST(MessageCodecTest, RejectsNestingDeeperThanTheLimit) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto decoded = decode_connector_message(
      R"({"type":"connector.pong","sessionId":"s","occurredAt":"t","nonce":"n","x":)" + deep + "}");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().find("recursion limit"), std::string::npos) << decoded.error();
}

TEST(MessageCodecTest, EncodesHostMessagesByteExact) {
  // Keys are inserted in reverse order at both levels, zeta before alpha and b before a. The
  // expected text has them sorted, which shows that insertion order does not leak into the output.
  json::Object configuration;
  configuration["zeta"] = 1;
  configuration["alpha"] = json::Object{{"b", true}, {"a", nullptr}};
  // The limits are left at their defaults, and the expected text spells those out. Changing a
  // default therefore breaks this row and the bare one below.
  const InitializeMessage initialize{
      .sessionId = "sidecar_session_1",
      .protocolVersion = 1,
      .expectedIdentity = {"dev.example", "1.0.0", "sha256:m", "weather", "sha256:e"},
      .observationProtocols = {{"weather.reading", 3, "sha256:p"}},
      .configuration = configuration,
      .grantedResources = {{"network", "tcp://127.0.0.1:8080", {"connect"}}},
      .networkBrokers = {{"tcp://127.0.0.1:8080", 64}},
      .limits = {},
  };
  // Only the session id is set. The expected text shows that empty strings, lists and objects are
  // still written, and that the protocol version defaults to 1.
  InitializeMessage bare_initialize;
  bare_initialize.sessionId = "s";
  // A receipt without a detail leaves the member out instead of writing null. In the last row a
  // quote and a newline are escaped, while the two UTF-8 bytes of the accented letter pass through
  // unchanged; its final piece is an ordinary literal because a raw one would not turn \xc3 into a
  // byte.
  const std::vector<std::pair<HostToConnectorMessage, std::string>> cases = {
      {initialize,
       R"({"type":"host.initialize","sessionId":"sidecar_session_1","protocolVersion":1,)"
       R"("expectedIdentity":{"packageId":"dev.example","packageVersion":"1.0.0",)"
       R"("manifestDigest":"sha256:m","contributionId":"weather","executableDigest":"sha256:e"},)"
       R"("observationProtocols":[{"type":"weather.reading","contractVersion":3,)"
       R"("payloadSchemaDigest":"sha256:p"}],"configuration":{"alpha":{"a":null,"b":true},)"
       R"("zeta":1},"grantedResources":[{"kind":"network","resource":"tcp://127.0.0.1:8080",)"
       R"("access":["connect"]}],"networkBrokers":[{"resource":"tcp://127.0.0.1:8080",)"
       R"("fileDescriptor":64}],"limits":{"maximumMessageBytes":65536,"startupTimeoutMs":3000,)"
       R"("healthTimeoutMs":3000,"shutdownGraceMs":2000,"memoryLimitMiB":128,)"
       R"("maximumRestarts":2,"restartWindowMs":60000,"initialBackoffMs":25,)"
       R"("maximumBackoffMs":50}})"},
      {bare_initialize,
       R"({"type":"host.initialize","sessionId":"s","protocolVersion":1,)"
       R"("expectedIdentity":{"packageId":"","packageVersion":"","manifestDigest":"",)"
       R"("contributionId":"","executableDigest":""},"observationProtocols":[],)"
       R"("configuration":{},"grantedResources":[],"networkBrokers":[],"limits":{)"
       R"("maximumMessageBytes":65536,"startupTimeoutMs":3000,"healthTimeoutMs":3000,)"
       R"("shutdownGraceMs":2000,"memoryLimitMiB":128,"maximumRestarts":2,)"
       R"("restartWindowMs":60000,"initialBackoffMs":25,"maximumBackoffMs":50}})"},
      {StartMessage{"s"}, R"({"type":"host.start","sessionId":"s"})"},
      {StopMessage{"s", "Vorhal test boundary reached"},
       R"({"type":"host.stop","sessionId":"s","reason":"Vorhal test boundary reached"})"},
      {PingMessage{"s", "ping_1"}, R"({"type":"host.ping","sessionId":"s","nonce":"ping_1"})"},
      {ReceiptMessage{"s", "e1", "spooled", std::nullopt},
       R"({"type":"host.observation.receipt","sessionId":"s","sourceEventId":"e1",)"
       R"("disposition":"spooled"})"},
      {ReceiptMessage{"s", "e\"1", "rejected", "bad\npayload \xc3\xa9"},
       R"({"type":"host.observation.receipt","sessionId":"s","sourceEventId":"e\"1",)"
       R"("disposition":"rejected","detail":"bad\npayload )"
       "\xc3\xa9\"}"},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(encode_host_message(message), expected);
  }
}

// Two ordering rules meet in one record: the fixed members follow the order of declaration, and
// the free-form object inside is sorted by key. Here z is inserted before m and is written after
// it.
TEST(MessageCodecTest, ReportRecordsKeepDeclaredOrderAndSortGenericValues) {
  ConnectorSource source{"a", "station", "Station A", json::Object{{"z", 1}, {"m", 2}}};
  json::Writer source_writer(json::Style::kCompact);
  write_record(source_writer, source);
  EXPECT_EQ(source_writer.text(),
            R"({"sourceId":"a","sourceType":"station","displayName":"Station A",)"
            R"("metadata":{"m":2,"z":1}})");

  // The initialisers are positional, so reordering the members of the struct changes what these
  // values mean as well as the text expected below.
  ConnectorObservation observation{"e1", {"weather.reading", 3, "sha256:p"}, "a", "t1",
                                   "t2", json::Object{{"b", 1}, {"a", 2}}};
  json::Writer observation_writer(json::Style::kCompact);
  write_record(observation_writer, observation);
  EXPECT_EQ(observation_writer.text(),
            R"({"sourceEventId":"e1","protocol":{"type":"weather.reading","contractVersion":3,)"
            R"("payloadSchemaDigest":"sha256:p"},"sourceId":"a","occurredAt":"t1",)"
            R"("observedAt":"t2","payload":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace vorhal::supervisor
