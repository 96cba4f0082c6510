// The payload validator against the JSON Schema Test Suite (Debian's json-schema-test-suite) for
// the drafts it claims: 3, 4 and 7. Every case must come out as the suite says, except the ones
// listed below with the reason; a listed case that starts to pass fails the test, so the list
// stays true.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "payload_schema.h"
#include "test_support.h"

namespace vorhal::explain {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = JSON_SCHEMA_TEST_SUITE_DIR;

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
  constexpr std::string_view kRemoteBase = "http://localhost:1234/";
  std::string_view path = uri;
  if (!path.starts_with(kRemoteBase)) return std::nullopt;
  path.remove_prefix(kRemoteBase.size());
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  const fs::path file = kSuite / "remotes" / std::string(path);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const std::string text = vorhal::testing::read_file(file);
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

const Skip* skip_for(std::string_view draft, std::string_view file, std::string_view group) {
  for (const auto& s : kSkips) {
    if (draft == s.draft && file == s.file && (std::string_view(s.group) == "*" || group == s.group)) {
      return &s;
    }
  }
  return nullptr;
}

TEST(PayloadSchemaSuite, DraftsThreeFourAndSeven) {
  ASSERT_TRUE(fs::is_directory(kSuite / "tests")) << "install json-schema-test-suite (scripts/setup)";
  const std::pair<const char*, SchemaDraft> drafts[] = {{"draft3", SchemaDraft::kDraft3},
                                                        {"draft4", SchemaDraft::kDraft4},
                                                        {"draft7", SchemaDraft::kDraft7}};
  std::size_t checked = 0;
  std::set<const Skip*> used;
  for (const auto& [draft, version] : drafts) {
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
        bool all_right = bool(schema);
        for (const auto& test : g.at("tests").as_array()) {
          const auto& t = test.as_object();
          const bool expected = t.at("valid").as_bool();
          const bool right = schema && schema->valid(t.at("data")) == expected;
          all_right = all_right && right;
          if (!skip) {
            EXPECT_TRUE(schema) << draft << "/" << file << ": " << description << ": "
                                << schema.error();
            EXPECT_TRUE(right) << draft << "/" << file << ": " << description << ": "
                               << t.at("description").as_string();
          }
          ++checked;
        }
        if (skip) {
          used.insert(skip);
          EXPECT_FALSE(all_right) << draft << "/" << file << ": " << description
                                  << " passes now; remove it from the skip list";
        }
      }
    }
  }
  for (const auto& s : kSkips) {
    EXPECT_TRUE(used.contains(&s)) << s.draft << "/" << s.file << ": " << s.group
                                   << " is listed but not in the suite";
  }
  EXPECT_GT(checked, 1000u);
}

}  // namespace
}  // namespace vorhal::explain
