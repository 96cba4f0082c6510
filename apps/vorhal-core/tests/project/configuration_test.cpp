/*
 * Tests the rules that tie a connector's configuration schema, its form and its scenario fixtures
 * together, first on parsed JSON values, then on files and raw JSON text. The table tests start
 * from a fresh, consistent configuration, let a case patch it, run the check and compare the
 * complete diagnostic, so the wording is pinned along with the rule. Some cases break two things
 * at once to fix which diagnostic wins, for example a schema fault over a form fault. The file
 * tests go through a temporary directory and compare the canonical text of a document with its
 * parsed value.
 */
#include "project/configuration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_project.h"

namespace vorhal::project {
namespace {

using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// One message covers the form identifier, the schema version and the configuration version, so a
// case expecting it must leave the other two intact to prove what it claims.
constexpr char kIdentity[] = "Connector configuration form identity or version is invalid";
constexpr char kControl[] = "Connector configuration form contains an unsupported control";
// Shared by the faults in both the schemes and the scopes list: a wrong value, a repeated one, an
// empty list or too many entries.
constexpr char kAuthority[] =
    "Network endpoint form allows only unique loopback/private-LAN HTTP authority";
// Reported both when additionalProperties is not the boolean false and when type is missing or
// misspelled.
constexpr char kClosed[] = "Connector configuration schema must be a closed object";

// The cases vary the id, which appears in diagnostics, and the configuration, which is checked
// against schema and form. The other members get fixed values because no expected message here
// depends on them.
ConnectorScenario fixture(std::string id, json::Object configuration) {
  ConnectorScenario scenario;
  scenario.id = std::move(id);
  scenario.label = "Fixture";
  scenario.configuration = std::move(configuration);
  scenario.expectedSourceIds = {"station-1"};
  scenario.expectedProtocolTypes = {"acme.reading"};
  scenario.expectedObservationCount = 1;
  return scenario;
}

// A consistent schema, form and fixture list that each case breaks in one place.
struct Configuration {
  // The form's configurationVersion must equal this number. A case that changes one side alone
  // expects kIdentity; the largest-version case changes both.
  std::uint32_t version = 1;
  // Parsed anew for each instance, so a patch can alter the values in place without touching the
  // next case.
  json::Value schema = boost::json::parse(testing::kConfigurationSchema);
  json::Value form = boost::json::parse(testing::kConfigurationForm);
  // station is the required key and gateway the optional network endpoint. The address lies in a
  // private-LAN range, so the fixture passes at first and fails once a case narrows the field's
  // scopes to loopback.
  std::vector<ConnectorScenario> fixtures = {
      fixture("smoke", {{"station", "north"}, {"gateway", "http://192.168.1.20:8080"}})};

  // The accessors return references into the stored values, so patches edit the configuration
  // itself. They need the value to be of the expected kind: after a patch replaces the schema or
  // form with an array or a string, they can no longer be used.
  json::Object& schema_object() { return schema.as_object(); }
  json::Object& form_object() { return form.as_object(); }
  // The index operator inserts null for a missing member and as_array then fails, so call this
  // before erasing "fields", not after.
  json::Array& fields() { return form.as_object()["fields"].as_array(); }
  // Index 0 is the station field and index 1 the gateway endpoint. An index past the end throws
  // instead of adding a field.
  json::Object& field(std::size_t i) { return fields().at(i).as_object(); }
  json::Object& properties() { return schema.as_object()["properties"].as_object(); }

  // Passes the members as they stand at the moment of the call, so patches have to run first. On
  // failure the result holds a single message, that of the first fault found.
  expected<std::vector<FormField>, std::string> check() const {
    return check_configuration(version, schema, form, fixtures);
  }
};

// The message is compared as a whole, not as a prefix, so a change of wording in the checked code
// needs a matching change here.
struct Case {
  const char* name;
  std::function<void(Configuration&)> patch;
  const char* message;  // nullptr: passes
};

// Builds a new Configuration per case, so that cases do not depend on their order and can be added
// or removed freely.
void run_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    Configuration configuration;
    c.patch(configuration);
    auto result = configuration.check();
    if (c.message == nullptr) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      // A case that passes unexpectedly has no error to compare, so the assertion returns from
      // run_cases and the rest of the table is skipped. A mere difference in wording is recorded
      // and the loop goes on.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.message) << c.name;
    }
  }
}

