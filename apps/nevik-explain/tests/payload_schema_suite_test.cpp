// The payload validator against the JSON Schema Test Suite (Debian's json-schema-test-suite) for
// the drafts it claims: 3, 4 and 7, and drafts 2019-09 and 2020-12 as far as their keywords
// kept draft 7's meaning. Every case must come out as the suite says, except the ones
// listed below with the reason; a listed case that starts to pass fails the test, so the list
// stays true.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "payload_schema.h"
#include "test_support.h"

namespace vorhal::explain {
namespace {

namespace fs = std::filesystem;

// Root of the suite's folder, handed in by the build as a macro. The tests read their cases from
// tests/ under it, and fetch_remote reads the referenced documents from remotes/.
const fs::path kSuite = JSON_SCHEMA_TEST_SUITE_DIR;

// One known difference from the suite. draft, file and group are compared by exact text, so a
// group renamed in the suite no longer matches its row. The reason is for the reader: neither test
// prints it.
struct Skip {
  const char* draft;
  const char* file;
  const char* group;  // the suite's group description; "*" for every group of the file
  const char* reason;
};

// Cases the validator does not decide as the suite says, and why.
constexpr char kNoDraft3Keyword[] = "valijson does not implement this draft-3 keyword";
constexpr char kMetaSchema[] =
    "refers to the draft's own meta-schema by its json-schema.org URI, which is not packaged and "
    "not fetched: the checks run offline";
constexpr char kIdScope[] =
    "valijson 1.0 does not resolve a relative $ref against a base URI set by id/$id, nor find a "
    "subschema by its id inside the same document";
constexpr char kRemoteBase[] =
    "valijson 1.0 resolves a relative $ref inside a fetched document against the referring "
    "document, not the fetched one";

// The first matching row wins, so a "*" row placed before a named group of the same draft and file
// would hide that group's row, which would then be reported as not in the suite. The draft7 rows
// also serve the later drafts' test, which runs the same files.
const std::vector<Skip> kSkips = {
    {"draft3", "disallow.json", "*", kNoDraft3Keyword},
    {"draft3", "extends.json", "*", kNoDraft3Keyword},
    {"draft3", "ref.json", "remote ref, containing refs itself", kMetaSchema},
    {"draft4", "definitions.json", "*", kMetaSchema},
    {"draft4", "ref.json", "remote ref, containing refs itself", kMetaSchema},
    {"draft4", "ref.json", "Recursive references between schemas", kIdScope},
    {"draft4", "refRemote.json", "base URI change - change folder", kIdScope},
    {"draft4", "refRemote.json", "base URI change - change folder in subschema", kIdScope},
    {"draft4", "refRemote.json", "root ref in remote ref", kRemoteBase},
    {"draft7", "definitions.json", "*", kMetaSchema},
    {"draft7", "ref.json", "remote ref, containing refs itself", kMetaSchema},
    {"draft7", "ref.json", "Recursive references between schemas", kIdScope},
    {"draft7", "refRemote.json", "base URI change", kIdScope},
    {"draft7", "refRemote.json", "base URI change - change folder", kIdScope},
    {"draft7", "refRemote.json", "base URI change - change folder in subschema", kIdScope},
    {"draft7", "refRemote.json", "root ref in remote ref", kRemoteBase},
};

std::optional<json::Value> fetch_remote(const std::string& uri) {
  // Inside this function the name means the URL prefix; it hides the reason text of the same name
  // above.
  constexpr std::string_view kRemoteBase = "http://localhost:1234/";
  std::string_view path = uri;
  if (!path.starts_with(kRemoteBase)) return std::nullopt;
  path.remove_prefix(kRemoteBase.size());
  // The fragment points inside the document and is no part of the file name, so it must go before
  // the path is looked up on disk.
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  const fs::path file = kSuite / "remotes" / std::string(path);
  // With an error code, a failed lookup comes back as false rather than as an exception thrown
  // through the validator's compile step.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const std::string text = vorhal::testing::read_file(file);
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Finds the row that covers a group, or null if the group must pass. The result points into kSkips
// itself, and the tests use that address to tell which rows were met, so the loop has to go by
// reference.
const Skip* skip_for(std::string_view draft, std::string_view file, std::string_view group) {
  for (const auto& s : kSkips) {
    // s.group is wrapped in a string_view because comparing two char pointers would compare
    // addresses, not text.
    if (draft == s.draft && file == s.file &&
        (std::string_view(s.group) == "*" || group == s.group)) {
      return &s;
    }
  }
  return nullptr;
}

// Runs each group of a draft's files through one compiled schema. Groups without a row must match
// the suite case by case; groups with a row must differ from it in at least one case. At the end
// both the rows and the number of cases are checked, so neither a stale row nor an empty folder
// goes unnoticed.
TEST(PayloadSchemaSuite, DraftsThreeFourAndSeven) {
  ASSERT_TRUE(fs::is_directory(kSuite / "tests"))
      << "install json-schema-test-suite (scripts/setup)";
  const std::pair<const char*, SchemaDraft> drafts[] = {{"draft3", SchemaDraft::kDraft3},
                                                        {"draft4", SchemaDraft::kDraft4},
                                                        {"draft7", SchemaDraft::kDraft7}};
  std::size_t checked = 0;
  std::set<const Skip*> used;
  for (const auto& [draft, version] : drafts) {
    // The sorted set gives a fixed order, which directory iteration does not promise. The iterator
    // does not descend, so cases in subfolders of the draft are left out.
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kSuite / "tests" / draft)) {
      if (entry.path().extension() == ".json") files.insert(entry.path());
    }
    for (const auto& path : files) {
      const std::string file = path.filename().string();
      auto groups = json::parse(vorhal::testing::read_file(path),
                                json::ReadOptions{.replace_lone_surrogates = true});
      ASSERT_TRUE(groups) << path << ": " << groups.error();
      for (const auto& group : groups->as_array()) {
        const auto& g = group.as_object();
        const std::string description(g.at("description").as_string());
        const Skip* skip = skip_for(draft, file, description);
        auto schema = PayloadSchema::compile(g.at("schema"), version, fetch_remote);
        // A schema that does not compile already counts as a difference, so a listed group may
        // fail at compile time or on a payload.
        bool all_right = bool(schema);
        for (const auto& test : g.at("tests").as_array()) {
          const auto& t = test.as_object();
          const bool expected = t.at("valid").as_bool();
          // Without a schema this is false even where the suite expects "not valid", so a failed
          // compile cannot pass for a correct rejection.
          const bool right = schema && schema->valid(t.at("data")) == expected;
          all_right = all_right && right;
          if (!skip) {
            // The streamed text is evaluated only when the expectation fails, so error() is read
            // only if there is no schema.
            EXPECT_TRUE(schema) << draft << "/" << file << ": " << description << ": "
                                << schema.error();
            EXPECT_TRUE(right) << draft << "/" << file << ": " << description << ": "
                               << t.at("description").as_string();
          }
          ++checked;
        }
        // The check is per group: with three cases right and one wrong, all_right is false and the
        // row stays justified. For a "*" row this means that each group of the file must have a
        // wrong case of its own.
        if (skip) {
          used.insert(skip);
          EXPECT_FALSE(all_right) << draft << "/" << file << ": " << description
                                  << " passes now; remove it from the skip list";
        }
      }
    }
  }
  for (const auto& s : kSkips) {
    EXPECT_TRUE(used.contains(&s))
        << s.draft << "/" << s.file << ": " << s.group << " is listed but not in the suite";
  }
  // A floor against a run that passes because it found hardly any cases. Cases of listed groups
  // count too.
  EXPECT_GT(checked, 1000u);
}

// The packaged suite has no folders for drafts 2019-09 and 2020-12. What these drafts share with
// draft 7 is proven on the draft 7 cases with each schema declared as the later draft: every
// case comes out as the suite says, or the schema's keywords that are not evaluated are named for
// every payload (which is then never called valid). Groups whose keywords changed meaning are
// listed with the change; the own cases below cover the new and changed keywords.
struct Changed {
  const char* draft;  // "2019-09", "2020-12" or "*"
  const char* file;
  const char* group;  // "*" for every group of the file
  const char* reason;
};
constexpr char kRefSiblings[] =
    "from 2019-09 on, keywords beside $ref apply too; draft 7 ignored them";
constexpr char kDependencies[] =
    "dependencies is no keyword from 2019-09 on (dependentRequired and dependentSchemas replace "
    "it)";
constexpr char kAdditionalItems[] =
    "additionalItems is no keyword in 2020-12 (prefixItems and items replace it)";
// A "*" draft row counts as used once either later draft meets it. These groups are left out of
// the comparison altogether, so unlike kSkips nothing here checks that they still differ.
const std::vector<Changed> kChanged = {
    {"*", "dependencies.json", "*", kDependencies},
    {"*", "ref.json", "ref overrides any sibling keywords", kRefSiblings},
    {"*", "ref.json", "$ref to boolean schema true", kRefSiblings},
    {"*", "ref.json", "$ref to boolean schema false", kRefSiblings},
    {"2020-12", "additionalItems.json", "*", kAdditionalItems},
};

// Same lookup as skip_for, with "*" also allowed for the draft. The returned address again serves
// as the row's identity in the used set.
const Changed* changed_for(std::string_view draft, std::string_view file, std::string_view group) {
  for (const auto& c : kChanged) {
    if ((std::string_view(c.draft) == "*" || draft == c.draft) && file == c.file &&
        (std::string_view(c.group) == "*" || group == c.group)) {
      return &c;
    }
  }
  return nullptr;
}

TEST(PayloadSchemaSuite, LaterDraftsOnTheDraftSevenCases) {
  ASSERT_TRUE(fs::is_directory(kSuite / "tests"))
      << "install json-schema-test-suite (scripts/setup)";
  // The URI is written into the schema and the enum value is passed to compile, so both name the
  // same draft.
  const std::tuple<const char*, const char*, SchemaDraft> drafts[] = {
      {"2019-09", "https://json-schema.org/draft/2019-09/schema", SchemaDraft::kDraft2019},
      {"2020-12", "https://json-schema.org/draft/2020-12/schema", SchemaDraft::kDraft2020}};
  std::size_t decided = 0, named = 0;
  std::set<const Changed*> used;
  for (const auto& [draft, uri, version] : drafts) {
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(kSuite / "tests" / "draft7")) {
      if (entry.path().extension() == ".json") files.insert(entry.path());
    }
    for (const auto& path : files) {
      const std::string file = path.filename().string();
      auto groups = json::parse(vorhal::testing::read_file(path),
                                json::ReadOptions{.replace_lone_surrogates = true});
      ASSERT_TRUE(groups) << path << ": " << groups.error();
      for (const auto& group : groups->as_array()) {
        const auto& g = group.as_object();
        const std::string description(g.at("description").as_string());
        // Looked up as "draft7", not as the loop's draft: the files are draft 7's, and kSkips has
        // no rows for the later drafts.
        const Skip* skip = skip_for("draft7", file, description);
        const Changed* change = changed_for(draft, file, description);
        // Recorded before the continue below, or the row would be reported as missing from the
        // suite.
        if (change) used.insert(change);
        if (skip || change) continue;
        json::Value schema = g.at("schema");
        // A schema that is just true or false has no place for $schema; for it the draft comes
        // from the version argument alone. The schema is a copy, so the parsed suite data stays as
        // it was.
        if (schema.is_object()) schema.as_object()["$schema"] = uri;
        auto compiled = PayloadSchema::compile(schema, version, fetch_remote);
        ASSERT_TRUE(compiled) << draft << "/" << file << ": " << description << ": "
                              << compiled.error();
        for (const auto& test : g.at("tests").as_array()) {
          const auto& t = test.as_object();
          const auto& data = t.at("data");
          // With a keyword left unevaluated, the suite's answer is not compared. Even a payload
          // the suite calls valid must be refused here, with at least one finding to say why.
          if (!compiled->not_evaluated().empty()) {
            EXPECT_FALSE(compiled->valid(data));
            EXPECT_FALSE(compiled->check(data).empty());
            ++named;
            continue;
          }
          EXPECT_EQ(compiled->valid(data), t.at("valid").as_bool())
              << draft << "/" << file << ": " << description << ": "
              << t.at("description").as_string();
          // valid() and check() must agree: no findings exactly when the payload is valid.
          EXPECT_EQ(compiled->check(data).empty(), t.at("valid").as_bool())
              << draft << "/" << file << ": " << description << ": "
              << t.at("description").as_string();
          ++decided;
        }
      }
    }
  }
  for (const auto& c : kChanged) {
    EXPECT_TRUE(used.contains(&c))
        << c.file << ": " << c.group << " is listed but not in the suite";
  }
  // Counts only compared cases. If the validator began to name keywords as unevaluated everywhere,
  // the checks above would still hold, but this floor would not.
  EXPECT_GT(decided, 700u);
  std::cout << "decided " << decided << ", named as not evaluated " << named << "\n";
}

