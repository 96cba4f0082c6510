/*
 * Rewrites a parsed JSON Schema of draft 2019-09 or 2020-12 into draft 7 keywords and collects a
 * finding for each construct it reports as not evaluated. rewrite_as_draft7 makes one Rewriter per
 * call, whose schema() recurses through the tree with the JSON pointer of the current node. At
 * each object it edits a private copy of the members, rebuilds that copy with its subschemas
 * rewritten, and last folds `$ref` in with its neighbours. The findings gather in the Rewriter
 * during the walk, so they are moved out only after it returns.
 */
#include "schema_dialect.h"

#include <array>
#include <string_view>

#include "json_pointer.h"

namespace vorhal::explain {
namespace {

// Keywords of 2019-09 and 2020-12 that draft 7 has no way to say.
constexpr std::array kNotEvaluated = {
    std::string_view("unevaluatedProperties"),
    std::string_view("unevaluatedItems"),
    std::string_view("minContains"),
    std::string_view("maxContains"),
    std::string_view("$anchor"),
    std::string_view("$dynamicRef"),
    std::string_view("$dynamicAnchor"),
    std::string_view("$recursiveRef"),
    std::string_view("$recursiveAnchor"),
    std::string_view("$vocabulary"),
};

// Members whose value is one schema, a list of schemas, or a map of names to schemas.
constexpr std::array kOneSchema = {
    std::string_view("additionalProperties"),
    std::string_view("additionalItems"),
    std::string_view("items"),
    std::string_view("contains"),
    std::string_view("not"),
    std::string_view("if"),
    std::string_view("then"),
    std::string_view("else"),
    std::string_view("propertyNames"),
};
// `items` stands here and in kOneSchema because it may hold either shape. schema() tries the list
// first and only for arrays, so a single schema falls through to the other table.
constexpr std::array kSchemaList = {std::string_view("allOf"), std::string_view("anyOf"),
                                    std::string_view("oneOf"), std::string_view("items")};
// These maps keep their member name, so a reference such as "#/$defs/a" still resolves after the
// rewrite.
constexpr std::array kSchemaMap = {
    std::string_view("properties"), std::string_view("patternProperties"),
    std::string_view("$defs"), std::string_view("definitions"), std::string_view("dependencies")};

template <std::size_t N>
bool one_of(std::string_view key, const std::array<std::string_view, N>& list) {
  for (auto k : list) {
    if (k == key) return true;
  }
  return false;
}

// References into the schema follow the renamed members.
std::string renamed_reference(std::string ref, SchemaDraft draft) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. With draft
  // 2020-12, "#/prefixItems/0" becomes "#/items/0".
  auto replace_all = [&](std::string_view from, std::string_view to) {
    for (std::size_t at = ref.find(from); at != std::string::npos;
         at = ref.find(from, at + to.size())) {
      ref.replace(at, from.size(), to);
    }
  };
  replace_all("/dependentSchemas/", "/dependencies/");
  if (draft == SchemaDraft::kDraft2020) replace_all("/prefixItems/", "/items/");
  return ref;
}

class Rewriter {
 public:
  explicit Rewriter(SchemaDraft draft) : draft_(draft) {}

