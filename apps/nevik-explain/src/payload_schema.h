// Payload checks against a protocol's payload schema (JSON Schema drafts 3, 4, 6 and 7 through
// valijson; drafts 2019-09 and 2020-12 through the same engine after rewriting what their
// keywords mean into draft 7's, with every keyword that cannot be evaluated so named as a finding).
// Only this pair sees valijson's headers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/expected.h"
#include "support/json_reader.h"

namespace valijson {
class Schema;
}

namespace vorhal::explain {

enum class SchemaDraft { kDraft3, kDraft4, kDraft7, kDraft2019, kDraft2020 };

// The draft a schema asks for with `$schema`; draft 7 when it names none or one not known (see
// unknown_dialect).
SchemaDraft draft_of(const json::Value& schema);

// The `$schema` text when it names no draft known here; nothing otherwise.
std::optional<std::string> unknown_dialect(const json::Value& schema);

struct SchemaFinding {
  std::string pointer;  // JSON pointer into the payload ("" is the payload itself)
  std::string keyword;  // the schema keyword that was broken, e.g. "type", "required"
  // One sentence: the payload's value (cut short, as it comes from the connector) and what the
  // schema allows, e.g. `121 is above the maximum 100`; the validator's own sentence only for
  // keywords not worded here.
  std::string message;
};

class PayloadSchema {
 public:
  // Documents that `$ref` names by URI; without it such references fail to compile.
  using Fetch = std::function<std::optional<json::Value>(const std::string& uri)>;

  static expected<PayloadSchema, std::string> compile(const json::Value& schema,
                                                      std::optional<SchemaDraft> draft = {},
                                                      Fetch fetch = {});
  // Every broken keyword, innermost first; empty when the payload is valid.
  std::vector<SchemaFinding> check(const json::Value& payload) const;
  // False when a keyword was not evaluated: such a payload is never called valid.
  bool valid(const json::Value& payload) const;

  // What the schema holds that is not evaluated (one finding per keyword and place); each is
  // reported for every payload checked.
  const std::vector<SchemaFinding>& not_evaluated() const { return not_evaluated_; }

 private:
  std::shared_ptr<const valijson::Schema> schema_;
  // The schema as the validator read it, and the documents it fetched by URI: the findings' words
  // come from the keywords' values there, which the validator's results do not carry.
  std::shared_ptr<const json::Value> document_;
  std::shared_ptr<const std::map<std::string, json::Value, std::less<>>> fetched_;
  std::vector<SchemaFinding> not_evaluated_;
};

}  // namespace vorhal::explain
