// Strict reading of orvane.connector.json into the descriptor records.
//
// Every record is a JSON object with exactly its listed members, in any order: an unknown,
// repeated or missing member, or a value of the wrong type, fails with the cursor's diagnostic.
// The one generic part is a fixture's `configuration`, where a repeated member keeps its last
// value.
#pragma once

#include <string>
#include <string_view>

#include "project/model.h"
#include "support/expected.h"
#include "support/json_reader.h"

namespace vorhal::project {

// The records are described next to their structs (project/model.h) and read by json::read_record.

// The whole descriptor text: one object, only whitespace around it. The failure is the reader's
// diagnostic, which ends with the line and column of the fault.
expected<ConnectorProject, std::string> read_descriptor(std::string_view bytes);

}  // namespace vorhal::project