  // Returns the rewritten node and leaves the argument untouched. `at` is the node's pointer,
  // empty at the top, and `root` matters only for `$id`.
  json::Value schema(const json::Value& node, const std::string& at, bool root) {
    if (!node.is_object()) return node;  // true, false, or a fault valijson names
    json::Object in = node.as_object();
    const char* name = draft_ == SchemaDraft::kDraft2020 ? "2020-12" : "2019-09";
    // Erasing a keyword here, before the walk below, also means that schemas nested inside its
    // value are not visited and add no findings of their own.
    for (auto keyword : kNotEvaluated) {
      if (in.contains(keyword)) {
        note(keyword, at,
             std::string("the keyword ") + std::string(keyword) + " (draft " + name + ") at " +
                 where(at) + " is not evaluated");
        in.erase(keyword);
      }
    }
    // The root's `$id` names the whole document and needs no finding. A nested one is reported,
    // but the member stays in the output.
    if (!root && in.contains("$id")) {
      note("$id", at,
           "a subschema with its own $id at " + where(at) +
               " is not evaluated as a resource of its own (references inside it resolve "
               "against the whole schema)");
    }
    // Annotations only in these drafts, unless a vocabulary asks for assertions.
    in.erase("format");
    // Replaced by dependentRequired and dependentSchemas; no longer a keyword.
    in.erase("dependencies");
    // Both newer keywords are gathered into one draft 7 member. {"dependentRequired": {"a":
    // ["b"]}} becomes {"dependencies": {"a": {"required": ["b"]}}}; writing the names as a schema
    // lets them be combined with a dependentSchemas entry below.
    json::Object dependencies;
    if (const auto* required = in.if_contains("dependentRequired");
        required && required->is_object()) {
      for (const auto& [property, names] : required->as_object()) {
        dependencies[property] = json::Object{{"required", names}};
      }
    }
    if (const auto* schemas = in.if_contains("dependentSchemas"); schemas && schemas->is_object()) {
      for (const auto& [property, sub] : schemas->as_object()) {
        // One property may appear in both keywords but has a single entry in `dependencies`, so
        // the two are joined under allOf. This relies on the dependentRequired loop having run
        // first.
        if (dependencies.contains(property)) {
          dependencies[property] =
              json::Object{{"allOf", json::Array{dependencies[property], sub}}};
        } else {
          dependencies[property] = sub;
        }
      }
    }
    // Erased only now, because `required` and `schemas` point into `in`.
    in.erase("dependentRequired");
    in.erase("dependentSchemas");
    // The new member is added before the walk, which then rewrites the schemas inside it like
    // those of the other maps.
    if (!dependencies.empty()) in["dependencies"] = std::move(dependencies);

    if (draft_ == SchemaDraft::kDraft2020) {
      // prefixItems and items are draft 7's items (as a list) and additionalItems.
      in.erase("additionalItems");
      // Left in place, a list would be read by a draft 7 validator as one schema per position.
      if (const auto* items = in.if_contains("items"); items && items->is_array()) {
        note("items", at, "items as a list at " + where(at) + " is not a 2020-12 keyword form");
        in.erase("items");
      }
      // The single `items` schema is set aside because prefixItems takes over its name:
      // {"prefixItems": [A, B], "items": C} becomes {"items": [A, B], "additionalItems": C}.
      // Without prefixItems, `items` goes back unchanged.
      json::Value items;
      bool has_items = false;
      if (auto* i = in.if_contains("items")) {
        items = *i;
        has_items = true;
        in.erase("items");
      }
      if (const auto* prefix = in.if_contains("prefixItems"); prefix && prefix->is_array()) {
        in["items"] = *prefix;
        if (has_items) in["additionalItems"] = std::move(items);
      } else if (has_items) {
        in["items"] = std::move(items);
      }
      in.erase("prefixItems");
    }

    // Only members named in the tables are descended into. Others, such as `enum` or `const`, are
    // copied as they are, so data that merely looks like a schema is not altered.
    json::Object out;
    for (const auto& [key, value] : in) {
      std::string child = at;
      if (key == "$ref" && value.is_string()) {
        out[key] = renamed_reference(std::string(value.as_string()), draft_);
      } else if (one_of(key, kSchemaMap) && value.is_object()) {
        append_pointer_token(child, key);
        json::Object mapped;
        // The names here are chosen by the schema's writer, so they are pointer tokens and not
        // keywords: a property called "not" is still just a name.
        for (const auto& [name, sub] : value.as_object()) {
          std::string inner = child;
          append_pointer_token(inner, name);
          mapped[name] = schema(sub, inner, false);
        }
        out[key] = std::move(mapped);
      } else if (one_of(key, kSchemaList) && value.is_array()) {
        append_pointer_token(child, key);
        json::Array listed;
        for (std::size_t i = 0; i < value.as_array().size(); ++i) {
          std::string inner = child;
          append_pointer_token(inner, std::to_string(i));
          listed.push_back(schema(value.as_array()[i], inner, false));
        }
        out[key] = std::move(listed);
      } else if (one_of(key, kOneSchema)) {
        append_pointer_token(child, key);
        out[key] = schema(value, child, false);
      } else {
        out[key] = value;
      }
    }
    // Beside other keywords, $ref applies together with them (in draft 7 it replaced them).
    if (out.contains("$ref") && out.size() > 1) {
      // {"$ref": "#/$defs/a", "type": "object"} becomes {"type": "object", "allOf": [{"$ref":
      // "#/$defs/a"}]}. A `$ref` standing alone needs no wrapping.
      json::Object wrapped = out;
      json::Value ref = wrapped["$ref"];
      wrapped.erase("$ref");
      json::Array all;
      if (auto* existing = wrapped.if_contains("allOf"); existing && existing->is_array()) {
        all = existing->as_array();
      }
      // Appended last, so the schemas already in allOf keep their indexes and references to them
      // still hold.
      all.push_back(json::Object{{"$ref", std::move(ref)}});
      wrapped["allOf"] = std::move(all);
      return wrapped;
    }
    return out;
  }

  std::vector<SchemaFinding> findings;

 private:
  static std::string where(const std::string& at) { return at.empty() ? "the schema's root" : at; }
  void note(std::string_view keyword, const std::string&, std::string message) {
    findings.push_back({"", std::string(keyword), std::move(message)});
  }

  SchemaDraft draft_;
};

}  // namespace

DialectRewrite rewrite_as_draft7(const json::Value& schema, SchemaDraft draft) {
  Rewriter rewriter(draft);
  DialectRewrite result;
  result.schema = rewriter.schema(schema, "", true);
  result.not_evaluated = std::move(rewriter.findings);
  return result;
}

}  // namespace vorhal::explain
