#include "payload_schema.h"

#include "json_pointer.h"
#include "schema_dialect.h"

// valijson aborts the process on a schema it cannot use unless told to throw.
#define VALIJSON_USE_EXCEPTIONS 1

#include <boost/json.hpp>
#include <string_view>

// valijson's JSON pointer code (internal/json_pointer.hpp) unescapes "~0" and "~1" in place with
// std::string::replace, where GCC 12 at -O3 reports an overlap of 2^63 bytes that cannot happen
// (GCC bug 105329). The warning is about that header's code alone, so it is off for its code
// only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace vorhal::explain {
namespace {

// valijson names no keyword in its results; its sentences are fixed per constraint, so the
// keyword is read from the sentence's start.
struct KeywordRule {
  std::string_view prefix;
  std::string_view keyword;
  bool wrapper;  // reports a failure already reported beneath it
};
constexpr KeywordRule kKeywords[] = {
    {"Value type not permitted by 'type'", "type", false},
    {"Missing required property", "required", false},
    {"Object contains a property that could not be validated using 'properties' or "
     "'additionalProperties'",
     "additionalProperties", false},
    {"Failed to validate against schema associated with property name", "properties", true},
    {"Failed to validate against additional properties schema", "additionalProperties", true},
    {"Failed to validate against schema associated with pattern", "patternProperties", true},
    {"Failed to match against any enum values", "enum", false},
    {"Failed to match expected value set by 'const'", "const", false},
    {"Target value and comparison value are not equal", "const", false},
    {"Failed to match regex specified by 'pattern'", "pattern", false},
    {"Expected number greater than or equal to", "minimum", false},
    {"Expected number greater than", "exclusiveMinimum", false},
    {"Expected number less than or equal to", "maximum", false},
    {"Expected number less than", "exclusiveMaximum", false},
    {"String should be no fewer than", "minLength", false},
    {"String should be no more than", "maxLength", false},
    {"String should be a valid", "format", false},
    {"Array should contain no fewer than", "minItems", false},
    {"Array should contain no more than", "maxItems", false},
    {"Object should have no fewer than", "minProperties", false},
    {"Object should have no more than", "maxProperties", false},
    {"Value should be a multiple of", "multipleOf", false},
    {"Value could not be converted", "multipleOf", false},
    {"Elements at indexes", "uniqueItems", false},
    {"Array contains more items than allowed", "additionalItems", false},
    {"Failed to validate item #", "items", true},
    {"Cannot validate item #", "items", false},
    {"Failed to any values against subschema in 'contains'", "contains", false},
    {"Failed to validate against any schemas allowed by anyOf", "anyOf", false},
    {"Failed to validate against exactly one child schema", "oneOf", false},
    {"Failed to validate against any child schemas allowed by oneOf", "oneOf", false},
    {"Failed to validate against child schema #", "allOf", true},
    {"Target should not validate against schema specified in 'not'", "not", false},
    {"Failed to validate against a conditional schema", "if", false},
    {"Missing dependency", "dependencies", false},
    {"Failed to validate against dependent schema", "dependencies", false},
};

const KeywordRule* keyword_of(std::string_view description) {
  for (const auto& rule : kKeywords) {
    if (description.starts_with(rule.prefix)) return &rule;
  }
  return nullptr;
}

// valijson's context is "<root>" then "[name]" or "[index]" per step.
std::string pointer_of(const std::vector<std::string>& context) {
  std::string pointer;
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view step = context[i];
    if (step.size() >= 2 && step.front() == '[' && step.back() == ']') {
      step = step.substr(1, step.size() - 2);
    }
    append_pointer_token(pointer, step);
  }
  return pointer;
}

// The name inside "...: 'name'." of the additionalProperties sentence.
std::string quoted_name(std::string_view description) {
  const std::size_t open = description.find(": '");
  if (open == std::string_view::npos || !description.ends_with("'.")) return {};
  return std::string(description.substr(open + 3, description.size() - open - 5));
}

}  // namespace

namespace {

struct KnownDialect {
  std::string_view uri;  // without scheme and without a final '#'
  SchemaDraft draft;
};
constexpr KnownDialect kDialects[] = {
    {"json-schema.org/draft-03/schema", SchemaDraft::kDraft3},
    {"json-schema.org/draft-04/schema", SchemaDraft::kDraft4},
    // Draft 6 is draft 7 without if, then and else.
    {"json-schema.org/draft-06/schema", SchemaDraft::kDraft7},
    {"json-schema.org/draft-07/schema", SchemaDraft::kDraft7},
    {"json-schema.org/draft/2019-09/schema", SchemaDraft::kDraft2019},
    {"json-schema.org/draft/2020-12/schema", SchemaDraft::kDraft2020},
};

std::optional<std::string_view> dialect_uri(const json::Value& schema) {
  if (!schema.is_object()) return std::nullopt;
  const auto* id = schema.as_object().if_contains("$schema");
  if (!id || !id->is_string()) return std::nullopt;
  return std::string_view(id->as_string());
}

const KnownDialect* known_dialect(std::string_view uri) {
  if (uri.starts_with("https://")) {
    uri.remove_prefix(8);
  } else if (uri.starts_with("http://")) {
    uri.remove_prefix(7);
  } else {
    return nullptr;
  }
  if (uri.ends_with('#')) uri.remove_suffix(1);
  for (const auto& d : kDialects) {
    if (d.uri == uri) return &d;
  }
  return nullptr;
}

}  // namespace

