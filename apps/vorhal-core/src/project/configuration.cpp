/*
 * Loads a connector's configuration schema and form, and checks that they agree with each other
 * and with every fixture. The schema is checked first, because the form is compared with its
 * properties and required names. The form in turn yields the endpoint scopes that fixture values
 * are held to. The first failure ends the check and is returned as text. Intermediate results are
 * views into the parsed documents, which must outlive the checks, while the returned form fields
 * own their text.
 */
#include "project/configuration.h"

#include <algorithm>
#include <optional>

#include "project/canonical.h"
#include "project/network_endpoint.h"
#include "project/paths.h"
#include "project/predicates.h"
#include "support/file_io.h"

namespace vorhal::project {
namespace {

constexpr std::string_view kFormIdentifier = "orvane.connector-configuration-form";
constexpr std::size_t kMaxFields = 32;
constexpr std::string_view kControls[] = {"text", "number", "select", "long_text",
                                          "network_endpoint"};

using Failure = unexpected<std::string>;

// Lets a function return a failure whatever its own value type is, since the result converts to
// any expected with a string error.
Failure fail(std::string message) {
  return Failure(std::move(message));
}

// Copies nothing: the view is valid only while the JSON string it came from exists and is
// unchanged.
std::string_view view(const boost::json::string& s) {
  return {s.data(), s.size()};
}

// A null pointer counts as a mismatch, so callers can pass the result of a member lookup without
// testing for absence.
bool is_string(const json::Value* value, std::string_view expected) {
  return value && value->is_string() && view(value->get_string()) == expected;
}

// An integer may be held as signed or unsigned, so both are accepted. A missing member, a negative
// number or a value held as floating point gives no result.
std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::nullopt;
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An array whose elements are all strings; `label` names it in the failure.
expected<std::vector<std::string_view>, std::string> string_array(const json::Value* value,
                                                                  std::string_view label) {
  if (!value || !value->is_array()) return fail(std::string(label) + " must be an array");
  std::vector<std::string_view> strings;
  for (const json::Value& element : value->get_array()) {
    if (!element.is_string()) return fail(std::string(label) + " values must be strings");
    strings.push_back(view(element.get_string()));
  }
  return strings;
}

// Borrows from the parsed schema document: both the pointer and the required names dangle once
// that document is gone.
struct Schema {
  const json::Object* properties = nullptr;
  std::vector<std::string_view> required;
};

// A form field with the "network_endpoint" control, kept so that fixture values can be tested
// against the same scopes. Its views point into the form document.
struct EndpointField {
  std::string_view key;
  std::vector<std::string_view> scopes;
};

struct Form {
  std::vector<FormField> fields;
  std::vector<EndpointField> endpoints;
};

// Checks only the outer shape that the later steps rely on; the individual property schemas are
// not examined here.
expected<Schema, std::string> check_schema(const json::Value& document) {
  if (!document.is_object())
    return fail(std::string(kConfigurationSchemaLabel) + " must be an object");
  const json::Object& schema = document.get_object();
  // Closed means a literal false: an absent member, true or a nested schema is refused.
  const json::Value* closed = schema.if_contains("additionalProperties");
  if (!is_string(schema.if_contains("type"), "object") || !closed || !closed->is_bool() ||
      closed->get_bool()) {
    return fail("Connector configuration schema must be a closed object");
  }
  const json::Value* properties = schema.if_contains("properties");
  if (!properties || !properties->is_object()) {
    return fail("Connector configuration schema requires properties");
  }
  // The list must be present even when nothing is required, as an absent member fails in the same
  // way as one that is not an array.
  auto required =
      string_array(schema.if_contains("required"), "Connector configuration schema required");
  if (!required) return fail(std::move(required).error());
  return Schema{&properties->get_object(), std::move(*required)};
}

// The extra checks of a "network_endpoint" field; returns its scopes.
expected<std::vector<std::string_view>, std::string> check_endpoint_field(
    const json::Object& field) {
  auto schemes = string_array(field.if_contains("schemes"), "Network endpoint schemes");
  if (!schemes) return fail(std::move(schemes).error());
  auto scopes = string_array(field.if_contains("scopes"), "Network endpoint scopes");
  if (!scopes) return fail(std::move(scopes).error());
  // The size limits come first because the loop below relies on them. With at most two scopes,
  // comparing the second with the first is enough to prove them unique: ["loopback", "loopback"]
  // fails at index 1.
  bool sound =
      schemes->size() == 1 && (*schemes)[0] == "http" && !scopes->empty() && scopes->size() <= 2;
  for (std::size_t i = 0; sound && i < scopes->size(); ++i) {
    const std::string_view scope = (*scopes)[i];
    sound = (scope == "loopback" || scope == "private_lan") && (i == 0 || scope != (*scopes)[0]);
  }
  if (!sound)
    return fail("Network endpoint form allows only unique loopback/private-LAN HTTP authority");
  const json::Value* default_value = field.if_contains("defaultValue");
  if (!default_value || !default_value->is_string()) {
    return fail("Network endpoint requires a default value");
  }
  // The result is the scope the default address falls in, which must be one the field itself
  // declares. A default in private_lan fails when the only declared scope is loopback.
  auto scope = check_network_endpoint(view(default_value->get_string()));
  if (!scope) return fail(std::move(scope).error());
  if (!contains(*scopes, *scope))
    return fail("Network endpoint default is outside its declared scope");
  return std::move(*scopes);
}

// Checks the form against the schema in both directions: each field must be a schema property, and
// each required property must have a field. Expects a schema that check_schema has accepted, since
// its properties pointer is used without a test.
expected<Form, std::string> check_form(std::uint32_t configuration_version,
                                       const json::Value& document, const Schema& schema) {
  if (!document.is_object())
    return fail(std::string(kConfigurationFormLabel) + " must be an object");
  const json::Object& form = document.get_object();
  // A missing or non-integer version yields an empty optional, which never equals a number and so
  // fails here. The comparison is made in 64 bits, so 4294967297 does not wrap round to match
  // version 1.
  if (!is_string(form.if_contains("schema"), kFormIdentifier) ||
      non_negative_integer(form.if_contains("schemaVersion")) != 1u ||
      non_negative_integer(form.if_contains("configurationVersion")) != configuration_version) {
    return fail("Connector configuration form identity or version is invalid");
  }
  const json::Value* fields = form.if_contains("fields");
  if (!fields || !fields->is_array()) return fail("Connector configuration form requires fields");
  if (fields->get_array().size() > kMaxFields) {
    return fail("Connector configuration form exceeds 32 fields");
  }

  std::vector<std::string_view> keys;
  Form read;
  // Zero-based and raised only after the object check, so a third element that is not an object is
  // reported as field 2.
  std::size_t position = 0;
  for (const json::Value& element : fields->get_array()) {
    if (!element.is_object()) {
      return fail("Connector configuration field " + std::to_string(position) +
                  " must be an object");
    }
    ++position;
    const json::Object& field = element.get_object();
    const json::Value* key_value = field.if_contains("key");
    if (!key_value || !key_value->is_string() || key_value->get_string().empty()) {
      return fail("Connector configuration field requires a key");
    }
    const std::string_view key = view(key_value->get_string());
    // A linear search is enough here, as the form was limited to 32 fields above.
    if (contains(keys, key)) return fail("Connector configuration field keys must be unique");
    keys.push_back(key);
    const std::string quoted_key = std::string("'").append(key).append("'");
    if (!schema.properties->contains(key)) {
      return fail("Connector configuration field " + quoted_key +
                  " is absent from its JSON Schema");
    }
    // An absent flag, or one that is not a boolean, reads as false. A field the schema requires
    // must therefore say so explicitly.
    const json::Value* required_flag = field.if_contains("required");
    const bool required = required_flag && required_flag->is_bool() && required_flag->get_bool();
    // The two must agree both ways: a field marked required that the schema leaves optional fails
    // just as the reverse does.
    if (required != contains(schema.required, key)) {
      return fail("Connector configuration field " + quoted_key +
                  " required state differs from its JSON Schema");
    }
    const json::Value* control = field.if_contains("control");
    if (!control || !control->is_string() ||
        !std::ranges::any_of(kControls, [&](std::string_view kind) {
          return view(control->get_string()) == kind;
        })) {
      return fail("Connector configuration form contains an unsupported control");
    }
    if (view(control->get_string()) == "network_endpoint") {
      auto scopes = check_endpoint_field(field);
      if (!scopes) return fail(std::move(scopes).error());
      // The key stays a view into the form document, whereas the entry added to the fields below
      // copies its text because it is returned to the caller.
      read.endpoints.push_back({key, std::move(*scopes)});
    }
    read.fields.push_back({std::string(key), std::string(view(control->get_string()))});
  }
  // This also catches a required name that the schema's properties lack: no field with that key
  // could have passed the loop above, so it cannot be among the keys.
  for (std::string_view required : schema.required) {
    if (!contains(keys, required)) {
      return fail("Every required connector configuration value needs a visible form field");
    }
  }
  return read;
}

// Compares the fixture's member names with the schema and looks at the values only for endpoint
// fields. Missing required names are reported before undeclared ones.
expected<void, std::string> check_fixture(const ConnectorScenario& fixture, const Schema& schema,
                                          const std::vector<EndpointField>& endpoints) {
  const json::Object& values = fixture.configuration;
  const std::string prefix = "Connector fixture '" + fixture.id + "' ";
  for (std::string_view required : schema.required) {
    if (!values.contains(required)) {
      return fail(prefix + "omits required configuration '" + std::string(required) + "'");
    }
  }
  std::vector<std::string_view> keys;
  keys.reserve(values.size());
  for (const auto& member : values) keys.emplace_back(member.key().data(), member.key().size());
  // Sorting makes the reported name independent of member order: with undeclared "zeta" and
  // "alpha", the failure names "alpha".
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    if (!schema.properties->contains(key)) {
      return fail(prefix + "contains undeclared configuration '" + std::string(key) + "'");
    }
  }
  for (const EndpointField& endpoint : endpoints) {
    const json::Value* value = values.if_contains(endpoint.key);
    // Only an optional endpoint can be absent here, because the required names were checked above.
    if (!value) continue;
    const std::string endpoint_prefix = prefix + "endpoint '" + std::string(endpoint.key) + "' ";
    if (!value->is_string()) return fail(endpoint_prefix + "must be text");
    auto scope = check_network_endpoint(view(value->get_string()));
    if (!scope) return fail(std::move(scope).error());
    if (!contains(endpoint.scopes, *scope)) {
      return fail(endpoint_prefix + "is outside its declared scope");
    }
  }
  return {};
}

// The part both public overloads share. The form is read once, and its endpoints serve every
// fixture before its fields are moved out as the result.
expected<std::vector<FormField>, std::string> check_form_and_fixtures(
    std::uint32_t configuration_version, const json::Value& form_document, const Schema& schema,
    const std::vector<ConnectorScenario>& fixtures) {
  auto form = check_form(configuration_version, form_document, schema);
  if (!form) return fail(std::move(form).error());
  for (const ConnectorScenario& fixture : fixtures) {
    auto checked = check_fixture(fixture, schema, form->endpoints);
    if (!checked) return fail(std::move(checked).error());
  }
  return std::move(form->fields);
}

}  // namespace