// Covers the top-level shape of the schema. Values are compared by JSON type as well as content:
// the text "false" does not count as the boolean false, and "Object" differs from "object".
TEST(CheckConfiguration, Schema) {
  const Case cases[] = {
      {"consistent configuration", [](Configuration&) {}, nullptr},
      {"schema not an object", [](Configuration& c) { c.schema = json::Array{}; },
       "Connector configuration schema must be an object"},
      {"additionalProperties absent",
       [](Configuration& c) { c.schema_object().erase("additionalProperties"); }, kClosed},
      {"additionalProperties true",
       [](Configuration& c) { c.schema_object()["additionalProperties"] = true; }, kClosed},
      {"additionalProperties as text",
       [](Configuration& c) { c.schema_object()["additionalProperties"] = "false"; }, kClosed},
      {"type absent", [](Configuration& c) { c.schema_object().erase("type"); }, kClosed},
      {"type Object", [](Configuration& c) { c.schema_object()["type"] = "Object"; }, kClosed},
      {"properties absent", [](Configuration& c) { c.schema_object().erase("properties"); },
       "Connector configuration schema requires properties"},
      {"properties an array",
       [](Configuration& c) { c.schema_object()["properties"] = json::Array{"station"}; },
       "Connector configuration schema requires properties"},
      {"required absent", [](Configuration& c) { c.schema_object().erase("required"); },
       "Connector configuration schema required must be an array"},
      {"required a string", [](Configuration& c) { c.schema_object()["required"] = "station"; },
       "Connector configuration schema required must be an array"},
      {"required holding a number",
       [](Configuration& c) {
         // A braced list of a string and a number becomes the array ["station", 1]. Boost.JSON
         // would build an object only if the elements were key-value pairs.
         c.schema_object()["required"] = {"station", 1};
       },
       "Connector configuration schema required values must be strings"},
      {"other schema members are ignored",
       [](Configuration& c) {
         c.schema_object()["$schema"] = "https://json-schema.org/draft/2020-12/schema";
         // The definition of station becomes a number and the case still passes: the check needs
         // the key to be present under properties, but does not look into its definition.
         c.properties()["station"] = 17;
       },
       nullptr},
      {"schema before form",
       [](Configuration& c) {
         // Both documents are wrong here. Getting kClosed shows that the schema's rules are
         // reported before the form's type is.
         c.schema_object()["additionalProperties"] = true;
         c.form = json::Array{};
       },
       kClosed},
  };
  run_cases(cases);
}

