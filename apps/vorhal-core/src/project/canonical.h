// The canonical artifacts a release is identified by: schema artifacts, the release descriptor and
// the manifest digest. Pure functions; nothing here touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/model.h"
#include "support/expected.h"
#include "support/json_reader.h"

namespace vorhal::project {

inline constexpr char kSchemaNotCanonical[] =
    "Schema contains a value that cannot be canonicalized with RFC 8785";

// Canonical bytes of a JSON object followed by one line feed. Callers have checked that `object`
// is an object.
expected<std::string, std::string> schema_artifact(const json::Value& object);

// The descriptor's canonical bytes without its top-level `scenarios` member and without a final
// line feed, from the same bytes the record reader accepted.
expected<std::string, std::string> release_descriptor(std::string_view descriptor_bytes);

// SHA-256, as a digest string, over the release descriptor, then per declared protocol its type,
// its contract version as 4 bytes big-endian and its canonical payload schema, then the
// configuration schema and form artifacts when present. No separators, no length prefixes.
std::string manifest_digest(std::string_view release_descriptor,
                            const std::vector<ProtocolArtifact>& declared_protocols,
                            const std::optional<std::string>& configuration_schema,
                            const std::optional<std::string>& configuration_form);

}  // namespace vorhal::project
