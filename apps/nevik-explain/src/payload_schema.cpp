#include "payload_schema.h"

#include "json_pointer.h"
#include "schema_dialect.h"

// valijson aborts the process on a schema it cannot use unless told to throw.
#define VALIJSON_USE_EXCEPTIONS 1

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <span>
#include <string_view>
#include <tuple>

#include "common/json_quote.h"
#include "common/utf8.h"
#include "support/canonical_json.h"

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

// How a finding shows a value. The payload comes from the connector, so nothing of it is shown
// whole: a value's JSON text stops after kShownBytes, at a character or escape boundary, and ends
// in "..." when it was cut. Lists (enum values, member names) stop after kListedBytes.
constexpr std::size_t kShownBytes = 80;
constexpr std::size_t kListedBytes = 160;
constexpr std::string_view kCutMark = "...";

// Shortest text that reads back as the same number (ECMAScript's layout, as the canonical form
// writes numbers), so the schema's 1e-8 is shown as 1e-8 and its 100 as 100.
std::string number_text(const json::Value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return json::ecmascript_number(v.get_double());
}

// Appends `s` as a JSON string while the text stays within `limit` bytes; false when it stopped.
// Each character is quoted on its own, so a cut never splits a UTF-8 sequence or an escape.
bool append_shown_string(std::string& out, std::string_view s, std::size_t limit) {
  if (out.size() + 2 > limit) return false;
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    std::size_t n = 1;
    if (static_cast<unsigned char>(*p) >= 0x80) {
      const char* bad = nullptr;
      n = std::max<std::size_t>(1, utf8_sequence_length(p, end, bad));
    }
    const std::string quoted = json_quote(std::string_view(p, n));
    // The closing quotation mark must still fit.
    if (out.size() + quoted.size() - 1 > limit) return false;
    out.append(quoted, 1, quoted.size() - 2);
    p += n;
  }
  out += '"';
  return true;
}

bool append_shown(std::string& out, const json::Value& v, std::size_t limit) {
  const auto token = [&](std::string_view text) {
    if (out.size() + text.size() > limit) return false;
    out += text;
    return true;
  };
  switch (v.kind()) {
    case boost::json::kind::null:
      return token("null");
    case boost::json::kind::bool_:
      return token(v.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return token(number_text(v));
    case boost::json::kind::string:
      return append_shown_string(out, v.get_string(), limit);
    case boost::json::kind::array: {
      if (!token("[")) return false;
      bool first = true;
      for (const json::Value& item : v.get_array()) {
        if (!first && !token(",")) return false;
        first = false;
        if (!append_shown(out, item, limit)) return false;
      }
      return token("]");
    }
    case boost::json::kind::object: {
      if (!token("{")) return false;
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first && !token(",")) return false;
        first = false;
        if (!append_shown_string(out, member.key(), limit) || !token(":") ||
            !append_shown(out, member.value(), limit)) {
          return false;
        }
      }
      return token("}");
    }
  }
  return false;
}

std::string shown(const json::Value& v) {
  std::string out;
  if (!append_shown(out, v, kShownBytes)) out += kCutMark;
  return out;
}