// Version numbers must be JSON integers. 1.0 is refused although it equals 1 numerically, as are
// the text "1" and a negative number. The field cases then cover keys, required flags and control
// kinds.
TEST(CheckConfiguration, FormIdentityAndFields) {
  const Case cases[] = {
      {"form not an object", [](Configuration& c) { c.form = "form"; },
       "Connector configuration form must be an object"},
      {"other form identifier",
       [](Configuration& c) { c.form_object()["schema"] = "orvane.connector-configuration"; },
       kIdentity},
      {"schema version 2", [](Configuration& c) { c.form_object()["schemaVersion"] = 2; },
       kIdentity},
      {"schema version 1.0", [](Configuration& c) { c.form_object()["schemaVersion"] = 1.0; },
       kIdentity},
      {"schema version as text", [](Configuration& c) { c.form_object()["schemaVersion"] = "1"; },
       kIdentity},
      {"schema version absent", [](Configuration& c) { c.form_object().erase("schemaVersion"); },
       kIdentity},
      {"configuration version differs",
       [](Configuration& c) { c.form_object()["configurationVersion"] = 2; }, kIdentity},
      {"configuration version 1.0",
       [](Configuration& c) { c.form_object()["configurationVersion"] = 1.0; }, kIdentity},
      {"configuration version negative",
       [](Configuration& c) { c.form_object()["configurationVersion"] = -1; }, kIdentity},
      {"largest configuration version",
       [](Configuration& c) {
         // The top of the std::uint32_t range. Boost.JSON stores this unsigned literal as an
         // unsigned integer, while a plain 2 is stored as a signed one, so the comparison has to
         // accept both kinds of integer.
         c.version = 4294967295u;
         c.form_object()["configurationVersion"] = 4294967295u;
       },
       nullptr},
      {"fields absent", [](Configuration& c) { c.form_object().erase("fields"); },
       "Connector configuration form requires fields"},
      {"fields an object", [](Configuration& c) { c.form_object()["fields"] = json::Object{}; },
       "Connector configuration form requires fields"},
      {"no fields and nothing required",
       [](Configuration& c) {
         // Without fields the required list must be emptied too, or the missing station field
         // would be reported. The fixture keeps its station value and still passes, so fixture
         // keys are not measured against the form's fields.
         c.fields().clear();
         c.schema_object()["required"] = json::Array{};
         c.fixtures[0].configuration.erase("gateway");
       },
       nullptr},
      {"no field for a required key", [](Configuration& c) { c.fields().clear(); },
       "Every required connector configuration value needs a visible form field"},
      {"second field not an object", [](Configuration& c) { c.fields()[1] = "gateway"; },
       "Connector configuration field 1 must be an object"},
      {"field without key", [](Configuration& c) { c.field(1).erase("key"); },
       "Connector configuration field requires a key"},
      {"empty key", [](Configuration& c) { c.field(1)["key"] = ""; },
       "Connector configuration field requires a key"},
      {"key not text", [](Configuration& c) { c.field(1)["key"] = 3; },
       "Connector configuration field requires a key"},
      {"key of one space",
       [](Configuration& c) {
         // The key is tested for emptiness without trimming, so a single space passes where ""
         // fails. The property is declared as well, because a field key unknown to the schema
         // would be refused.
         c.properties()[" "] = json::Object{};
         c.fields().push_back(json::Object{{"key", " "}, {"control", "text"}});
       },
       nullptr},
      {"repeated key", [](Configuration& c) { c.fields().push_back(c.field(0)); },
       "Connector configuration field keys must be unique"},
      {"key absent from the schema", [](Configuration& c) { c.properties().erase("gateway"); },
       "Connector configuration field 'gateway' is absent from its JSON Schema"},
      {"required key without required flag", [](Configuration& c) { c.field(0).erase("required"); },
       "Connector configuration field 'station' required state differs from its JSON Schema"},
      {"required flag as text", [](Configuration& c) { c.field(0)["required"] = "true"; },
       "Connector configuration field 'station' required state differs from its JSON Schema"},
      {"optional key flagged required", [](Configuration& c) { c.field(1)["required"] = true; },
       "Connector configuration field 'gateway' required state differs from its JSON Schema"},
      {"explicitly not required", [](Configuration& c) { c.field(1)["required"] = false; },
       nullptr},
      {"control password", [](Configuration& c) { c.field(0)["control"] = "password"; }, kControl},
      {"control Text", [](Configuration& c) { c.field(0)["control"] = "Text"; }, kControl},
      {"control absent", [](Configuration& c) { c.field(0).erase("control"); }, kControl},
      {"control not text", [](Configuration& c) { c.field(0)["control"] = 1; }, kControl},
      {"every control kind",
       [](Configuration& c) {
         // Each kind doubles as the field's key, which keeps the keys unique. The new fields carry
         // no required flag and are not in the schema's required list, so their required states
         // agree.
         for (const char* kind : {"number", "select", "long_text"}) {
           c.properties()[kind] = json::Object{};
           c.fields().push_back(json::Object{{"key", kind}, {"control", kind}});
         }
       },
       nullptr},
      {"endpoint members ignored on other controls",
       [](Configuration& c) {
         // These values have the wrong type or content for an endpoint, yet the station field
         // passes, because the members are examined for endpoint fields alone.
         c.field(0)["schemes"] = "ftp";
         c.field(0)["scopes"] = 1;
         c.field(0)["defaultValue"] = 2;
       },
       nullptr},
      {"other form members are ignored",
       [](Configuration& c) {
         c.form_object()["title"] = "Settings";
         c.field(0)["label"] = "Station";
       },
       nullptr},
      {"field checks in order: the unknown key before its control",
       [](Configuration& c) {
         // The field is wrong twice. The schema lookup wins, so kControl must not appear even
         // though "password" is unsupported.
         c.field(1)["key"] = "other";
         c.field(1)["control"] = "password";
       },
       "Connector configuration field 'other' is absent from its JSON Schema"},
  };
  run_cases(cases);
}

