/*
 * Tests load_project from a directory on disk to a finished LoadedProject or a single error
 * message. A TestProject is built in memory, altered by the test, written to a temporary directory
 * and loaded back, so descriptor parsing, schema files, configuration and protocol matching run
 * together. The tests pin which fault is reported first when several are present, the canonical
 * bytes kept for schemas and forms, and which edits change the manifest digest. The last test
 * loads the weather station example from the source tree instead.
 */
#include "project/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "project/canonical.h"
#include "support/digest.h"
#include "test_project.h"

namespace vorhal::project {
namespace {

using testing::protocol;
using testing::TestProject;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// GoogleTest builds a new fixture object for each test, so dir starts out fresh in each one.
// Within a test, load() writes into that same directory every time it is called.
class LoadProject : public ::testing::Test {
 protected:
  expected<LoadedProject, std::string> load(const TestProject& p) {
    p.write(dir.path());
    return load_project(dir.path().string());
  }
  // Returns an empty string if the load unexpectedly succeeds, because error() may not be read
  // from a result that holds a value. The EXPECT has already recorded the failure by then.
  std::string error_of(const TestProject& p) {
    auto loaded = load(p);
    EXPECT_FALSE(loaded);
    return loaded ? std::string() : loaded.error();
  }
  std::string digest_of(const TestProject& p) {
    auto loaded = load(p);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->manifestDigest : std::string();
  }
  TempDir dir;
};

// An absent option is an error, unlike an empty string, which ProjectDirectorySpellings shows to
// mean the working directory.
TEST_F(LoadProject, ProjectIsRequired) {
  auto loaded = load_project(std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "--project is required");
}

// A directory that does not exist, one without a descriptor and a path that is not a directory
// must give the same message, so the caller cannot tell these states apart.
TEST_F(LoadProject, UnreadableDescriptorDoesNotTellWhy) {
  std::filesystem::create_directories(dir.path() / "empty");
  // Creates a directory under the descriptor's own file name, so the path exists but cannot be
  // read as a file.
  std::filesystem::create_directories(dir.path() / "shadowed" / "orvane.connector.json");
  // A regular file standing where the project directory should be.
  write_file(dir.path() / "file", "x");
  for (const char* sub : {"missing", "empty", "shadowed", "file", "missing/deeper"}) {
    auto loaded = load_project((dir.path() / sub).string());
    ASSERT_FALSE(loaded) << sub;
    EXPECT_EQ(loaded.error(), "Connector project descriptor is unavailable") << sub;
  }
}

// An existing but empty descriptor is a parse error with a position, not the "unavailable" message
// used for a descriptor that cannot be read.
TEST_F(LoadProject, EmptyDescriptorReportsEndOfInput) {
  TestProject p = TestProject::minimal();
  p.descriptor_text = "";
  EXPECT_EQ(
      error_of(p),
      "Connector project descriptor is invalid: EOF while parsing a value at line 1 column 0");
}

TEST_F(LoadProject, MinimalProject) {
  const TestProject p = TestProject::minimal();
  auto loaded = load(p);
  ASSERT_TRUE(loaded) << loaded.error();
  // The descriptor is kept byte for byte as written, unlike the schemas, which are kept in
  // canonical form.
  EXPECT_EQ(loaded->descriptorBytes, p.text());
  EXPECT_EQ(loaded->project.identity.packageId, "acme.weather");
  ASSERT_EQ(loaded->declaredProtocols.size(), 1u);
  ASSERT_EQ(loaded->acceptedProtocols.size(), 1u);
  // Canonical form has sorted member names, no spaces and one final newline. The newline is part
  // of the artifact and so goes into the digest below.
  const std::string artifact =
      "{\"properties\":{\"celsius\":{\"type\":\"number\"}},\"type\":\"object\"}\n";
  EXPECT_EQ(loaded->declaredProtocols[0].canonicalPayloadSchema, artifact);
  EXPECT_EQ(loaded->declaredProtocols[0].payloadSchemaDigest, digest_string(artifact));
  // Nothing was patched, so the accepted protocol and the declared one name the same type, version
  // and schema content.
  EXPECT_EQ(identity_of(loaded->acceptedProtocols[0]), identity_of(loaded->declaredProtocols[0]));
  EXPECT_FALSE(loaded->configurationSchema);
  EXPECT_FALSE(loaded->configurationForm);
  auto release = release_descriptor(p.text());
  ASSERT_TRUE(release);
  // Scenarios are dropped from the release form of the descriptor. This is why edits to fixtures
  // leave the manifest digest alone, as WhatChangesTheDigest checks.
  EXPECT_EQ(release->find("scenarios"), std::string::npos);
  // Recomputes the digest from its parts; the two nullopt arguments stand for the schema and the
  // form that a project without configuration lacks.
  EXPECT_EQ(loaded->manifestDigest,
            manifest_digest(*release, loaded->declaredProtocols, std::nullopt, std::nullopt));
  EXPECT_EQ(loaded->manifestDigest.size(), 71u);
}

TEST_F(LoadProject, ConfigurableProjectKeepsCanonicalArtifacts) {
  const TestProject p = TestProject::configurable();
  auto loaded = load(p);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->configurationSchema);
  ASSERT_TRUE(loaded->configurationForm);
  // Sorting applies at each level: "gateway" comes before "station" inside "properties" just as
  // "additionalProperties" comes first outside.
  EXPECT_EQ(*loaded->configurationSchema,
            "{\"additionalProperties\":false,\"properties\":{\"gateway\":{\"type\":\"string\"},"
            "\"station\":{\"type\":\"string\"}},\"required\":[\"station\"],\"type\":\"object\"}\n");
  // Only the two ends of the form are compared, which is enough to show the sorted members, the
  // lack of spaces and the final newline.
  EXPECT_TRUE(loaded->configurationForm->starts_with("{\"configurationVersion\":1,\"fields\":["));
  EXPECT_TRUE(loaded->configurationForm->ends_with("}\n"));
  // The fields as the check read them, in the form's order (not its canonical bytes' order).
  const std::vector<FormField> fields = {{"station", "text"}, {"gateway", "network_endpoint"}};
  // Field order carries meaning here, so the vectors must match in sequence: station first, then
  // gateway.
  EXPECT_EQ(loaded->configurationFields, fields);
  EXPECT_EQ(loaded->manifestDigest,
            manifest_digest(*release_descriptor(p.text()), loaded->declaredProtocols,
                            loaded->configurationSchema, loaded->configurationForm));
}

TEST_F(LoadProject, ProjectDirectorySpellings) {
  const TestProject p = TestProject::minimal();
  p.write(dir.path());
  auto plain = load_project(dir.path().string());
  // A trailing slash must not change the result.
  auto slash = load_project(dir.path().string() + "/");
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(slash) << slash.error();
  EXPECT_EQ(plain->manifestDigest, slash->manifestDigest);

  // An empty directory text names the working directory.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto here = load_project(std::string());
  // The working directory belongs to the whole process. It is restored before the assertion, since
  // a failing ASSERT returns at once and would leave later tests running in the temporary
  // directory.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(here->manifestDigest, plain->manifestDigest);
}

// A depth of 127 loads and 128 does not. The deep value sits in a fixture's configuration, so the
// steps after parsing have to cope with the deepest accepted document too.
TEST_F(LoadProject, NestingLimitAppliesToTheWholePipeline) {
  for (int levels : {127, 128}) {
    TestProject p = TestProject::minimal();
    p.fixture(0)["configuration"] = {{"deep", "PLACEHOLDER"}};
    std::string text = p.text();
    // Four containers already surround the value: the descriptor object, the scenario array, the
    // fixture and its configuration. For 127 levels that leaves 123 arrays, for 128 it leaves 124.
    const int arrays = levels - 4;
    // The 13 characters replaced are the word PLACEHOLDER and its two quotes, so the brackets
    // become a JSON value and not the content of a string.
    text.replace(text.find("\"PLACEHOLDER\""), 13,
                 std::string(arrays, '[') + std::string(arrays, ']'));
    p.descriptor_text = text;
    auto loaded = load(p);
    if (levels == 127) {
      EXPECT_TRUE(loaded) << loaded.error();
    } else {
      ASSERT_FALSE(loaded);
      // The column depends on the length of the generated text, so only the part before it is
      // compared.
      EXPECT_TRUE(loaded.error().starts_with(
          "Connector project descriptor is invalid: recursion limit exceeded at line 1 column "))
          << loaded.error();
    }
  }
}

// Which step reports first when several are broken.
TEST_F(LoadProject, StepOrder) {
  // The patch is applied to a fresh configurable project, and message is the one error expected
  // from it.
  struct Case {
    const char* name;
    std::function<void(TestProject&)> patch;
    const char* message;
  };
  // Where a row breaks two things, the message belongs to the step that must run first. Rows with
  // a single fault show that the step runs at all. Moving a step in the loader will show up here
  // as a different message.
  const Case cases[] = {
      {"descriptor rules before any schema file is read",
       [](TestProject& p) {
         // With no files left, any attempt to read a schema would fail, so an identity error
         // proves that the descriptor rules ran before that.
         p.files.clear();
         p.identity()["displayName"] = " ";
       },
       "Connector identity fields cannot be empty"},
      {"declared artifacts before accepted artifacts",
       [](TestProject& p) {
         // Neither of these two files is provided, and the message names the declared one.
         p.declared()[0] = protocol("acme.reading", 1, "schemas/declared.json");
         p.accepted()[0] = protocol("acme.reading", 1, "schemas/accepted.json");
       },
       "Observation payload schema 'schemas/declared.json' is unavailable"},
      {"accepted artifacts are built too",
       [](TestProject& p) { p.accepted()[0] = protocol("acme.reading", 1, "schemas/gone.json"); },
       "Observation payload schema 'schemas/gone.json' is unavailable"},
      {"accepted list has its own duplicate check",
       [](TestProject& p) { p.accepted().push_back(protocol("acme.reading", 2, "x.json")); },
       "Observation protocols require a unique namespaced type and positive contract version"},
      {"protocol artifacts before configuration",
       [](TestProject& p) {
         p.files.erase("configuration/schema.json");
         p.declared()[0] = protocol("acme.reading", 1, "/abs.json");
       },
       "Observation payload schemas must stay inside the connector project"},
      {"configuration schema before form",
       [](TestProject& p) {
         p.files.erase("configuration/schema.json");
         p.files.erase("configuration/form.json");
       },
       "Connector configuration schema is unavailable"},
      {"configuration form file",
       [](TestProject& p) { p.files["configuration/form.json"] = "[1]"; },
       "Connector configuration form must be a JSON object"},
      {"configuration before the exact protocol match",
       [](TestProject& p) {
         // The changed schema also rules out an exact protocol match, but the empty fixture
         // configuration, which lacks the required station, has to be reported first.
         p.files["schemas/accepted.json"] = "{\"other\": 1}";
         p.accepted()[0] = protocol("acme.reading", 1, "schemas/accepted.json");
         p.fixture(0)["configuration"] = boost::json::object{};
       },
       "Connector fixture 'smoke' omits required configuration 'station'"},
      {"exact match needs the same schema content",
       [](TestProject& p) {
         // Type and version still agree with the declared protocol. Only the schema content
         // differs, and that alone prevents a match.
         p.files["schemas/accepted.json"] = "{\"other\": 1}";
         p.accepted()[0] = protocol("acme.reading", 1, "schemas/accepted.json");
       },
       "Connector and activity must share at least one exact observation protocol"},
  };
  for (const Case& c : cases) {
    // A directory of its own for each row keeps files written by an earlier row, such as
    // schemas/accepted.json, from satisfying a later row that needs them absent.
    TempDir fresh;
    TestProject p = TestProject::configurable();
    c.patch(p);
    p.write(fresh.path());
    auto loaded = load_project(fresh.path().string());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.message) << c.name;
  }
}