// The keywords these drafts added or changed, and what is not evaluated.
TEST(PayloadSchema, LaterDraftKeywords) {
  struct Case {
    const char* name;
    const char* schema;
    const char* payload;
    const char* expect;  // "valid", "invalid", or the keyword named as not evaluated
  };
  // Each schema states its own $schema, since compile is called below without a draft. Some rows
  // come in pairs around a limit: two prefixItems with "items":false accept ["a",1] and refuse
  // ["a",1,2]. Rows that expect a keyword may use a payload that breaks nothing, such as [] for
  // unevaluatedItems or [1,2] for "minContains":2, to show that it is still not called valid.
  const Case cases[] = {
      {"unevaluatedProperties is named",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
           "properties":{"a":{"type":"number"}},"unevaluatedProperties":false})",
       R"({"a":1,"extra":true})", "unevaluatedProperties"},
      {"unevaluatedItems is named",
       R"({"$schema":"https://json-schema.org/draft/2019-09/schema","unevaluatedItems":false})",
       R"([])", "unevaluatedItems"},
      {"prefixItems and items: fits",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
           "prefixItems":[{"type":"string"},{"type":"number"}],"items":false})",
       R"(["a",1])", "valid"},
      {"prefixItems and items: one too many",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
           "prefixItems":[{"type":"string"},{"type":"number"}],"items":false})",
       R"(["a",1,2])", "invalid"},
      {"prefixItems: wrong first item",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
           "prefixItems":[{"type":"string"}]})",
       R"([1])", "invalid"},
      {"items alone applies to every item",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","items":{"type":"number"}})",
       R"([1,"x"])", "invalid"},
      {"items as a list is no 2020-12 form",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","items":[{"type":"number"}]})",
       R"([1])", "items"},
      {"additionalItems is ignored in 2020-12",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalItems":false,
           "prefixItems":[{}]})",
       R"([1,2])", "valid"},
      {"dependentRequired",
       R"({"$schema":"https://json-schema.org/draft/2019-09/schema",
           "dependentRequired":{"a":["b"]}})",
       R"({"a":1})", "invalid"},
      {"dependentRequired met",
       R"({"$schema":"https://json-schema.org/draft/2019-09/schema",
           "dependentRequired":{"a":["b"]}})",
       R"({"a":1,"b":2})", "valid"},
      {"dependentSchemas",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
           "dependentSchemas":{"a":{"required":["c"]}}})",
       R"({"a":1})", "invalid"},
      {"dependencies is no keyword any more",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
           "dependencies":{"a":["b"]}})",
       R"({"a":1})", "valid"},
      {"keywords beside $ref apply",
       R"({"$schema":"https://json-schema.org/draft/2019-09/schema",
           "$defs":{"o":{"type":"object"}},"$ref":"#/$defs/o","required":["x"]})",
       R"({})", "invalid"},
      {"$ref into $defs",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
           "$defs":{"n":{"type":"number"}},"properties":{"v":{"$ref":"#/$defs/n"}}})",
       R"({"v":"x"})", "invalid"},
      {"format only annotates",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","format":"email"})",
       R"("not an address")", "valid"},
      {"minContains is named",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","contains":{"type":"number"},
           "minContains":2})",
       R"([1,2])", "minContains"},
      {"dynamic references are named",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$dynamicAnchor":"node"})",
       R"({})", "$dynamicAnchor"},
      {"a nested $id is named",
       R"({"$schema":"https://json-schema.org/draft/2019-09/schema",
           "properties":{"a":{"$id":"https://example.com/a","type":"number"}}})",
       R"({"a":1})", "$id"},
      {"an unknown $schema is named",
       R"({"$schema":"https://example.com/my-dialect","type":"object"})", R"({})", "$schema"},
      {"draft 7 by its URI",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object"})", R"({})",
       "valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = json::parse(c.schema);
    auto payload = json::parse(c.payload);
    // Stops on a typing error in the table before either value is dereferenced.
    ASSERT_TRUE(schema && payload);
    auto compiled = PayloadSchema::compile(*schema);
    ASSERT_TRUE(compiled) << compiled.error();
    const auto findings = compiled->check(*payload);
    // A std::string makes the comparisons below go by content; two char pointers would be compared
    // by address.
    const std::string expect = c.expect;
    if (expect == "valid") {
      EXPECT_TRUE(compiled->valid(*payload));
      EXPECT_TRUE(findings.empty()) << findings.front().keyword << ": " << findings.front().message;
    } else if (expect == "invalid") {
      EXPECT_FALSE(compiled->valid(*payload));
      EXPECT_FALSE(findings.empty());
      // valid() is also false when a keyword was not evaluated, so this proves that the payload
      // was really judged and refused.
      EXPECT_TRUE(compiled->not_evaluated().empty());
    } else {
      EXPECT_FALSE(compiled->valid(*payload));
      // An assertion, because the next line reads element 0. The exact count also shows that no
      // other keyword of the schema was given up.
      ASSERT_EQ(compiled->not_evaluated().size(), 1u);
      EXPECT_EQ(compiled->not_evaluated()[0].keyword, expect);
      // The findings may hold other entries as well, so the keyword is searched for rather than
      // expected first.
      EXPECT_TRUE(std::any_of(findings.begin(), findings.end(),
                              [&](const SchemaFinding& f) { return f.keyword == expect; }));
    }
  }
}

}  // namespace
}  // namespace vorhal::explain
