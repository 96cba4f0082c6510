#include "project/canonical.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/digest.h"
#include "support/json_reader.h"

namespace vorhal::project {
namespace {

std::string artifact_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return {};
  auto artifact = schema_artifact(*value);
  EXPECT_TRUE(artifact) << text;
  return artifact ? *artifact : std::string();
}

TEST(SchemaArtifact, FormattingDoesNotChangeTheArtifact) {
  const std::string expected = "{\"a\":[1,true,null],\"b\":{\"c\":\"x\"}}\n";
  EXPECT_EQ(artifact_of(R"({"b":{"c":"x"},"a":[1,true,null]})"), expected);
  EXPECT_EQ(artifact_of(" {\n  \"a\" : [ 1.0 , true , null ],\n  \"b\" : { \"c\" : \"x\" }\n}\n"),
            expected);
  EXPECT_EQ(artifact_of(R"({"a":[1E0,true,null],"b":{"c":"x"}})"), expected);
  EXPECT_EQ(digest_string(artifact_of(R"({"a":[10e-1,true,null],"b":{"c":"x"}})")),
            digest_string(expected));
}

TEST(SchemaArtifact, EmptyObjectRepeatedMembersAndKeyOrder) {
  EXPECT_EQ(artifact_of("{}"), "{}\n");
  EXPECT_EQ(artifact_of(R"({"k":1,"k":2})"), "{\"k\":2}\n");
  EXPECT_EQ(artifact_of(R"({"b":0,"a":0,"B":0})"), "{\"B\":0,\"a\":0,\"b\":0}\n");
  // U+1F600 is a surrogate pair in UTF-16 (0xD83D...), which sorts before U+FB33.
  EXPECT_EQ(artifact_of("{\"\xEF\xAC\xB3\":1,\"\xF0\x9F\x98\x80\":2}"),
            "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":1}\n");
  EXPECT_EQ(artifact_of(R"({"n":[1e21,1e20,0.000001,1e-7,-0,10.0,18446744073709551615]})"),
            "{\"n\":[1e+21,100000000000000000000,0.000001,1e-7,0,10,18446744073709552000]}\n");
  EXPECT_EQ(artifact_of("{\"s\":\"\\u001f/\x7F\xC3\xA9\"}"), "{\"s\":\"\\u001f/\x7F\xC3\xA9\"}\n");
}

TEST(SchemaArtifact, NonFiniteNumberFails) {
  json::Object object;
  object["n"] = std::numeric_limits<double>::quiet_NaN();
  auto artifact = schema_artifact(json::Value(std::move(object)));
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error(), "Schema contains a value that cannot be canonicalized with RFC 8785");
}

TEST(ReleaseDescriptor, DropsOnlyTheTopLevelScenarios) {
  auto release = release_descriptor(
      R"({"scenarios":[{"id":"x"}],"z":{"scenarios":1},"a":2.50, "identity":{"b":1,"a":0}})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(*release, R"({"a":2.5,"identity":{"a":0,"b":1},"z":{"scenarios":1}})");
}

TEST(ReleaseDescriptor, Failures) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  const Case cases[] = {
      {"", "Connector project descriptor is invalid"},
      {"{", "Connector project descriptor is invalid"},
      {"{} {}", "Connector project descriptor is invalid"},
      {R"({"n":1e400})", "Connector project descriptor is invalid"},
      {"[]", "Connector project descriptor must be an object"},
      {"\"scenarios\"", "Connector project descriptor must be an object"},
      {"null", "Connector project descriptor must be an object"},
  };
  for (const Case& c : cases) {
    auto release = release_descriptor(c.bytes);
    ASSERT_FALSE(release) << c.bytes;
    EXPECT_EQ(release.error(), c.message) << c.bytes;
  }
}

TEST(ManifestDigest, HashesThePiecesInOrderWithoutSeparators) {
  const std::string release = R"({"schema":"x"})";
  const std::vector<ProtocolArtifact> declared = {
      {"acme.reading", "sha256:unused", 0x01020304u, "{\"a\":1}\n"},
      {"acme.alert", "sha256:unused", 7u, "{}\n"},
  };
  const std::string pieces = release + "acme.reading" + std::string("\x01\x02\x03\x04", 4) +
                             "{\"a\":1}\n" + "acme.alert" + std::string("\0\0\0\x07", 4) + "{}\n";
  EXPECT_EQ(manifest_digest(release, declared, std::nullopt, std::nullopt), digest_string(pieces));

  const std::string schema = "{\"type\":\"object\"}\n";
  const std::string form = "{\"fields\":[]}\n";
  EXPECT_EQ(manifest_digest(release, declared, schema, form),
            digest_string(pieces + schema + form));

  // Order of the protocols matters; the artifacts' own digests do not enter.
  const std::vector<ProtocolArtifact> reversed = {declared[1], declared[0]};
  EXPECT_NE(manifest_digest(release, reversed, std::nullopt, std::nullopt),
            manifest_digest(release, declared, std::nullopt, std::nullopt));
  std::vector<ProtocolArtifact> other_digest = declared;
  other_digest[0].payloadSchemaDigest = "sha256:other";
  EXPECT_EQ(manifest_digest(release, other_digest, std::nullopt, std::nullopt),
            manifest_digest(release, declared, std::nullopt, std::nullopt));
  EXPECT_EQ(manifest_digest("", {}, std::nullopt, std::nullopt), digest_string(""));
}

}  // namespace
}  // namespace vorhal::project
