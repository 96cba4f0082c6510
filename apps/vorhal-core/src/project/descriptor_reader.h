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

bool read_record(json::Cursor& cursor, ProjectIdentity& out);
bool read_record(json::Cursor& cursor, ProjectProtocolDeclaration& out);
bool read_record(json::Cursor& cursor, ProjectConnectorDeclaration& out);
bool read_record(json::Cursor& cursor, ProjectConfigurationDeclaration& out);
bool read_record(json::Cursor& cursor, ActivityContract& out);
bool read_record(json::Cursor& cursor, ConnectorScenario& out);
// `configuration` absent or null: no configuration. `requestedResources` absent: empty; null is
// a type error.
bool read_record(json::Cursor& cursor, ConnectorProject& out);

// The whole descriptor text: one object, only whitespace around it. The failure is the reader's
// diagnostic, which ends with the line and column of the fault.
expected<ConnectorProject, std::string> read_descriptor(std::string_view bytes);

}  // namespace vorhal::project
