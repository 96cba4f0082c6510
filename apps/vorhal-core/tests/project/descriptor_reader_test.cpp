/*
 * Pins how a connector project descriptor is read from JSON text into records: required, optional,
 * unknown and repeated members, integer ranges, nesting depth, and the wording and position of
 * diagnostics. A typical test takes a valid TestProject, patches its JSON, serializes it and reads
 * the text back. Faults that a JSON object cannot hold, such as a repeated member or a number
 * spelled 2.0, are put into the serialized text instead. The last tests write the shared records
 * with json::Writer and read them again with json::Cursor.
 */
#include "project/descriptor_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "project/loader.h"
#include "support/json_writer.h"
#include "test_project.h"

namespace vorhal::project {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::TestProject;

// Expected messages are mostly matched as this prefix plus the start of the diagnostic, which
// leaves the list of expected names and the position open.
constexpr char kInvalid[] = "Connector project descriptor is invalid: ";

// Replaces the one occurrence of `from` in `text`.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // A fragment that is not found fails the test here and the text is returned unchanged, because
  // replacing at npos would throw. Such a failure usually means that the serialized descriptor
  // changed and the fragment must follow.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// If the text parses after all, the failure is recorded and an empty string returned, since a
// successful result has no error to read. The caller's matcher then fails too, but the test keeps
// running.
std::string parse_error(const std::string& text) {
  auto parsed = parse_and_validate_descriptor(text);
  EXPECT_FALSE(parsed) << text;
  return parsed ? std::string() : parsed.error();
}

TEST(DescriptorReader, MinimalProjectReadsEveryMember) {
  TestProject p = TestProject::configurable();
  // The outer braces hold one element, itself a list of key-value pairs, so this becomes an array
  // with one object. Likewise {"read"} becomes an array with one string.
  p.descriptor["requestedResources"] = {
      {{"kind", "storage.installation"}, {"resource", "installation"}, {"access", {"read"}}}};
  auto project = read_descriptor(p.text());
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->schema, "orvane.vorhal-connector-project");
  EXPECT_EQ(project->schemaVersion, 3u);
  EXPECT_EQ(project->identity.packageId, "acme.weather");
  EXPECT_EQ(project->identity.binaryName, "weather-station");
  ASSERT_EQ(project->declaration.observationProtocols.size(), 1u);
  EXPECT_EQ(project->declaration.observationProtocols[0].payloadSchemaFile, "schemas/reading.json");
  ASSERT_TRUE(project->configuration);
  EXPECT_EQ(project->configuration->formFile, "configuration/form.json");
  ASSERT_EQ(project->requestedResources.size(), 1u);
  EXPECT_EQ(project->requestedResources[0],
            (ConnectorResourceGrant{"storage.installation", "installation", {"read"}}));
  EXPECT_EQ(project->activityContract.contributionId, "acme.monitor");
  ASSERT_EQ(project->scenarios.size(), 1u);
  EXPECT_EQ(project->scenarios[0].configuration.at("station"), "north");
  EXPECT_EQ(project->scenarios[0].expectedObservationCount, 1u);
}

// The two optional members treat null differently. For configuration, null means the same as
// leaving it out. For requestedResources, a missing member and an empty array both give an empty
// list, but null is an error.
TEST(DescriptorReader, OptionalMembers) {
  TestProject p = TestProject::minimal();
  auto absent = read_descriptor(p.text());
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->configuration);
  EXPECT_TRUE(absent->requestedResources.empty());

  p.descriptor["configuration"] = nullptr;
  p.descriptor["requestedResources"] = boost::json::array{};
  auto null_configuration = read_descriptor(p.text());
  ASSERT_TRUE(null_configuration) << null_configuration.error();
  EXPECT_FALSE(null_configuration->configuration);

  p.descriptor["requestedResources"] = nullptr;
  EXPECT_THAT(parse_error(p.text()),
              StartsWith(std::string(kInvalid) + "invalid type: null, expected a sequence"));
}