// Tests both sides of the limit: 32 fields pass and 33 are refused.
TEST(CheckConfiguration, FieldCount) {
  for (std::size_t count : {32u, 33u}) {
    Configuration c;
    c.fields().clear();
    // The station field has just been removed. Were station still required, the run with 32 fields
    // would fail for a missing field and say nothing about the limit.
    c.schema_object()["required"] = json::Array{};
    c.fixtures[0].configuration.erase("gateway");
    for (std::size_t i = 0; i < count; ++i) {
      // Keys run from k0 to k31 or k32. They have to differ and be declared in the schema, or
      // another diagnostic would hide the one about the count.
      const std::string key = "k" + std::to_string(i);
      c.properties()[key] = json::Object{};
      c.fields().push_back(json::Object{{"key", key}, {"control", "text"}});
    }
    auto result = c.check();
    if (count == 32) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Connector configuration form exceeds 32 fields");
    }
  }
}

// Works on field 1, the gateway endpoint. Both lists must be arrays of strings before their
// content is judged; https is refused alone and beside http. The default must be text holding an
// HTTP origin with an explicit port, and it must fit the field's own scopes, which is why the
// form's loopback default fails once private_lan is the sole scope.
TEST(CheckConfiguration, EndpointFields) {
  const Case cases[] = {
      {"schemes absent", [](Configuration& c) { c.field(1).erase("schemes"); },
       "Network endpoint schemes must be an array"},
      {"schemes holding a number",
       [](Configuration& c) {
         c.field(1)["schemes"] = {"http", 1};
       },
       "Network endpoint schemes values must be strings"},
      {"scopes absent", [](Configuration& c) { c.field(1).erase("scopes"); },
       "Network endpoint scopes must be an array"},
      {"scopes holding null",
       [](Configuration& c) {
         c.field(1)["scopes"] = {"loopback", nullptr};
       },
       "Network endpoint scopes values must be strings"},
      {"schemes http and https",
       [](Configuration& c) {
         c.field(1)["schemes"] = {"http", "https"};
       },
       kAuthority},
      {"scheme https", [](Configuration& c) { c.field(1)["schemes"] = {"https"}; }, kAuthority},
      {"no schemes", [](Configuration& c) { c.field(1)["schemes"] = json::Array{}; }, kAuthority},
      {"repeated scope",
       [](Configuration& c) {
         c.field(1)["scopes"] = {"loopback", "loopback"};
       },
       kAuthority},
      {"no scopes", [](Configuration& c) { c.field(1)["scopes"] = json::Array{}; }, kAuthority},
      {"public scope", [](Configuration& c) { c.field(1)["scopes"] = {"public"}; }, kAuthority},
      {"three scopes",
       [](Configuration& c) {
         // With two accepted scope names a third entry has to repeat one, so this case overlaps
         // the repeated-scope case but also exceeds the possible length.
         c.field(1)["scopes"] = {"loopback", "private_lan", "loopback"};
       },
       kAuthority},
      {"scopes in the other order",
       [](Configuration& c) {
         // Scopes are treated as a set: the order in the list carries no meaning.
         c.field(1)["scopes"] = {"private_lan", "loopback"};
       },
       nullptr},
      {"default absent", [](Configuration& c) { c.field(1).erase("defaultValue"); },
       "Network endpoint requires a default value"},
      {"default a number", [](Configuration& c) { c.field(1)["defaultValue"] = 8080; },
       "Network endpoint requires a default value"},
      {"default without port",
       [](Configuration& c) { c.field(1)["defaultValue"] = "http://127.0.0.1"; },
       "Network endpoint must be a credential-free HTTP origin with an explicit port"},
      {"default not a URL", [](Configuration& c) { c.field(1)["defaultValue"] = "127.0.0.1:8080"; },
       "Network endpoint must be a valid URL"},
      {"loopback default for a private-LAN field",
       [](Configuration& c) { c.field(1)["scopes"] = {"private_lan"}; },
       "Network endpoint default is outside its declared scope"},
      {"an endpoint field may be required",
       [](Configuration& c) {
         // The flag in the form and the required list in the schema have to change together,
         // otherwise the field's required state would differ from the schema. The fixture already
         // holds a gateway value, so it satisfies the new requirement.
         c.field(1)["required"] = true;
         c.schema_object()["required"] = {"station", "gateway"};
       },
       nullptr},
  };
  run_cases(cases);
}

