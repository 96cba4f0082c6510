// The project rules a parsed descriptor must pass, and the protocol artifacts built from it.
//
// Rules run in a fixed order and the first failure is the only one reported. The descriptor rules
// never touch the file system, so a descriptor that breaks one is rejected even when its schema
// files are missing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "project/model.h"
#include "support/expected.h"

namespace vorhal::project {

// Identity, declared evidence, the activity's declared match and the fixtures.
expected<void, std::string> validate_descriptor(const ConnectorProject& project);

// One artifact per declaration, in order: the payload schema file under `project_root` is read,
// parsed, canonicalized and digested. Types must be unique within `declarations` only.
// `failed_file` (when given) receives the payload schema file of a declaration that failed.
expected<std::vector<ProtocolArtifact>, std::string> build_protocol_artifacts(
    std::string_view project_root, const std::vector<ProjectProtocolDeclaration>& declarations,
    std::string* failed_file = nullptr);

// At least one declared and one accepted artifact name the same exact protocol (type, contract
// version and payload schema digest).
expected<void, std::string> check_exact_protocol_match(
    const std::vector<ProtocolArtifact>& declared, const std::vector<ProtocolArtifact>& accepted);

}  // namespace vorhal::project