// The members come in an unusual order, with scenarios first and schema last, so the reader cannot
// rely on having seen schemaVersion before the rest. The text goes through the validating entry
// point, so it must describe an acceptable project and not merely be readable; schema version 2 is
// accepted here.
TEST(DescriptorReader, MembersInAnyOrderAndSurroundingWhitespace) {
  const std::string text = R"( 
	{"scenarios": [{"expectedObservationCount": 1, "expectedProtocolTypes": ["acme.reading"],
     "expectedSourceIds": ["s"], "configuration": {}, "label": "L", "id": "i"}],
   "activityContract": {"manualFallback": true, "acceptedProtocols": [
     {"payloadSchemaFile": "r.json", "contractVersion": 1, "type": "acme.reading"}],
     "contributionId": "acme.monitor"},
   "declaration": {"observationProtocols": [
     {"payloadSchemaFile": "r.json", "contractVersion": 1, "type": "acme.reading"}],
     "sourceTypes": ["acme.station"]},
   "identity": {"binaryName": "b", "displayName": "d", "contributionId": "acme.c",
     "packageVersion": "1", "packageId": "acme.p"},
   "schemaVersion": 2, "schema": "orvane.vorhal-connector-project"}
  )";
  auto project = parse_and_validate_descriptor(text);
  ASSERT_TRUE(project) << project.error();
  EXPECT_TRUE(project->activityContract.manualFallback);
  EXPECT_EQ(project->identity.packageId, "acme.p");
}

// A fixture's configuration is free-form data, so a repeated key is allowed and the last value
// wins. The descriptor's own records refuse repetition instead.
TEST(DescriptorReader, FixtureConfigurationKeepsLastRepeatedMember) {
  TestProject p = TestProject::minimal();
  p.fixture(0)["configuration"] = {{"mode", "first"}};
  // The repetition is made in the text because a JSON object holds a key once. Reading mode,
  // other, mode leaves two members, with mode set to "last".
  const std::string text =
      replace_once(p.text(), R"("mode":"first")", R"("mode":"first","other":1,"mode":"last")");
  auto project = read_descriptor(text);
  ASSERT_TRUE(project) << project.error();
  const json::Object& configuration = project->scenarios[0].configuration;
  EXPECT_EQ(configuration.size(), 2u);
  EXPECT_EQ(configuration.at("mode"), "last");
}

// Adds a stray member to each kind of record in turn. The configurable project is used because the
// minimal one has no configuration object to patch.
TEST(DescriptorReader, UnknownMemberAtEveryLevel) {
  struct Case {
    const char* where;
    std::function<void(TestProject&)> patch;
  };
  const Case cases[] = {
      {"top level", [](TestProject& p) { p.descriptor["extra"] = 1; }},
      {"identity", [](TestProject& p) { p.identity()["extra"] = 1; }},
      {"declaration", [](TestProject& p) { p.declaration()["extra"] = 1; }},
      {"declared protocol", [](TestProject& p) { p.declared()[0].as_object()["extra"] = 1; }},
      {"accepted protocol", [](TestProject& p) { p.accepted()[0].as_object()["extra"] = 1; }},
      {"activity", [](TestProject& p) { p.activity()["extra"] = 1; }},
      {"fixture", [](TestProject& p) { p.fixture(0)["extra"] = 1; }},
      {"configuration",
       [](TestProject& p) { p.descriptor["configuration"].as_object()["extra"] = 1; }},
      {"requested resource",
       [](TestProject& p) {
         // The resource is complete apart from the stray member, so the unknown field is the sole
         // fault that can be reported.
         p.descriptor["requestedResources"] = {
             {{"kind", "k"}, {"resource", "r"}, {"access", boost::json::array{}}, {"extra", 1}}};
       }},
  };
  for (const Case& c : cases) {
    TestProject p = TestProject::configurable();
    c.patch(p);
    const std::string error = parse_error(p.text());
    EXPECT_THAT(error, StartsWith(std::string(kInvalid) + "unknown field `extra`, expected"))
        << c.where;
    EXPECT_THAT(error, MatchesRegex(".* at line 1 column [0-9]+")) << c.where;
  }
}