// Covers fixture keys and endpoint values. An endpoint first has to lie within the general
// loopback/private-LAN boundary and then within the scopes its field declares; the two faults have
// different messages. An upper-case host name and a trailing slash are accepted.
TEST(CheckConfiguration, Fixtures) {
  const Case cases[] = {
      {"required key missing",
       [](Configuration& c) {
         c.fixtures[0].configuration = {{"gateway", "http://10.0.0.1:80"}};
       },
       "Connector fixture 'smoke' omits required configuration 'station'"},
      {"first missing key in required order",
       [](Configuration& c) {
         // Both keys are missing from the empty fixture. The schema lists gateway first while the
         // form lists station first, so naming gateway shows that the order comes from the
         // schema's required list.
         c.field(1)["required"] = true;
         c.schema_object()["required"] = {"gateway", "station"};
         c.fixtures[0].configuration = json::Object{};
       },
       "Connector fixture 'smoke' omits required configuration 'gateway'"},
      {"undeclared keys name the first in byte order",
       [](Configuration& c) {
         // The keys are inserted as b, a, B and the expected name is B. Its byte 0x42 sorts before
         // 0x61 for a and 0x62 for b, which rules out both insertion order and a comparison that
         // ignores case.
         c.fixtures[0].configuration["b"] = 1;
         c.fixtures[0].configuration["a"] = 2;
         c.fixtures[0].configuration["B"] = 3;
       },
       "Connector fixture 'smoke' contains undeclared configuration 'B'"},
      {"missing before undeclared",
       [](Configuration& c) {
         // The fixture lacks station and carries the unknown key zzz. The missing key is reported
         // first.
         c.fixtures[0].configuration = {{"zzz", 1}};
       },
       "Connector fixture 'smoke' omits required configuration 'station'"},
      {"values of other keys are not checked",
       [](Configuration& c) {
         // An array under station passes: fixture values are not validated against the schema's
         // property definitions, apart from endpoint values.
         c.fixtures[0].configuration["station"] = json::Array{1, 2};
       },
       nullptr},
      {"optional endpoint absent",
       [](Configuration& c) { c.fixtures[0].configuration.erase("gateway"); }, nullptr},
      {"endpoint not text", [](Configuration& c) { c.fixtures[0].configuration["gateway"] = 8080; },
       "Connector fixture 'smoke' endpoint 'gateway' must be text"},
      {"endpoint null", [](Configuration& c) { c.fixtures[0].configuration["gateway"] = nullptr; },
       "Connector fixture 'smoke' endpoint 'gateway' must be text"},
      {"endpoint outside the boundary",
       [](Configuration& c) { c.fixtures[0].configuration["gateway"] = "http://203.0.113.5:8080"; },
       "Network endpoint is outside the loopback/private-LAN boundary"},
      {"endpoint with a DNS name",
       [](Configuration& c) {
         // A host name gets a different message from the public address in the case before, so the
         // form of the host is distinguished from the range it lies in.
         c.fixtures[0].configuration["gateway"] = "http://station.example:8080";
       },
       "Network endpoint must use localhost or a literal loopback/private-LAN address"},
      {"endpoint outside the field's scopes",
       [](Configuration& c) {
         c.field(1)["scopes"] = {"loopback"};
         c.fixtures[0].configuration["gateway"] = "http://192.168.1.20:8080";
       },
       "Connector fixture 'smoke' endpoint 'gateway' is outside its declared scope"},
      {"loopback spellings",
       [](Configuration& c) { c.fixtures[0].configuration["gateway"] = "http://LOCALHOST:9000/"; },
       nullptr},
      {"every fixture is checked, in order",
       [](Configuration& c) {
         // The first fixture passes, the second has an extra key and the third lacks station. The
         // result names the second, so checking goes past a good fixture and ends at the first bad
         // one.
         c.fixtures.push_back(fixture("second", {{"station", "s"}, {"extra", 1}}));
         c.fixtures.push_back(fixture("third", json::Object{}));
       },
       "Connector fixture 'second' contains undeclared configuration 'extra'"},
      {"ids and keys as written",
       [](Configuration& c) {
         // Diagnostics insert ids and keys without trimming, quoting or escaping. The bytes C3 A9
         // are one UTF-8 character, and the space after them ends the hex escape in the literal.
         c.fixtures[0].id = " smoke'\"";
         c.fixtures[0].configuration["\xC3\xA9 x"] = 1;
       },
       "Connector fixture ' smoke'\"' contains undeclared configuration '\xC3\xA9 x'"},
  };
  run_cases(cases);
}