std::string shown_name(std::string_view name) {
  std::string out;
  if (!append_shown_string(out, name, kShownBytes)) out += kCutMark;
  return out;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "a", "b" and "c": as many entries as fit in kListedBytes, then how many were left out.
std::string listed(const std::vector<std::string>& entries, std::string_view joiner = "or") {
  std::string out;
  std::size_t i = 0;
  for (; i < entries.size(); ++i) {
    if (i > 0 && out.size() + entries[i].size() > kListedBytes) break;
    if (i > 0) {
      out += i + 1 == entries.size() ? " " + std::string(joiner) + " " : ", ";
    }
    out += entries[i];
  }
  if (i < entries.size()) out += " and " + std::to_string(entries.size() - i) + " more";
  return out;
}

std::string_view kind_of(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

// Lengths as the validator counts them: code points.
std::uint64_t characters(std::string_view s) {
  return static_cast<std::uint64_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The validator's strict equality: numbers by value whatever their kind, everything else by kind
// and content.
bool same_value(const json::Value& a, const json::Value& b) {
  if (a.is_number() || b.is_number()) {
    return a.is_number() && b.is_number() && a.to_number<double>() == b.to_number<double>();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_value);
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    return std::all_of(x.begin(), x.end(), [&](const auto& member) {
      const json::Value* other = y.if_contains(member.key());
      return other && same_value(member.value(), *other);
    });
  }
  return a == b;
}

// The validator's patterns are std::regex (ECMAScript grammar) searched anywhere in the text; a
// pattern that does not compile here did not compile there either.
std::optional<bool> pattern_finds(std::string_view pattern, std::string_view text) {
  try {
    return std::regex_search(text.begin(), text.end(), std::regex(pattern.begin(), pattern.end()));
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

const json::Value* member(const json::Object& schema, std::string_view name) {
  return schema.if_contains(name);
}

std::optional<std::uint64_t> count_member(const json::Object& schema, std::string_view name) {
  const json::Value* v = member(schema, name);
  if (!v) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  if (v->is_uint64()) return v->get_uint64();
  return std::nullopt;
}

// What a sentence is built from: the schema object whose keyword failed (found by
// `holds` below; null for wordings that need none), the payload's value at the finding's place
// and the validator's own sentence.
struct Found {
  const json::Object* schema;
  const json::Value& value;
  std::string_view description;
};

// --- the keywords: whether a schema object's keyword fails for a value, and the sentence -----

bool named_type_allows(std::string_view type, const json::Value& v) {
  if (type == "any") return true;
  if (type == "array") return v.is_array();
  if (type == "boolean") return v.is_bool();
  if (type == "integer") return v.is_int64();  // the validator's integer is an int64
  if (type == "null") return v.is_null();
  if (type == "number") return v.is_number();
  if (type == "object") return v.is_object();
  if (type == "string") return v.is_string();
  return false;
}

bool type_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const json::Value* type = member(schema, "type");
  if (!type) return false;
  if (type->is_string()) return !named_type_allows(type->get_string(), v);
  if (!type->is_array()) return false;
  // Draft 3 type schemas cannot be tried here; a named type that fits clears the keyword.
  return std::none_of(
      type->get_array().begin(), type->get_array().end(),
      [&](const json::Value& t) { return t.is_string() && named_type_allows(t.get_string(), v); });
}

std::string type_says(const Found& f) {
  const json::Value& type = f.schema->at("type");
  std::vector<const json::Value*> types;
  if (type.is_array()) {
    for (const json::Value& t : type.get_array()) types.push_back(&t);
  } else {
    types.push_back(&type);
  }
  std::vector<std::string> allowed;
  bool schemas = false;
  for (const json::Value* t : types) {
    if (t->is_string()) {
      allowed.emplace_back(t->get_string());
    } else {
      schemas = true;
    }
  }
  if (schemas) allowed.emplace_back("a value matching one of its type schemas");
  const bool integer = std::find(allowed.begin(), allowed.end(), "integer") != allowed.end();
  std::string what;
  if (f.value.is_null()) {
    what = "null is not allowed";
  } else if (integer && f.value.is_uint64()) {
    what = shown(f.value) + " is a number beyond the 64-bit integer range";
  } else if (integer && f.value.is_double() &&
             std::trunc(f.value.get_double()) == f.value.get_double()) {
    // The reader keeps a number written with a fraction or an exponent (1.0, 1e2) as a double,
    // and the validator does not call a double an integer: without this, "1 is a number" would
    // not explain why 1 is refused.
    what = shown(f.value) + (std::fabs(f.value.get_double()) >= 0x1p63
                                 ? " is a number beyond the 64-bit integer range"
                                 : " is a number written with a fraction or an exponent");
  } else {
    what = shown(f.value) + " is " + std::string(kind_of(f.value));
  }
  return what + ", the schema allows " + listed(allowed);
}

// The name inside "...: 'name'." of the validator's sentence.
std::string quoted_name(std::string_view description) {
  const std::size_t open = description.find(": '");
  if (open == std::string_view::npos || !description.ends_with("'.")) return {};
  return std::string(description.substr(open + 3, description.size() - open - 5));
}

// The name inside "... 'name'." at the end of the validator's sentence.
std::string_view last_quoted(std::string_view description) {
  if (!description.ends_with("'.")) return {};
  description.remove_suffix(2);
  const std::size_t open = description.find('\'');
  if (open == std::string_view::npos) return {};
  return description.substr(open + 1);
}

std::string required_says(const Found& f) {
  return "missing required member " + shown_name(last_quoted(f.description));
}

// The members of `object` that neither `properties` nor `patternProperties` of `schema` name, in
// the object's order, at most `most` of them.
std::vector<std::string_view> unnamed_members(const json::Object& schema,
                                              const json::Object& object, std::size_t most) {
  const json::Value* properties = member(schema, "properties");
  std::vector<std::regex> patterns;
  if (const json::Value* p = member(schema, "patternProperties"); p && p->is_object()) {
    for (const auto& pattern : p->get_object()) {
      try {
        patterns.emplace_back(pattern.key().begin(), pattern.key().end());
      } catch (const std::regex_error&) {
        // The validator throws on it before any finding, so none is worded with it.
      }
    }
  }
  std::vector<std::string_view> out;
  for (const auto& m : object) {
    if (out.size() == most) break;
    if (properties && properties->is_object() && properties->get_object().contains(m.key())) {
      continue;
    }
    const std::string_view name = m.key();
    if (std::none_of(patterns.begin(), patterns.end(), [&](const std::regex& r) {
          return std::regex_search(name.begin(), name.end(), r);
        })) {
      out.push_back(name);
    }
  }
  return out;
}

bool additional_properties_holds(const json::Object& schema, const json::Value& v,
                                 std::string_view) {
  const json::Value* additional = member(schema, "additionalProperties");
  return v.is_object() && additional && additional->is_bool() && !additional->get_bool();
}

std::string additional_properties_says(const Found& f) {
  const std::string name = quoted_name(f.description);
  std::string out = "member " + shown_name(name) + " is not allowed";
  // The validator names the first such member only; a few more save the author a round trip.
  constexpr std::size_t kOthers = 3;
  std::vector<std::string> others;
  const auto unnamed = unnamed_members(*f.schema, f.value.get_object(), kOthers + 2);
  for (const std::string_view other : unnamed) {
    if (other != name && others.size() < kOthers) others.push_back(shown_name(other));
  }
  if (!others.empty()) {
    if (unnamed.size() > kOthers + 1) others.emplace_back("others");
    out += ", nor " + std::string(others.size() == 1 ? "is " : "are ") + listed(others);
  }
  std::vector<std::string> allowed;
  if (const json::Value* properties = member(*f.schema, "properties");
      properties && properties->is_object()) {
    for (const auto& p : properties->get_object()) allowed.push_back(shown_name(p.key()));
  }
  if (const json::Value* patterns = member(*f.schema, "patternProperties");
      patterns && patterns->is_object()) {
    for (const auto& p : patterns->get_object()) {
      allowed.push_back("names matching " + shown_name(p.key()));
    }
  }
  if (allowed.empty()) return out + ": the schema allows no members here";
  return out + ": the schema allows only " + listed(allowed, "and");
}

bool enum_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const json::Value* values = member(schema, "enum");
  return values && values->is_array() &&
         std::none_of(values->get_array().begin(), values->get_array().end(),
                      [&](const json::Value& e) { return same_value(e, v); });
}

std::string enum_says(const Found& f) {
  std::vector<std::string> allowed;
  for (const json::Value& e : f.schema->at("enum").get_array()) allowed.push_back(shown(e));
  if (allowed.empty()) return shown(f.value) + " is not allowed: the schema's enum is empty";
  return shown(f.value) + " is not one of the allowed values " + listed(allowed);
}

bool const_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const json::Value* value = member(schema, "const");
  return value && !same_value(*value, v);
}

std::string const_says(const Found& f) {
  return shown(f.value) + " is not " + shown(f.schema->at("const")) +
         ", the only value the schema allows";
}

bool pattern_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const json::Value* pattern = member(schema, "pattern");
  return v.is_string() && pattern && pattern->is_string() &&
         !pattern_finds(pattern->get_string(), v.get_string()).value_or(false);
}