TEST(DescriptorReader, RepeatedMemberAtEveryLevel) {
  // The opening quote is part of the fragment, so "version":1 cannot match inside a longer name
  // such as schemaVersion or contractVersion.
  const char* const members[] = {
      R"("schemaVersion":3)",
      R"("packageId":"acme.weather")",
      R"("sourceTypes":["acme.station"])",
      R"("version":1)",
      R"("manualFallback":false)",
      R"("label":"Smoke")",
      R"("expectedObservationCount":1)",
  };
  for (const std::string member : members) {
    const std::string text =
        replace_once(TestProject::configurable().text(), member, member + "," + member);
    // Takes the name between the first two quotes. For "label":"Smoke" the second quote is at
    // index 6, so five characters from index 1 give label.
    const std::string name = member.substr(1, member.find('"', 1) - 1);
    EXPECT_THAT(parse_error(text),
                StartsWith(std::string(kInvalid) + "duplicate field `" + name + "`"));
  }
  // Inside a protocol declaration (the same record type for both lists).
  const std::string text = replace_once(TestProject::minimal().text(), R"("contractVersion":1,)",
                                        R"("contractVersion":1,"contractVersion":1,)");
  EXPECT_THAT(parse_error(text),
              StartsWith(std::string(kInvalid) + "duplicate field `contractVersion`"));
}

// The configuration case removes the member from a fixture, where it is required, unlike the
// optional member of the same name at the top level. The formFile case again needs the
// configurable project.
TEST(DescriptorReader, MissingRequiredMember) {
  struct Case {
    const char* member;
    std::function<void(TestProject&)> patch;
  };
  const Case cases[] = {
      {"schema", [](TestProject& p) { p.descriptor.erase("schema"); }},
      {"scenarios", [](TestProject& p) { p.descriptor.erase("scenarios"); }},
      {"activityContract", [](TestProject& p) { p.descriptor.erase("activityContract"); }},
      {"binaryName", [](TestProject& p) { p.identity().erase("binaryName"); }},
      {"payloadSchemaFile",
       [](TestProject& p) { p.declared()[0].as_object().erase("payloadSchemaFile"); }},
      {"manualFallback", [](TestProject& p) { p.activity().erase("manualFallback"); }},
      {"configuration", [](TestProject& p) { p.fixture(0).erase("configuration"); }},
      {"formFile",
       [](TestProject& p) { p.descriptor["configuration"].as_object().erase("formFile"); }},
  };
  for (const Case& c : cases) {
    TestProject p = TestProject::configurable();
    c.patch(p);
    EXPECT_THAT(parse_error(p.text()),
                StartsWith(std::string(kInvalid) + "missing field `" + c.member + "`"));
  }
}