SchemaDraft draft_of(const json::Value& schema) {
  const auto uri = dialect_uri(schema);
  if (!uri) return SchemaDraft::kDraft7;
  const KnownDialect* known = known_dialect(*uri);
  return known ? known->draft : SchemaDraft::kDraft7;
}

std::optional<std::string> unknown_dialect(const json::Value& schema) {
  const auto uri = dialect_uri(schema);
  if (schema.is_object() && schema.as_object().contains("$schema") && !uri) {
    return std::string("(not a string)");
  }
  if (!uri || known_dialect(*uri)) return std::nullopt;
  return std::string(*uri);
}

expected<PayloadSchema, std::string> PayloadSchema::compile(const json::Value& schema,
                                                            std::optional<SchemaDraft> draft,
                                                            Fetch fetch) {
  const SchemaDraft chosen = draft.value_or(draft_of(schema));
  PayloadSchema result;
  const json::Value* evaluated = &schema;
  DialectRewrite rewritten;
  if (chosen == SchemaDraft::kDraft2019 || chosen == SchemaDraft::kDraft2020) {
    rewritten = rewrite_as_draft7(schema, chosen);
    evaluated = &rewritten.schema;
    result.not_evaluated_ = std::move(rewritten.not_evaluated);
  }
  if (!draft) {
    if (const auto unknown = unknown_dialect(schema)) {
      result.not_evaluated_.insert(
          result.not_evaluated_.begin(),
          SchemaFinding{"", "$schema",
                        "the schema's $schema " + *unknown +
                            " names no JSON Schema draft known here; it was checked as draft 7, "
                            "which may not be what it means"});
    }
  }
  const auto version = chosen == SchemaDraft::kDraft3   ? valijson::SchemaParser::kDraft3
                       : chosen == SchemaDraft::kDraft4 ? valijson::SchemaParser::kDraft4
                                                        : valijson::SchemaParser::kDraft7;
  auto compiled = std::make_shared<valijson::Schema>();
  try {
    valijson::SchemaParser parser(version);
    const valijson::adapters::BoostJsonAdapter adapter(*evaluated);
    if (fetch) {
      auto fetch_doc = [&](const std::string& uri) -> const boost::json::value* {
        auto document = fetch(uri);
        if (!document) return nullptr;
        if (chosen == SchemaDraft::kDraft2019 || chosen == SchemaDraft::kDraft2020) {
          auto remote = rewrite_as_draft7(*document, chosen);
          return new boost::json::value(std::move(remote.schema));
        }
        return new boost::json::value(std::move(*document));
      };
      auto free_doc = [](const boost::json::value* document) { delete document; };
      parser.populateSchema(adapter, *compiled, fetch_doc, free_doc);
    } else {
      parser.populateSchema(adapter, *compiled);
    }
  } catch (const std::exception& e) {
    return unexpected(std::string("the payload schema cannot be used: ") + e.what());
  }
  result.schema_ = std::move(compiled);
  return result;
}

bool PayloadSchema::valid(const json::Value& payload) const {
  if (!not_evaluated_.empty()) return false;
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  const valijson::adapters::BoostJsonAdapter target(payload);
  try {
    return validator.validate(*schema_, target, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<SchemaFinding> PayloadSchema::check(const json::Value& payload) const {
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  const valijson::adapters::BoostJsonAdapter target(payload);
  std::vector<SchemaFinding> findings;
  try {
    if (validator.validate(*schema_, target, &results)) return not_evaluated_;
  } catch (const std::exception& e) {
    findings.push_back({"", "schema", std::string("the schema cannot be applied: ") + e.what()});
    return findings;
  }
  std::vector<SchemaFinding> wrappers;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    const KeywordRule* rule = keyword_of(error.description);
    SchemaFinding finding{pointer_of(error.context),
                          rule ? std::string(rule->keyword) : std::string("schema"),
                          error.description};
    if (rule && rule->keyword == "additionalProperties" && !rule->wrapper) {
      if (const std::string name = quoted_name(error.description); !name.empty()) {
        append_pointer_token(finding.pointer, name);
      }
    }
    (rule && rule->wrapper ? wrappers : findings).push_back(std::move(finding));
  }
  // A wrapper alone (no finer finding) still says something.
  if (findings.empty()) findings = std::move(wrappers);
  // Some failures come without any sentence (a subschema `false`, propertyNames); the payload
  // is still not valid and must not be reported as matching.
  if (findings.empty()) {
    findings.push_back({"", "schema",
                        "the payload does not match the schema (the validator names no keyword: "
                        "a subschema that allows nothing, such as false, or propertyNames)"});
  }
  findings.insert(findings.end(), not_evaluated_.begin(), not_evaluated_.end());
  return findings;
}

}  // namespace vorhal::explain