std::string pattern_says(const Found& f) {
  return shown(f.value) + " does not match the pattern " + shown(f.schema->at("pattern"));
}

// Drafts 3 and 4 write an exclusive bound as a boolean beside minimum or maximum; from draft 6 on
// the exclusive keyword holds the bound itself.
struct Bound {
  const json::Value* limit = nullptr;
  bool exclusive = false;
};

Bound bound_of(const json::Object& schema, std::string_view inclusive, std::string_view exclusive,
               bool want_exclusive) {
  const json::Value* plain = member(schema, inclusive);
  const json::Value* flag = member(schema, exclusive);
  const bool flagged = flag && flag->is_bool() && flag->get_bool();
  if (!want_exclusive) {
    if (plain && plain->is_number() && !flagged) return {plain, false};
    return {};
  }
  if (flag && flag->is_number()) return {flag, true};
  if (flagged && plain && plain->is_number()) return {plain, true};
  return {};
}

template <bool kMaximum, bool kExclusive>
bool bound_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const Bound b = kMaximum ? bound_of(schema, "maximum", "exclusiveMaximum", kExclusive)
                           : bound_of(schema, "minimum", "exclusiveMinimum", kExclusive);
  if (!b.limit || !v.is_number()) return false;
  const double x = v.to_number<double>();
  const double limit = b.limit->to_number<double>();
  if (kMaximum) return kExclusive ? x >= limit : x > limit;
  return kExclusive ? x <= limit : x < limit;
}