// Whether a number is an integer depends on its spelling: 2.0 and 3e0 are floating point although
// their values are whole. An integer outside the range gives "invalid value", another kind of
// value gives "invalid type", and the diagnostic quotes the number as it was written.
TEST(DescriptorReader, IntegerRanges) {
  struct Case {
    const char* member;  // as it appears in the serialized minimal descriptor
    const char* value;
    const char* diagnostic;
  };
  // 4294967296 is 2^32, one more than a u32 can hold, and 18446744073709551616 is 2^64, one more
  // than a u64 can hold.
  const Case cases[] = {
      {R"("schemaVersion":3)", "2.0", "invalid type: floating point `2.0`, expected u32"},
      {R"("schemaVersion":3)", "-1", "invalid value: integer `-1`, expected u32"},
      {R"("schemaVersion":3)", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {R"("schemaVersion":3)", "3e0", "invalid type: floating point `3e0`, expected u32"},
      {R"("schemaVersion":3)", "\"3\"", "invalid type: string \"3\", expected u32"},
      {R"("contractVersion":1)", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {R"("contractVersion":1)", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {R"("version":1)", "-1", "invalid value: integer `-1`, expected u32"},
      {R"("expectedObservationCount":1)", "18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"("expectedObservationCount":1)", "1.5",
       "invalid type: floating point `1.5`, expected u64"},
  };
  for (const Case& c : cases) {
    std::string member = c.member;
    // Keeps the name with its colon, so that another value can follow. From "version":1 it takes
    // "version": and the replacement becomes "version":-1.
    const std::string name = member.substr(0, member.find(':') + 1);
    // The value is placed in the text directly, because a parsed number would not keep its
    // spelling once serialized, and one case exceeds what an integer value can store.
    const std::string text =
        replace_once(TestProject::configurable().text(), member, name + c.value);
    EXPECT_THAT(parse_error(text), StartsWith(std::string(kInvalid) + c.diagnostic)) << c.value;
  }
  // The largest values are read exactly.
  TestProject p = TestProject::minimal();
  // These are the top values of the two ranges, one below the refused ones. Reading them through a
  // double would lose the last digits of the 64-bit count.
  p.declared()[0].as_object()["contractVersion"] = 4294967295u;
  p.fixture(0)["expectedObservationCount"] = 18446744073709551615u;
  auto project = read_descriptor(p.text());
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->declaration.observationProtocols[0].contractVersion, 4294967295u);
  EXPECT_EQ(project->scenarios[0].expectedObservationCount, 18446744073709551615u);
}

// Each patch changes one value to another JSON type. A fixture's configuration may not be null,
// although the project's own configuration may.
TEST(DescriptorReader, WrongValueTypes) {
  struct Case {
    std::function<void(TestProject&)> patch;
    const char* diagnostic;
  };
  const Case cases[] = {
      {[](TestProject& p) { p.descriptor["identity"] = boost::json::array{}; },
       "invalid type: sequence, expected struct ProjectIdentity"},
      {[](TestProject& p) { p.activity()["manualFallback"] = "false"; },
       "invalid type: string \"false\", expected a boolean"},
      {[](TestProject& p) { p.fixture(0)["configuration"] = boost::json::array{}; },
       "invalid type: sequence"},
      {[](TestProject& p) { p.fixture(0)["configuration"] = nullptr; }, "invalid type: null"},
      {[](TestProject& p) { p.declaration()["sourceTypes"] = {1}; },
       "invalid type: integer `1`, expected a string"},
      {[](TestProject& p) { p.descriptor["scenarios"] = nullptr; },
       "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    TestProject p = TestProject::minimal();
    c.patch(p);
    EXPECT_THAT(parse_error(p.text()), StartsWith(std::string(kInvalid) + c.diagnostic));
  }
}

// The text must contain exactly one JSON value, an object, with nothing but JSON whitespace around
// it. An empty text and one of blanks alone both end before a value begins.
TEST(DescriptorReader, DocumentShape) {
  EXPECT_THAT(parse_error(""), StartsWith(std::string(kInvalid) + "EOF while parsing a value"));
  EXPECT_THAT(parse_error("  \n"), StartsWith(std::string(kInvalid) + "EOF while parsing"));
  const std::string valid = TestProject::minimal().text();
  EXPECT_THAT(parse_error(valid + " {}"),
              StartsWith(std::string(kInvalid) + "trailing characters at line 1 column "));
  EXPECT_THAT(parse_error(valid + "x"), HasSubstr("trailing characters"));
  // Cutting the last character removes the closing brace of the outermost object, so the reader
  // meets the end of the text while still inside it.
  EXPECT_THAT(parse_error(valid.substr(0, valid.size() - 1)), HasSubstr("EOF while parsing"));
  EXPECT_THAT(parse_error("[]"), StartsWith(std::string(kInvalid) + "invalid type: sequence"));
  EXPECT_THAT(parse_error("\"orvane\""),
              StartsWith(std::string(kInvalid) + "invalid type: string"));
  EXPECT_THAT(parse_error("null"), StartsWith(std::string(kInvalid) + "invalid type: null"));
  // Whitespace beyond space, tab, line feed and carriage return is not JSON whitespace.
  EXPECT_THAT(parse_error("\f" + valid), StartsWith(kInvalid));
  EXPECT_TRUE(parse_and_validate_descriptor(" \t\r\n" + valid + " \t\r\n"));
}

TEST(DescriptorReader, PositionOfTheFaultIsReported) {
  const std::string text =
      "{\n  \"schema\": \"orvane.vorhal-connector-project\",\n  \"bogus\": 1\n}";
  EXPECT_THAT(parse_error(text),
              MatchesRegex(std::string(kInvalid) + "unknown field `bogus`, expected one of .* at "
                                                   "line 3 column [0-9]+"));
}

// The outermost object is level 1; a fixture configuration can carry arbitrary nesting.
std::string descriptor_with_depth(int levels) {
  TestProject p = TestProject::minimal();
  p.fixture(0)["configuration"] = {{"deep", "PLACEHOLDER"}};
  // For 127 levels this gives 123 nested arrays inside the four enclosing levels. The argument
  // must be at least 5: with 4 no value would replace the placeholder and the text would not be
  // JSON.
  const int arrays = levels - 4;  // descriptor, scenarios, fixture, configuration
  // The quotes belong to the fragment, so the whole string value gives way to the brackets.
  return replace_once(p.text(), "\"PLACEHOLDER\"",
                      std::string(arrays, '[') + std::string(arrays, ']'));
}

// 127 levels are accepted and 128 refused. The limit also holds inside a fixture's configuration,
// whose content is otherwise free.
TEST(DescriptorReader, NestingLimit) {
  EXPECT_TRUE(parse_and_validate_descriptor(descriptor_with_depth(127)));
  EXPECT_THAT(parse_error(descriptor_with_depth(128)),
              StartsWith(std::string(kInvalid) + "recursion limit exceeded"));
}

// Compares the exact text before reading it back, because a round trip alone would not notice a
// change in member order. The version is the largest u32, to show that neither direction narrows
// it.
TEST(SharedRecords, ProtocolIdentityRoundTripsInDeclaredOrder) {
  const ObservationProtocolIdentity identity{"acme.reading", 4294967295u,
                                             "sha256:" + std::string(64, 'a')};
  json::Writer writer(json::Style::kCompact);
  write_record(writer, identity);
  EXPECT_EQ(writer.text(), R"({"type":"acme.reading","contractVersion":4294967295,)"
                           R"("payloadSchemaDigest":"sha256:)" +
                               std::string(64, 'a') + "\"}");
  json::Cursor cursor(writer.text());
  ObservationProtocolIdentity read;
  // The calls have to run in this order, and the chain stops at the first that fails, whose
  // message is then printed. end_document confirms that nothing follows the record.
  ASSERT_TRUE(cursor.begin_document() && read_record(cursor, read) && cursor.end_document())
      << cursor.error();
  EXPECT_EQ(read, identity);
}

// The records follow the same strict rules when read on their own: a missing, extra or repeated
// member, a number given as text, a null and an array in place of the object are all refused.
TEST(SharedRecords, ProtocolIdentityIsStrict) {
  const char* const invalid[] = {
      R"({"type":"a.b","contractVersion":1})",
      R"({"type":"a.b","contractVersion":1,"payloadSchemaDigest":"d","extra":0})",
      R"({"type":"a.b","type":"a.b","contractVersion":1,"payloadSchemaDigest":"d"})",
      R"({"type":"a.b","contractVersion":"1","payloadSchemaDigest":"d"})",
      R"({"type":"a.b","contractVersion":1,"payloadSchemaDigest":null})",
      R"(["a.b",1,"d"])",
  };
  for (const char* text : invalid) {
    json::Cursor cursor(text);
    ObservationProtocolIdentity read;
    // end_document is left out on purpose of the condition: the failure has to come from reading
    // the record, not from what follows it.
    EXPECT_FALSE(cursor.begin_document() && read_record(cursor, read)) << text;
  }
}

TEST(SharedRecords, ResourceGrantRoundTrips) {
  const ConnectorResourceGrant grant{"network.declared", "configuration:endpoint", {"connect"}};
  json::Writer writer(json::Style::kCompact);
  write_record(writer, grant);
  EXPECT_EQ(
      writer.text(),
      R"({"kind":"network.declared","resource":"configuration:endpoint","access":["connect"]})");
  json::Cursor cursor(writer.text());
  ConnectorResourceGrant read;
  ASSERT_TRUE(cursor.begin_document() && read_record(cursor, read) && cursor.end_document());
  EXPECT_EQ(read, grant);

  json::Cursor missing(R"({"kind":"k","resource":"r"})");
  EXPECT_FALSE(missing.begin_document() && read_record(missing, read));
  // The message starts with the diagnostic itself. The longer opening in kInvalid belongs to
  // descriptor reading and is not part of the cursor's error.
  EXPECT_THAT(missing.error(), StartsWith("missing field `access`"));
}

TEST(SharedRecords, IdentityOfArtifact) {
  // The artifact lists the digest before the version, while the identity lists the version first.
  // The expected value therefore shows that members are matched by meaning and not by position.
  const ProtocolArtifact artifact{"acme.reading", "sha256:x", 7, "{}\n"};
  EXPECT_EQ(identity_of(artifact), (ObservationProtocolIdentity{"acme.reading", 7, "sha256:x"}));
}

}  // namespace
}  // namespace vorhal::project