// GoogleTest creates a new fixture object for every test, so files written by one test are not
// seen through the directory of another.
class ConfigurationFiles : public ::testing::Test {
 protected:
  // Fixes the root and the form label, leaving the relative path to the test. The label supplies
  // the opening words of the error messages.
  expected<ConfigurationFile, std::string> load(std::string_view path) {
    return load_configuration_file(dir.path().string(), path, kConfigurationFormLabel);
  }
  TempDir dir;
};

// The artifact is the canonical text: members sorted, spaces dropped, 1.0 written as 1 and a final
// newline added. The document is the value as parsed. They are not interchangeable, because
// check_configuration refuses a configurationVersion of 1.0, and reading the artifact back would
// turn that into 1.
TEST_F(ConfigurationFiles, LoadsCanonicalArtifactAndDocument) {
  write_file(dir.path() / "configuration/form.json", "{ \"b\" : 1.0 , \"a\" : [] }");
  auto file = load("configuration/form.json");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->artifact, "{\"a\":[],\"b\":1}\n");
  ASSERT_TRUE(file->document.is_object());
  // The document keeps the number as written.
  EXPECT_TRUE(file->document.as_object().at("b").is_double());
}

TEST_F(ConfigurationFiles, Failures) {
  write_file(dir.path() / "array.json", "[]");
  write_file(dir.path() / "broken.json", "{\"a\":");
  // Well-formed by grammar, but the magnitude is beyond a double, which ends near 1.8e308. It is
  // reported like a syntax error instead of being read as infinity.
  write_file(dir.path() / "huge.json", "{\"a\":-1e400}");
  std::filesystem::create_directories(dir.path() / "folder");
  struct FileCase {
    const char* path;
    const char* message;
  };
  // Paths that leave the project are told apart from paths that cannot be read. A directory counts
  // as unavailable, like a missing file, and a valid document that is not an object has its own
  // message.
  const FileCase cases[] = {
      {"../form.json", "Connector configuration form must stay inside the connector project"},
      {"/etc/form.json", "Connector configuration form must stay inside the connector project"},
      {"missing.json", "Connector configuration form is unavailable"},
      {"folder", "Connector configuration form is unavailable"},
      {"broken.json", "Connector configuration form is not valid JSON"},
      {"huge.json", "Connector configuration form is not valid JSON"},
      {"array.json", "Connector configuration form must be a JSON object"},
  };
  for (const FileCase& c : cases) {
    auto file = load(c.path);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error(), c.message) << c.path;
  }
  // Repeats the missing-file case with the schema label, to show that the opening words follow the
  // label passed in.
  auto schema =
      load_configuration_file(dir.path().string(), "missing.json", kConfigurationSchemaLabel);
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error(), "Connector configuration schema is unavailable");
}

// Passing strings makes check_configuration parse the text itself, which adds the two "is invalid"
// diagnostics to those of the parsed form. The fixture leaves out gateway, which is optional.
TEST(CheckConfigurationArtifacts, ParsesTheBytesInOrder) {
  const std::vector<ConnectorScenario> fixtures = {fixture("smoke", {{"station", "north"}})};
  const std::string schema = testing::kConfigurationSchema;
  const std::string form = testing::kConfigurationForm;
  EXPECT_TRUE(check_configuration(1, schema, form, fixtures));

  struct ArtifactCase {
    std::string schema;
    std::string form;
    const char* message;
  };
  // The fourth case has a schema that parses but is not closed, next to a form that does not
  // parse. Expecting kClosed shows that the schema's rules are reported before the form's syntax
  // error.
  const ArtifactCase cases[] = {
      {"{", form, "Connector configuration schema is invalid"},
      {"[]", form, "Connector configuration schema must be an object"},
      {schema, "{", "Connector configuration form is invalid"},
      {"{}", "{", kClosed},
      {schema, "1", "Connector configuration form must be an object"},
  };
  for (const ArtifactCase& c : cases) {
    auto result = check_configuration(1, c.schema, c.form, fixtures);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
}

}  // namespace
}  // namespace vorhal::project
