// Drafts 2019-09 and 2020-12 in terms of draft 7, which the validator implements. Most of their
// keywords mean what they meant in draft 7; a few were renamed or reshaped and are rewritten
// (prefixItems, dependentRequired, dependentSchemas, $ref beside other keywords); `format` only
// annotates. The rest (unevaluatedProperties, minContains, dynamic references, ...) cannot be
// expressed in draft 7: each place that uses one becomes a finding, so a payload is never called
// valid by a schema that was only partly evaluated.
#pragma once

#include <vector>

#include "payload_schema.h"

namespace vorhal::explain {

struct DialectRewrite {
  json::Value schema;  // the same checks as draft 7 keywords
  std::vector<SchemaFinding> not_evaluated;
};

DialectRewrite rewrite_as_draft7(const json::Value& schema, SchemaDraft draft);

}  // namespace vorhal::explain
