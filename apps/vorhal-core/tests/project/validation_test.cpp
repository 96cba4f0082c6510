/*
 * Checks three steps of project validation: the rules on the descriptor's text, the building of
 * protocol artifacts from schema files, and the exact match between two artifact lists. The
 * descriptor cases each patch a minimal project and expect a pass or one message. The artifact
 * tests write schemas into a temporary directory first, and the match test builds its artifacts by
 * hand. Messages are compared in full, so their wording is pinned as well. Where an input breaks
 * two rules, the expected message shows which check runs first.
 */
#include "project/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "project/canonical.h"
#include "project/loader.h"
#include "support/digest.h"
#include "test_project.h"

namespace vorhal::project {
namespace {

using testing::protocol;
using testing::TestProject;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// Some messages stand for several defects, kFixtures above all, so the case name is what tells
// which defect went unnoticed.
constexpr char kSchemaVersion[] = "Connector project must use supported schema version 2 or 3";
constexpr char kNeedsConfiguration[] =
    "Connector project schema version 3 requires immutable configuration artifacts";
constexpr char kConfiguration[] =
    "Connector configuration requires a positive version, schema, and form";
constexpr char kPackageId[] = "identity.packageId must be a stable namespaced identifier";
constexpr char kContributionId[] = "identity.contributionId must be a stable namespaced identifier";
constexpr char kIdentityBlank[] = "Connector identity fields cannot be empty";
constexpr char kEmptyLists[] =
    "Connector projects require source types, observation protocols, and fixtures";
constexpr char kSourceTypes[] = "Connector source types must be namespaced";
constexpr char kShareDeclared[] =
    "Connector and activity must share at least one declared observation protocol";
constexpr char kFixtures[] =
    "Every connector fixture must be uniquely named and match declared evidence";
constexpr char kUniqueType[] =
    "Observation protocols require a unique namespaced type and positive contract version";
constexpr char kInside[] = "Observation payload schemas must stay inside the connector project";
// Differs from kShareDeclared in what is compared: that one needs an equal type and version in the
// descriptor, this one an equal payload schema digest as well.
constexpr char kShareExact[] =
    "Connector and activity must share at least one exact observation protocol";

using Patch = std::function<void(TestProject&)>;

// One change to a project that otherwise passes, so an unexpected message can be traced to the
// patch.
struct RuleCase {
  const char* name;
  Patch patch;
  const char* message;  // nullptr: the descriptor passes
};

// Valid on its own for any id that is not blank: it expects two observations and lists two types.
// The same type is listed twice because the list has one entry per observation. Since only the id
// varies, the cases with "smoke" and "Smoke" test uniqueness and nothing else.
boost::json::object second_fixture(std::string_view id) {
  return {{"id", id},
          {"label", "Second"},
          {"configuration", boost::json::object{}},
          {"expectedSourceIds", {"station-2"}},
          {"expectedProtocolTypes", {"acme.reading", "acme.reading"}},
          {"expectedObservationCount", 2}};
}

// The first entry proves that the unpatched project passes, without which the failures below would
// say little. The others follow the order of the rules, and some break two rules at once to fix
// which one is reported.
const RuleCase kRuleCases[] = {
    {"minimal project", [](TestProject&) {}, nullptr},
    // Rule 1
    {"schema version 1", [](TestProject& p) { p.descriptor["schemaVersion"] = 1; }, kSchemaVersion},
    {"schema version 4", [](TestProject& p) { p.descriptor["schemaVersion"] = 4; }, kSchemaVersion},
    {"schema in other case",
     [](TestProject& p) { p.descriptor["schema"] = "Orvane.vorhal-connector-project"; },
     kSchemaVersion},
    {"schema with trailing space",
     [](TestProject& p) { p.descriptor["schema"] = "orvane.vorhal-connector-project "; },
     kSchemaVersion},
    // Rule 2
    {"version 3 without configuration", [](TestProject& p) { p.descriptor["schemaVersion"] = 3; },
     kNeedsConfiguration},
    {"version 3 with null configuration",
     [](TestProject& p) {
       p.descriptor["schemaVersion"] = 3;
       // A null block counts as an absent one: the message is that of rule 2, not the one for a
       // malformed block.
       p.descriptor["configuration"] = nullptr;
     },
     kNeedsConfiguration},
    {"version 3 with configuration",
     [](TestProject& p) {
       p.descriptor["schemaVersion"] = 3;
       // The names "s" and "f" point to no file; at this stage they only have to be non-blank.
       p.descriptor["configuration"] = {{"version", 1}, {"schemaFile", "s"}, {"formFile", "f"}};
     },
     nullptr},
    // Rule 3, also for schema version 2
    {"configuration version 0",
     [](TestProject& p) {
       // The project stays at schema version 2, where the block is optional but is still checked
       // once present.
       p.descriptor["configuration"] = {{"version", 0}, {"schemaFile", "s"}, {"formFile", "f"}};
     },
     kConfiguration},
    {"blank form file",
     [](TestProject& p) {
       p.descriptor["configuration"] = {{"version", 1}, {"schemaFile", "s"}, {"formFile", "   "}};
     },
     kConfiguration},
    {"empty schema file",
     [](TestProject& p) {
       p.descriptor["configuration"] = {{"version", 1}, {"schemaFile", ""}, {"formFile", "f"}};
     },
     kConfiguration},
    // Rules 4 and 5
    {"package id without separator", [](TestProject& p) { p.identity()["packageId"] = "weather"; },
     kPackageId},
    {"package id checked before contribution id",
     [](TestProject& p) {
       // Both ids are invalid here, so the message shows that the package id is looked at first.
       p.identity()["packageId"] = ".acme";
       p.identity()["contributionId"] = "x";
     },
     kPackageId},
    {"contribution id of 129 bytes",
     [](TestProject& p) { p.identity()["contributionId"] = std::string(125, 'c') + ".abc"; },
     kContributionId},
    {"contribution id of 128 bytes",
     [](TestProject& p) { p.identity()["contributionId"] = std::string(124, 'c') + ".abc"; },
     nullptr},
    // Rule 6
    {"package version of a no-break space",
     [](TestProject& p) { p.identity()["packageVersion"] = "\xC2\xA0"; }, kIdentityBlank},
    {"empty display name", [](TestProject& p) { p.identity()["displayName"] = ""; },
     kIdentityBlank},
    {"blank binary name", [](TestProject& p) { p.identity()["binaryName"] = "\t\n"; },
     kIdentityBlank},
    // Rule 7
    {"no source types",
     [](TestProject& p) { p.declaration()["sourceTypes"] = boost::json::array{}; }, kEmptyLists},
    {"no declared protocols", [](TestProject& p) { p.declared().clear(); }, kEmptyLists},
    {"no fixtures", [](TestProject& p) { p.fixtures().clear(); }, kEmptyLists},
    {"empty lists before source type names",
     [](TestProject& p) {
       // "bad" has no separator and would break rule 8, but the missing fixtures break rule 7,
       // which is reported.
       p.declaration()["sourceTypes"] = {"bad"};
       p.fixtures().clear();
     },
     kEmptyLists},
    // Rule 8
    {"non-ASCII source type",
     [](TestProject& p) {
       // The first entry is valid, so the check must go on through the list; one bad entry is
       // enough to fail it.
       p.declaration()["sourceTypes"] = {"acme.station", "acme.Wetter-\xC3\xBC"};
     },
     kSourceTypes},
    // Rule 9
    {"blank activity contribution", [](TestProject& p) { p.activity()["contributionId"] = " "; },
     kShareDeclared},
    {"no accepted protocols", [](TestProject& p) { p.accepted().clear(); }, kShareDeclared},
    {"contract versions differ",
     [](TestProject& p) { p.accepted()[0] = protocol("acme.reading", 2, "schemas/reading.json"); },
     kShareDeclared},
    {"types differ",
     [](TestProject& p) { p.accepted()[0] = protocol("acme.other", 1, "schemas/reading.json"); },
     kShareDeclared},
    {"shared pair among others",
     [](TestProject& p) {
       // One common pair is enough: acme.alert in version 3 is on both sides, while acme.reading
       // is only declared and acme.other only accepted. The differing file names show that the
       // path plays no part here. The fixture still expects acme.reading, which passes because it
       // is declared, though not shared.
       p.declared().push_back(protocol("acme.alert", 3, "x.json"));
       p.accepted()[0] = protocol("acme.other", 1, "y.json");
       p.accepted().push_back(protocol("acme.alert", 3, "z.json"));
     },
     nullptr},
    // Rule 10
    {"two fixtures named smoke",
     [](TestProject& p) { p.fixtures().push_back(second_fixture("smoke")); }, kFixtures},
    {"smoke and Smoke", [](TestProject& p) { p.fixtures().push_back(second_fixture("Smoke")); },
     nullptr},
    {"blank fixture id", [](TestProject& p) { p.fixture(0)["id"] = "\xE3\x80\x80"; }, kFixtures},
    {"blank label", [](TestProject& p) { p.fixture(0)["label"] = ""; }, kFixtures},
    {"no expected sources",
     [](TestProject& p) { p.fixture(0)["expectedSourceIds"] = boost::json::array{}; }, kFixtures},
    {"zero observations",
     [](TestProject& p) {
       p.fixture(0)["expectedObservationCount"] = 0;
       // Emptying the types keeps them in step with the count, 0 and 0, so the zero itself is the
       // only defect left.
       p.fixture(0)["expectedProtocolTypes"] = boost::json::array{};
     },
     kFixtures},
    {"count differs from the types",
     [](TestProject& p) { p.fixture(0)["expectedObservationCount"] = 2; }, kFixtures},
    {"type only the activity accepts",
     [](TestProject& p) {
       // acme.reading stays shared, so rule 9 passes, and the count of 1 still fits one listed
       // type. What remains is a type that the connector does not declare.
       p.accepted().push_back(protocol("acme.alert", 1, "schemas/reading.json"));
       p.fixture(0)["expectedProtocolTypes"] = {"acme.alert"};
     },
     kFixtures},
    {"a later fixture fails",
     [](TestProject& p) {
       auto second = second_fixture("second");
       // Three observations against the two listed types. The first fixture is valid, so a check
       // that stopped after it would miss this.
       second["expectedObservationCount"] = 3;
       p.fixtures().push_back(second);
     },
     kFixtures},
    // Rule order across the list
    {"rule 1 before rule 10",
     [](TestProject& p) {
       // Two defects far apart in the list: the unsupported version is reported, not the empty
       // label.
       p.descriptor["schemaVersion"] = 9;
       p.fixture(0)["label"] = "";
     },
     kSchemaVersion},
    {"rule 6 before rule 9",
     [](TestProject& p) {
       p.identity()["binaryName"] = "";
       // Without accepted protocols rule 9 fails as well, yet the blank binary name comes first.
       p.accepted().clear();
     },
     kIdentityBlank},
};

// Runs each case through text, so parsing is covered along with the rules.
TEST(ValidateDescriptor, RulesInOrder) {
  for (const RuleCase& c : kRuleCases) {
    // A new project for each case keeps one patch from leaking into the next.
    TestProject p = TestProject::minimal();
    c.patch(p);
    // No file of the project exists: the descriptor rules never touch the file system.
    auto result = parse_and_validate_descriptor(p.text());
    if (c.message == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // read from a successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      // Has to be an ASSERT, because the next line reads error(), which exists only on failure. It
      // also ends the loop, so later cases do not run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.message) << c.name;
    }
  }
}

// Each test gets its own directory, and declarations name files relative to it. Write the files
// before calling build(), which reads them at once.
class ProtocolArtifacts : public ::testing::Test {
 protected:
  void file(const std::string& name, std::string_view bytes) {
    write_file(dir.path() / name, bytes);
  }
  expected<std::vector<ProtocolArtifact>, std::string> build(
      const std::vector<ProjectProtocolDeclaration>& declarations) {
    return build_protocol_artifacts(dir.path().string(), declarations);
  }
  // On an unexpected success this returns an empty string instead of reading an absent error, so
  // the caller's comparison fails too and prints the message it wanted.
  std::string error_of(const std::vector<ProjectProtocolDeclaration>& declarations) {
    auto built = build(declarations);
    EXPECT_FALSE(built);
    return built ? std::string() : built.error();
  }
  TempDir dir;
};

// Canonical text has sorted keys, no spaces, numbers in one form and a final newline. Here "b"
// moves behind "a", and both 1.0 and 1E0 become 1, while array elements keep their order.
TEST_F(ProtocolArtifacts, CanonicalBytesAndDigest) {
  file("schemas/reading.json", "{ \"b\": 1.0, \"a\": [1E0, \"x\"] }");
  file("schemas/alert.json", "{}");
  auto built = build(
      {{"acme.reading", 2, "schemas/reading.json"}, {"acme.alert", 1, "./schemas/alert.json"}});
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->size(), 2u);
  // Artifacts come back in the order of the declarations: reading is first although alert sorts
  // before it.
  const ProtocolArtifact& reading = (*built)[0];
  EXPECT_EQ(reading.type, "acme.reading");
  EXPECT_EQ(reading.contractVersion, 2u);
  EXPECT_EQ(reading.canonicalPayloadSchema, "{\"a\":[1,\"x\"],\"b\":1}\n");
  // The digest covers the canonical text with its newline, not the bytes of the file, so
  // reformatting a schema does not change it.
  EXPECT_EQ(reading.payloadSchemaDigest, digest_string("{\"a\":[1,\"x\"],\"b\":1}\n"));
  EXPECT_EQ((*built)[1].canonicalPayloadSchema, "{}\n");
  // A literal value, unlike the digest_string call above, also catches a change in the digest
  // function itself.
  EXPECT_EQ((*built)[1].payloadSchemaDigest,
            "sha256:ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356");
}

// Types must be unique but files need not be. Equal digests also show that the type does not enter
// the digest.
TEST_F(ProtocolArtifacts, OneFileNamedTwiceIsReadForEach) {
  file("shared.json", R"({"k": true})");
  auto built = build({{"acme.one", 1, "shared.json"}, {"acme.two", 1, "shared.json"}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)[0].payloadSchemaDigest, (*built)[1].payloadSchemaDigest);
}

// The files cover each stage after the path check: reading, parsing, and the test for an object at
// the top.
TEST_F(ProtocolArtifacts, Failures) {
  file("schemas/reading.json", "{}");
  file("schemas/array.json", "[]");
  file("schemas/true.json", "true");
  // 1e400 is beyond the range of a double; the document is refused rather than read as infinity.
  file("schemas/huge.json", R"({"n": 1e400})");
  file("schemas/broken.json", R"({"n": )");
  // The brackets balance, so the nesting depth is what gets this refused. The message is the one
  // for invalid JSON, not for a missing object, because parsing fails before the top-level kind is
  // looked at.
  file("schemas/deep.json", std::string(128, '[') + std::string(128, ']'));

  struct Case {
    std::vector<ProjectProtocolDeclaration> declarations;
    std::string message;
  };
  // The first row repeats a type with another version, so the type alone must be unique. The empty
  // path and "schemas" pass the path check, but both name a directory and fail on reading.
  const Case cases[] = {
      {{{"acme.reading", 1, "schemas/reading.json"}, {"acme.reading", 2, "schemas/reading.json"}},
       kUniqueType},
      {{{"reading", 1, "schemas/reading.json"}}, kUniqueType},
      {{{"acme.reading", 0, "schemas/reading.json"}}, kUniqueType},
      {{{"acme.reading", 1, "../shared/reading.json"}}, kInside},
      {{{"acme.reading", 1, "/etc/reading.json"}}, kInside},
      {{{"acme.reading", 1, "schemas/missing.json"}},
       "Observation payload schema 'schemas/missing.json' is unavailable"},
      {{{"acme.reading", 1, ""}}, "Observation payload schema '' is unavailable"},
      {{{"acme.reading", 1, "schemas"}}, "Observation payload schema 'schemas' is unavailable"},
      {{{"acme.reading", 1, "schemas/array.json"}},
       "Observation payload schema 'schemas/array.json' must be a JSON object"},
      {{{"acme.reading", 1, "schemas/true.json"}},
       "Observation payload schema 'schemas/true.json' must be a JSON object"},
      {{{"acme.reading", 1, "schemas/huge.json"}},
       "Observation payload schema 'schemas/huge.json' is not valid JSON"},
      {{{"acme.reading", 1, "schemas/broken.json"}},
       "Observation payload schema 'schemas/broken.json' is not valid JSON"},
      {{{"acme.reading", 1, "schemas/deep.json"}},
       "Observation payload schema 'schemas/deep.json' is not valid JSON"},
      // Each declaration is finished before the next one starts.
      {{{"acme.reading", 1, "schemas/missing.json"}, {"bad", 1, "schemas/reading.json"}},
       "Observation payload schema 'schemas/missing.json' is unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.declarations), c.message) << c.message;
}

TEST(ExactProtocolMatch, AllThreeMembersMustAgree) {
  // Mind the member order: here the digest comes before the version, whereas a
  // ProjectProtocolDeclaration has the version second.
  const ProtocolArtifact reading{"acme.reading", "sha256:a", 1, "{}\n"};
  const ProtocolArtifact alert{"acme.alert", "sha256:b", 1, "{}\n"};
  // One artifact in common is enough, and it need not be at the same position in both lists.
  EXPECT_TRUE(check_exact_protocol_match({reading, alert}, {alert}));
  // Each of the three copies differs from `reading` in a single member, so a comparison that
  // skipped that member would let its copy through.
  ProtocolArtifact other_digest = reading;
  other_digest.payloadSchemaDigest = "sha256:c";
  ProtocolArtifact other_version = reading;
  other_version.contractVersion = 2;
  ProtocolArtifact other_type = reading;
  other_type.type = "acme.reading2";
  for (const ProtocolArtifact& accepted : {other_digest, other_version, other_type}) {
    auto result = check_exact_protocol_match({reading}, {accepted});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kShareExact);
  }
}

}  // namespace
}  // namespace vorhal::project