TEST_F(LoadProject, SameSchemaContentInOtherFormattingMatchesExactly) {
  TestProject p = TestProject::minimal();
  // Same members and values as the declared schema, but in another order and with other white
  // space. Canonical form removes both differences, so the digests agree and the exact match
  // succeeds.
  p.files["schemas/accepted.json"] =
      "{\n  \"type\" : \"object\",\n  \"properties\" : {\"celsius\" : {\"type\":\"number\"}}\n}";
  p.accepted()[0] = protocol("acme.reading", 1, "schemas/accepted.json");
  auto loaded = load(p);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->acceptedProtocols[0].payloadSchemaDigest,
            loaded->declaredProtocols[0].payloadSchemaDigest);
}

// Without a configuration schema there is nothing to check fixture values against, so arrays and
// numbers pass as well.
TEST_F(LoadProject, ProjectWithoutConfigurationIgnoresFixtureValues) {
  TestProject p = TestProject::minimal();
  p.fixture(0)["configuration"] = {{"anything", {1, 2}}, {"endpoint", 8080}};
  EXPECT_TRUE(load(p));
}

TEST(ManifestDigestInvariants, WhatChangesTheDigest) {
  using Edit = std::function<void(TestProject&)>;
  // Builds one fixed project, applies the edit and returns its digest. The declared and accepted
  // protocols use separate schema files, so an edit can touch one side without the other.
  auto digest = [](const Edit& edit) {
    TempDir dir;
    TestProject p = TestProject::configurable();
    p.accepted()[0] = protocol("acme.reading", 1, "schemas/accepted.json");
    // Gives the accepted reading the content needed for an exact match with the declared one. At
    // least one such match is required, or the project would not load at all.
    p.files["schemas/accepted.json"] = testing::kReadingSchema;
    p.declared().push_back(protocol("acme.alert", 1, "schemas/alert.json"));
    p.files["schemas/alert.json"] = "{\"type\": \"object\"}";
    p.accepted().push_back(protocol("acme.alert", 1, "schemas/accepted-alert.json"));
    // Differs from the declared alert schema on purpose. The shared reading protocol already
    // satisfies the loader, so this file can be edited freely.
    p.files["schemas/accepted-alert.json"] = "{}";
    edit(p);
    p.write(dir.path());
    auto loaded = load_project(dir.path().string());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->manifestDigest : std::string();
  };
  const std::string base = digest([](TestProject&) {});
  // A failed load yields an empty string, and if base were empty too, the comparisons for
  // unchanged digests would hold without testing anything.
  ASSERT_FALSE(base.empty());

  const struct {
    const char* name;
    Edit edit;
  } unchanged[] = {
      {"fixture label", [](TestProject& p) { p.fixture(0)["label"] = "Another label"; }},
      {"fixture values",
       [](TestProject& p) {
         p.fixture(0)["configuration"] = {{"station", "south"}};
       }},
      {"descriptor whitespace and member order",
       [](TestProject& p) {
         // Walks the members backwards and inserts them into a new object, which keeps insertion
         // order, so the serialised text has its top-level members reversed.
         boost::json::object reordered;
         for (auto it = p.descriptor.end(); it != p.descriptor.begin();) {
           --it;
           reordered[it->key()] = it->value();
         }
         p.descriptor_text = "\n\n  " + boost::json::serialize(reordered) + "  \n";
       }},
      {"schema file whitespace", [](TestProject& p) { p.files["schemas/reading.json"] += "\n\n"; }},
      {"schema only the activity names",
       [](TestProject& p) { p.files["schemas/accepted-alert.json"] = "{\"x\": 1}"; }},
  };
  // Comparing against base shows that fixtures, formatting and the content of schemas named only
  // by the activity stay out of the digest.
  for (const auto& c : unchanged) EXPECT_EQ(digest(c.edit), base) << c.name;

  const struct {
    const char* name;
    Edit edit;
  } changed[] = {
      {"display name", [](TestProject& p) { p.identity()["displayName"] = "Other"; }},
      {"manual fallback", [](TestProject& p) { p.activity()["manualFallback"] = true; }},
      {"accepted declaration",
       [](TestProject& p) {
         // The path leads to the same file with the same content. The digest still changes because
         // the declaration's text in the descriptor is covered.
         p.accepted()[0].as_object()["payloadSchemaFile"] = "./schemas/accepted.json";
       }},
      {"declared payload schema",
       [](TestProject& p) {
         // An empty "required" list constrains nothing, yet the digest follows the canonical
         // content and not the meaning of the schema.
         p.files["schemas/alert.json"] = "{\"type\": \"object\", \"required\": []}";
       }},
      {"configuration schema",
       [](TestProject& p) { p.files["configuration/schema.json"].insert(1, "\"title\": \"t\","); }},
      {"configuration form",
       [](TestProject& p) { p.files["configuration/form.json"].insert(1, "\"title\": \"t\","); }},
      {"protocol order", [](TestProject& p) { std::swap(p.declared()[0], p.declared()[1]); }},
  };
  // An edit that broke loading would give an empty string, which also differs from base, but the
  // EXPECT_TRUE inside the lambda reports that case.
  for (const auto& c : changed) EXPECT_NE(digest(c.edit), base) << c.name;
}