template <bool kMaximum, bool kExclusive>
std::string bound_says(const Found& f) {
  const Bound b = kMaximum ? bound_of(*f.schema, "maximum", "exclusiveMaximum", kExclusive)
                           : bound_of(*f.schema, "minimum", "exclusiveMinimum", kExclusive);
  constexpr std::string_view kWords =
      kMaximum ? (kExclusive ? " is not below the exclusive maximum " : " is above the maximum ")
               : (kExclusive ? " is not above the exclusive minimum " : " is below the minimum ");
  return shown(f.value) + std::string(kWords) + number_text(*b.limit);
}

const json::Value* divisor_of(const json::Object& schema) {
  for (const std::string_view name : {"multipleOf", "divisibleBy"}) {
    if (const json::Value* d = member(schema, name); d && d->is_number()) return d;
  }
  return nullptr;
}

// The validator's own arithmetic: an integer divisor takes the value's integer part, a fractional
// one allows a remainder up to the double epsilon.
bool multiple_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const json::Value* divisor = divisor_of(schema);
  if (!divisor || !v.is_number()) return false;
  if (divisor->is_int64() && divisor->get_int64() > 0) {
    if (v.is_int64()) return v.get_int64() != 0 && v.get_int64() % divisor->get_int64() != 0;
    const double d = v.to_number<double>();
    // Beyond int64 the validator's conversion has no defined result; such a value is taken as
    // failing rather than converted here.
    if (!(std::fabs(d) < 0x1p63)) return true;
    const auto i = static_cast<std::int64_t>(d);
    return i != 0 && i % divisor->get_int64() != 0;
  }
  const double d = v.to_number<double>();
  return d != 0 && std::fabs(std::remainder(d, divisor->to_number<double>())) >
                       std::numeric_limits<double>::epsilon();
}

std::string multiple_says(const Found& f) {
  return shown(f.value) + " is not a multiple of " + number_text(*divisor_of(*f.schema));
}

template <bool kMaximum>
bool length_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const auto limit = count_member(schema, kMaximum ? "maxLength" : "minLength");
  if (!limit || !v.is_string()) return false;
  const std::uint64_t n = characters(v.get_string());
  return kMaximum ? n > *limit : n < *limit;
}

template <bool kMaximum>
std::string length_says(const Found& f) {
  const auto limit = count_member(*f.schema, kMaximum ? "maxLength" : "minLength");
  return shown(f.value) + " is " +
         counted(characters(f.value.get_string()), "character", "characters") +
         (kMaximum ? " long, longer than the maximum length "
                   : " long, shorter than the minimum length ") +
         std::to_string(*limit);
}

template <bool kMaximum>
bool items_count_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const auto limit = count_member(schema, kMaximum ? "maxItems" : "minItems");
  if (!limit || !v.is_array()) return false;
  return kMaximum ? v.get_array().size() > *limit : v.get_array().size() < *limit;
}

template <bool kMaximum>
std::string items_count_says(const Found& f) {
  const auto limit = count_member(*f.schema, kMaximum ? "maxItems" : "minItems");
  return shown(f.value) + " has " + counted(f.value.get_array().size(), "item", "items") +
         (kMaximum ? ", more than the maximum " : ", fewer than the minimum ") +
         std::to_string(*limit);
}

template <bool kMaximum>
bool members_count_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const auto limit = count_member(schema, kMaximum ? "maxProperties" : "minProperties");
  if (!limit || !v.is_object()) return false;
  return kMaximum ? v.get_object().size() > *limit : v.get_object().size() < *limit;
}

template <bool kMaximum>
std::string members_count_says(const Found& f) {
  const auto limit = count_member(*f.schema, kMaximum ? "maxProperties" : "minProperties");
  return shown(f.value) + " has " + counted(f.value.get_object().size(), "member", "members") +
         (kMaximum ? ", more than the maximum " : ", fewer than the minimum ") +
         std::to_string(*limit);
}

// The validator checks these formats only.
bool format_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const json::Value* format = member(schema, "format");
  if (!v.is_string() || !format || !format->is_string()) return false;
  const std::string_view name = format->get_string();
  return name == "date" || name == "time" || name == "date-time";
}

std::string format_says(const Found& f) {
  return shown(f.value) + " is not a valid " + std::string(f.schema->at("format").get_string());
}

