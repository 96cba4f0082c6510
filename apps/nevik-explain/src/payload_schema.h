// Payload checks against a protocol's payload schema (JSON Schema drafts 3, 4 and 7, through
// valijson). Only this pair sees valijson's headers.
#pragma once

#include <functional>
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

enum class SchemaDraft { kDraft3, kDraft4, kDraft7 };

// The draft a schema asks for with `$schema`; draft 7 when it names none or another one.
SchemaDraft draft_of(const json::Value& schema);

struct SchemaFinding {
  std::string pointer;  // JSON pointer into the payload ("" is the payload itself)
  std::string keyword;  // the schema keyword that was broken, e.g. "type", "required"
  std::string message;  // the validator's sentence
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
  bool valid(const json::Value& payload) const;

 private:
  std::shared_ptr<const valijson::Schema> schema_;
};

}  // namespace vorhal::explain