// Keeps the shipped example loadable. It declares two protocols while the activity accepts only
// the reading, so one shared protocol is enough. VORHAL_SOURCE_DIR must be defined as a string by
// the build.
TEST(ExampleProject, WeatherStationLoads) {
  auto loaded = load_project(std::string(VORHAL_SOURCE_DIR) + "/examples/weather-station");
  ASSERT_TRUE(loaded) << loaded.error();
  const ConnectorProject& project = loaded->project;
  EXPECT_EQ(project.schemaVersion, 3u);
  EXPECT_TRUE(project.requestedResources.empty());
  ASSERT_EQ(loaded->declaredProtocols.size(), 2u);
  EXPECT_EQ(loaded->declaredProtocols[0].type, "acme.weather.reading");
  EXPECT_EQ(loaded->declaredProtocols[1].type, "acme.weather.alert");
  ASSERT_EQ(loaded->acceptedProtocols.size(), 1u);
  EXPECT_EQ(identity_of(loaded->acceptedProtocols[0]), identity_of(loaded->declaredProtocols[0]));
  EXPECT_TRUE(loaded->configurationSchema);
  EXPECT_TRUE(loaded->configurationForm);
  ASSERT_EQ(project.scenarios.size(), 2u);
  EXPECT_EQ(project.scenarios[0].id, "smoke");
  EXPECT_EQ(project.scenarios[0].expectedSourceIds, std::vector<std::string>{"station-1"});
  // The expected types form an ordered list in which a type may occur more than once.
  EXPECT_EQ(project.scenarios[0].expectedProtocolTypes,
            (std::vector<std::string>{"acme.weather.reading", "acme.weather.reading"}));
  EXPECT_EQ(project.scenarios[1].id, "alerts");
  EXPECT_EQ(project.scenarios[1].expectedProtocolTypes,
            (std::vector<std::string>{"acme.weather.reading", "acme.weather.alert"}));
}

}  // namespace
}  // namespace vorhal::project