// "Elements at indexes #i and #j ...".
std::string unique_says(const Found& f) {
  std::size_t at[2] = {0, 0};
  std::string_view rest = f.description;
  for (std::size_t& index : at) {
    const std::size_t hash = rest.find('#');
    if (hash == std::string_view::npos) return std::string(f.description);
    rest.remove_prefix(hash + 1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (ec != std::errc() || index >= f.value.get_array().size()) {
      return std::string(f.description);
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return "items " + std::to_string(at[0]) + " and " + std::to_string(at[1]) + " are both " +
         shown(f.value.get_array()[at[0]]) + ", the schema wants every item to differ";
}

bool closed_items_holds(const json::Object& schema, const json::Value& v, std::string_view) {
  const json::Value* items = member(schema, "items");
  const json::Value* additional = member(schema, "additionalItems");
  return v.is_array() && items && items->is_array() && additional && additional->is_bool() &&
         !additional->get_bool() && v.get_array().size() > items->get_array().size();
}

std::string closed_items_says(const Found& f) {
  return shown(f.value) + " has " + counted(f.value.get_array().size(), "item", "items") +
         ", more than the " + std::to_string(f.schema->at("items").get_array().size()) +
         " that items lists, and additionalItems is false";
}

std::string item_beyond_says(const Found& f) {
  const std::string listed_items = std::to_string(f.schema->at("items").get_array().size());
  return "item " + listed_items + " and those after it are not allowed: items lists " +
         listed_items + ", and additionalItems is false";
}

std::string contains_says(const Found& f) {
  return shown(f.value) + " has no item that matches the schema under contains";
}

std::string any_of_says(const Found& f) {
  return shown(f.value) + " matches none of the schemas under anyOf";
}

std::string one_of_none_says(const Found& f) {
  return shown(f.value) + " matches none of the schemas under oneOf, where exactly one must match";
}

std::string one_of_many_says(const Found& f) {
  return shown(f.value) +
         " matches more than one of the schemas under oneOf, where exactly one must match";
}

std::string not_says(const Found& f) {
  return shown(f.value) + " matches the schema under not, which it must not";
}

// The member of `value` whose property dependency lists `missing`.
std::optional<std::string_view> depending_member(const json::Object& schema, const json::Value& v,
                                                 std::string_view missing) {
  const json::Value* dependencies = member(schema, "dependencies");
  if (!v.is_object() || !dependencies || !dependencies->is_object()) return std::nullopt;
  const json::Object& object = v.get_object();
  if (object.contains(missing)) return std::nullopt;
  for (const auto& d : dependencies->get_object()) {
    if (!object.contains(d.key()) || !d.value().is_array()) continue;
    for (const json::Value& name : d.value().get_array()) {
      if (name.is_string() && name.get_string() == missing) return d.key();
    }
  }
  return std::nullopt;
}

bool dependency_holds(const json::Object& schema, const json::Value& v,
                      std::string_view description) {
  return depending_member(schema, v, last_quoted(description)).has_value();
}

std::string dependency_says(const Found& f) {
  const std::string_view missing = last_quoted(f.description);
  return "missing member " + shown_name(missing) + ", required when " +
         shown_name(*depending_member(*f.schema, f.value, missing)) + " is present";
}

// valijson names no keyword in its results; its sentences are fixed per constraint, so the
// keyword is read from the sentence's start.
using Holds = bool (*)(const json::Object& schema, const json::Value& value,
                       std::string_view description);
using Says = std::string (*)(const Found&);
struct KeywordRule {
  std::string_view prefix;
  std::string_view keyword;
  bool wrapper;  // reports a failure already reported beneath it
  // Whether a schema object's keyword fails for the value: picks, among the schema objects that
  // apply at the finding's place, the one the validator found failing. Null when the sentence
  // needs no schema value.
  Holds holds = nullptr;
  // Null keeps the validator's sentence.
  Says says = nullptr;
};
constexpr KeywordRule kKeywords[] = {
    {"Value type not permitted by 'type'", "type", false, type_holds, type_says},
    {"Missing required property", "required", false, nullptr, required_says},
    {"Object contains a property that could not be validated using 'properties' or "
     "'additionalProperties'",
     "additionalProperties", false, additional_properties_holds, additional_properties_says},
    {"Failed to validate against schema associated with property name", "properties", true},
    {"Failed to validate against additional properties schema", "additionalProperties", true},
    {"Failed to validate against schema associated with pattern", "patternProperties", true},
    {"Failed to match against any enum values", "enum", false, enum_holds, enum_says},
    {"Failed to match expected value set by 'const'", "const", false, const_holds, const_says},
    {"Target value and comparison value are not equal", "const", false},
    {"Failed to match regex specified by 'pattern'", "pattern", false, pattern_holds, pattern_says},
    {"Expected number greater than or equal to", "minimum", false, bound_holds<false, false>,
     bound_says<false, false>},
    {"Expected number greater than", "exclusiveMinimum", false, bound_holds<false, true>,
     bound_says<false, true>},
    {"Expected number less than or equal to", "maximum", false, bound_holds<true, false>,
     bound_says<true, false>},
    {"Expected number less than", "exclusiveMaximum", false, bound_holds<true, true>,
     bound_says<true, true>},
    {"String should be no fewer than", "minLength", false, length_holds<false>, length_says<false>},
    {"String should be no more than", "maxLength", false, length_holds<true>, length_says<true>},
    {"String should be a valid", "format", false, format_holds, format_says},
    {"Array should contain no fewer than", "minItems", false, items_count_holds<false>,
     items_count_says<false>},
    {"Array should contain no more than", "maxItems", false, items_count_holds<true>,
     items_count_says<true>},
    {"Object should have no fewer than", "minProperties", false, members_count_holds<false>,
     members_count_says<false>},
    {"Object should have no more than", "maxProperties", false, members_count_holds<true>,
     members_count_says<true>},
    {"Value should be a multiple of", "multipleOf", false, multiple_holds, multiple_says},
    {"Value could not be converted", "multipleOf", false},
    {"Elements at indexes", "uniqueItems", false, nullptr, unique_says},
    {"Array contains more items than allowed", "additionalItems", false, closed_items_holds,
     closed_items_says},
    {"Failed to validate item #", "items", true},
    {"Cannot validate item #", "items", false, closed_items_holds, item_beyond_says},
    {"Failed to any values against subschema in 'contains'", "contains", false, nullptr,
     contains_says},
    {"Failed to validate against any schemas allowed by anyOf", "anyOf", false, nullptr,
     any_of_says},
    {"Failed to validate against exactly one child schema", "oneOf", false, nullptr,
     one_of_many_says},
    {"Failed to validate against any child schemas allowed by oneOf", "oneOf", false, nullptr,
     one_of_none_says},
    {"Failed to validate against child schema #", "allOf", true},
    {"Target should not validate against schema specified in 'not'", "not", false, nullptr,
     not_says},
    {"Failed to validate against a conditional schema", "if", false},
    {"Missing dependency", "dependencies", false, dependency_holds, dependency_says},
    {"Failed to validate against dependent schema", "dependencies", false},
};

const KeywordRule* keyword_of(std::string_view description) {
  for (const auto& rule : kKeywords) {
    if (description.starts_with(rule.prefix)) return &rule;
  }
  return nullptr;
}

// valijson's context is "<root>" then "[name]" or "[index]" per step.
std::vector<std::string> steps_of(const std::vector<std::string>& context) {
  std::vector<std::string> steps;
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view step = context[i];
    if (step.size() >= 2 && step.front() == '[' && step.back() == ']') {
      step = step.substr(1, step.size() - 2);
    }
    steps.emplace_back(step);
  }
  return steps;
}

std::string pointer_of(std::span<const std::string> steps) {
  std::string pointer;
  for (const std::string& step : steps) append_pointer_token(pointer, step);
  return pointer;
}

std::optional<std::size_t> index_of(std::string_view step) {
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
  if (ec != std::errc() || end != step.data() + step.size()) return std::nullopt;
  return index;
}

// The payload's value at `steps` (the validator's steps name members of objects and indexes of
// arrays alike).
const json::Value* value_at(const json::Value& payload, std::span<const std::string> steps) {
  const json::Value* v = &payload;
  for (const std::string& step : steps) {
    if (v->is_object()) {
      v = v->get_object().if_contains(step);
    } else if (const auto index = index_of(step); v->is_array() && index) {
      v = *index < v->get_array().size() ? &v->get_array()[*index] : nullptr;
    } else {
      v = nullptr;
    }
    if (!v) return nullptr;
  }
  return v;
}

using Fetched = std::map<std::string, json::Value, std::less<>>;

// The schema objects that apply at one place of the payload, found by walking the schema along
// the place's steps the way the validator descends. The walk passes only through keywords whose
// failures the validator reports (not, if, contains and propertyNames are checked silently, so
// nothing beneath them can be a finding's source).
class Places {
 public:
  Places(const json::Value& document, const Fetched& fetched)
      : document_(document), fetched_(fetched) {}

  std::vector<const json::Object*> at(const json::Value& payload,
                                      std::span<const std::string> steps) {
    std::vector<const json::Object*> out;
    seen_.clear();
    walk(document_, document_, payload, steps, out);
    return out;
  }

 private:
  // The node a $ref names, as valijson 1.0 finds it: a document part that is an absolute URI
  // names a fetched document, a relative one the fetched document whose URI ends so; a bare
  // fragment points into the document the reference stands in. The fragment is a JSON pointer,
  // percent-encoded as a URI fragment.
  std::pair<const json::Value*, const json::Value*> referenced(std::string_view ref,
                                                               const json::Value& document) const {
    const std::size_t hash = ref.find('#');
    const std::string_view uri = ref.substr(0, hash);
    std::string_view fragment =
        hash == std::string_view::npos ? std::string_view() : ref.substr(hash + 1);
    const json::Value* root = &document;
    if (!uri.empty()) {
      root = nullptr;
      if (const auto it = fetched_.find(uri); it != fetched_.end()) {
        root = &it->second;
      } else {
        for (const auto& [name, fetched] : fetched_) {
          if (name.ends_with(uri) && name.size() > uri.size() &&
              name[name.size() - uri.size() - 1] == '/') {
            root = &fetched;
          }
        }
      }
      if (!root) return {nullptr, nullptr};
    }
    while (fragment.ends_with('/')) fragment.remove_suffix(1);
    std::string pointer;
    for (std::size_t i = 0; i < fragment.size(); ++i) {
      unsigned value = 0;
      if (fragment[i] == '%' && i + 2 < fragment.size() &&
          std::from_chars(fragment.data() + i + 1, fragment.data() + i + 3, value, 16).ptr ==
              fragment.data() + i + 3) {
        pointer += static_cast<char>(value);
        i += 2;
      } else {
        pointer += fragment[i];
      }
    }
    boost::system::error_code ec;
    const json::Value* node = root->find_pointer(pointer, ec);
    return {node, root};
  }

  void walk(const json::Value& schema, const json::Value& document, const json::Value& value,
            std::span<const std::string> steps, std::vector<const json::Object*>& out) {
    if (!schema.is_object() || !seen_.insert({&schema, steps.size()}).second) return;
    const json::Object& s = schema.get_object();
    // Up to draft 7, a $ref stands for the schema it names and its siblings are ignored (the
    // later drafts' rewrite moved them into allOf).
    if (const json::Value* ref = member(s, "$ref"); ref && ref->is_string()) {
      const auto [node, root] = referenced(ref->get_string(), document);
      if (node) walk(*node, *root, value, steps, out);
      return;
    }
    if (steps.empty()) out.push_back(&s);
    for (const std::string_view list : {"allOf", "anyOf", "oneOf"}) {
      if (const json::Value* l = member(s, list); l && l->is_array()) {
        for (const json::Value& sub : l->get_array()) walk(sub, document, value, steps, out);
      }
    }
    for (const std::string_view branch : {"then", "else"}) {
      if (const json::Value* b = member(s, branch)) walk(*b, document, value, steps, out);
    }
    if (const json::Value* d = member(s, "dependencies");
        d && d->is_object() && value.is_object()) {
      for (const auto& dependency : d->get_object()) {
        if (value.get_object().contains(dependency.key())) {
          walk(dependency.value(), document, value, steps, out);
        }
      }
    }
    if (steps.empty()) return;
    const std::string& step = steps.front();
    const auto rest = steps.subspan(1);
    if (value.is_object()) {
      const json::Value* child = value.get_object().if_contains(step);
      if (!child) return;
      bool named = false;
      if (const json::Value* p = member(s, "properties"); p && p->is_object()) {
        if (const json::Value* sub = p->get_object().if_contains(step)) {
          named = true;
          walk(*sub, document, *child, rest, out);
        }
      }
      if (const json::Value* p = member(s, "patternProperties"); p && p->is_object()) {
        for (const auto& pattern : p->get_object()) {
          if (pattern_finds(pattern.key(), step).value_or(false)) {
            named = true;
            walk(pattern.value(), document, *child, rest, out);
          }
        }
      }
      if (const json::Value* a = member(s, "additionalProperties"); a && !named) {
        walk(*a, document, *child, rest, out);
      }
    } else if (const auto index = index_of(step);
               value.is_array() && index && *index < value.get_array().size()) {
      const json::Value& child = value.get_array()[*index];
      const json::Value* items = member(s, "items");
      if (items && items->is_array()) {
        if (*index < items->get_array().size()) {
          walk(items->get_array()[*index], document, child, rest, out);
        } else if (const json::Value* a = member(s, "additionalItems")) {
          walk(*a, document, child, rest, out);
        }
      } else if (items) {
        walk(*items, document, child, rest, out);
      }
    }
  }

  const json::Value& document_;
  const Fetched& fetched_;
  // A $ref cycle comes back to the same schema object at the same depth of the payload.
  std::set<std::pair<const json::Value*, std::size_t>> seen_;
};

// Puts each of the validator's findings in words, from the schema objects that apply at the
// finding's place.
class Wording {
 public:
  Wording(const json::Value& document, const Fetched& fetched, const json::Value& payload)
      : places_(document, fetched), payload_(payload) {}

  std::string sentence(const KeywordRule* rule, std::span<const std::string> steps,
                       const std::string& description) {
    if (!rule || !rule->says) return description;
    const json::Value* value = value_at(payload_, steps);
    if (!value) return description;
    const json::Object* schema = nullptr;
    if (rule->holds) {
      schema = failing_schema(*rule, steps, *value, description);
      if (!schema) return description;
    }
    return rule->says(Found{schema, *value, description});
  }

 private:
  // Two schema objects can fail the same keyword at one place (allOf, anyOf branches); each of
  // the validator's findings takes one not taken before, so two findings name two limits.
  const json::Object* failing_schema(const KeywordRule& rule, std::span<const std::string> steps,
                                     const json::Value& value, std::string_view description) {
    const std::string pointer = pointer_of(steps);
    auto it = places_at_.find(pointer);
    if (it == places_at_.end()) it = places_at_.emplace(pointer, places_.at(payload_, steps)).first;
    const json::Object* again = nullptr;
    for (const json::Object* schema : it->second) {
      if (!rule.holds(*schema, value, description)) continue;
      if (taken_.insert({pointer, &rule, schema}).second) return schema;
      if (!again) again = schema;
    }
    return again;
  }

  Places places_;
  const json::Value& payload_;
  std::map<std::string, std::vector<const json::Object*>> places_at_;
  std::set<std::tuple<std::string, const KeywordRule*, const json::Object*>> taken_;
};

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

namespace {

// The first $ref that names another document ("other.json#/x", "https://..."): the validator,
// given no way to fetch it, recurses without end on such a reference instead of failing.
std::optional<std::string> reference_elsewhere(const json::Value& value, std::size_t depth = 0) {
  if (depth > 512) return std::nullopt;
  if (value.is_array()) {
    for (const auto& element : value.get_array()) {
      if (auto found = reference_elsewhere(element, depth + 1)) return found;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.get_object()) {
      if (key == "$ref" && member.is_string() && !member.get_string().empty() &&
          member.get_string().front() != '#') {
        std::string_view ref = member.get_string();
        std::size_t cut = std::min<std::size_t>(ref.size(), 200);
        while (cut < ref.size() && (static_cast<unsigned char>(ref[cut]) & 0xC0) == 0x80) --cut;
        return std::string(ref.substr(0, cut));
      }
      if (auto found = reference_elsewhere(member, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

expected<PayloadSchema, std::string> PayloadSchema::compile(const json::Value& schema,
                                                            std::optional<SchemaDraft> draft,
                                                            Fetch fetch) {
  if (!fetch) {
    if (const auto elsewhere = reference_elsewhere(schema)) {
      return unexpected("the payload schema cannot be used: its $ref " + json_quote(*elsewhere) +
                        " names another document, which is not fetched here");
    }
  }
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
  auto fetched = std::make_shared<Fetched>();
  try {
    valijson::SchemaParser parser(version);
    const valijson::adapters::BoostJsonAdapter adapter(*evaluated);
    if (fetch) {
      auto fetch_doc = [&](const std::string& uri) -> const boost::json::value* {
        auto document = fetch(uri);
        if (!document) return nullptr;
        if (chosen == SchemaDraft::kDraft2019 || chosen == SchemaDraft::kDraft2020) {
          document = rewrite_as_draft7(*document, chosen).schema;
        }
        return new boost::json::value(
            fetched->insert_or_assign(uri, std::move(*document)).first->second);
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
  result.document_ = std::make_shared<const json::Value>(*evaluated);
  result.fetched_ = std::move(fetched);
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
  Wording wording(*document_, *fetched_, payload);
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    const KeywordRule* rule = keyword_of(error.description);
    const std::vector<std::string> steps = steps_of(error.context);
    SchemaFinding finding{pointer_of(steps),
                          rule ? std::string(rule->keyword) : std::string("schema"),
                          wording.sentence(rule, steps, error.description)};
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