// Returns the canonical artifact together with the parsed document, so a caller can go on to check
// the content without parsing it again. The label opens the failure texts written here, so they
// show which file was at fault.
expected<ConfigurationFile, std::string> load_configuration_file(std::string_view project_root,
                                                                 std::string_view path,
                                                                 std::string_view label) {
  const std::string name(label);
  // The path is tested before it is joined to the root, so one that leaves the project is refused
  // without opening a file.
  if (!stays_inside_project(path)) return fail(name + " must stay inside the connector project");
  auto bytes = read_file(join_path(project_root, path));
  if (!bytes) return fail(name + " is unavailable");
  auto document = json::parse(*bytes);
  if (!document) return fail(name + " is not valid JSON");
  if (!document->is_object()) return fail(name + " must be a JSON object");
  // Must come before the document is moved into the result, as the artifact is built from it.
  auto artifact = schema_artifact(*document);
  if (!artifact) return fail(std::move(artifact).error());
  return ConfigurationFile{std::move(*artifact), std::move(*document)};
}

// For documents that are already parsed. They need to live only for this call, because the
// returned fields hold their own strings.
expected<std::vector<FormField>, std::string> check_configuration(
    std::uint32_t configuration_version, const json::Value& schema_document,
    const json::Value& form_document, const std::vector<ConnectorScenario>& fixtures) {
  auto schema = check_schema(schema_document);
  if (!schema) return fail(std::move(schema).error());
  return check_form_and_fixtures(configuration_version, form_document, *schema, fixtures);
}

// For artifacts held as text. The parsed documents are locals that stay alive across the checks,
// as the schema and form views point into them.
expected<std::vector<FormField>, std::string> check_configuration(
    std::uint32_t configuration_version, std::string_view schema_artifact,
    std::string_view form_artifact, const std::vector<ConnectorScenario>& fixtures) {
  auto schema_document = json::parse(schema_artifact);
  if (!schema_document) return fail("Connector configuration schema is invalid");
  auto schema = check_schema(*schema_document);
  if (!schema) return fail(std::move(schema).error());
  // Parsed only once the schema has passed, so when both are faulty the schema's failure is the
  // one returned.
  auto form_document = json::parse(form_artifact);
  if (!form_document) return fail("Connector configuration form is invalid");
  return check_form_and_fixtures(configuration_version, *form_document, *schema, fixtures);
}

}  // namespace vorhal::project
