// The configuration schema and form of a configurable connector, and the fixtures' configuration
// values checked against them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project/model.h"
#include "support/expected.h"
#include "support/json_reader.h"

namespace vorhal::project {

inline constexpr char kConfigurationSchemaLabel[] = "Connector configuration schema";
inline constexpr char kConfigurationFormLabel[] = "Connector configuration form";

struct ConfigurationFile {
  std::string artifact;  // canonical bytes + "\n", kept and digested
  json::Value document;  // the object as the author wrote it
};

// Reads, parses and canonicalizes one configuration file named by the descriptor. `label` is
// kConfigurationSchemaLabel or kConfigurationFormLabel and starts every failure message.
expected<ConfigurationFile, std::string> load_configuration_file(std::string_view project_root,
                                                                 std::string_view path,
                                                                 std::string_view label);

// Schema, then form, then every fixture's configuration, first failure wins. Gives back the form's
// fields in the form's order.
//
// The documents are checked as written rather than in canonical form: canonical JSON spells the
// number 1.0 as 1, and the form's `schemaVersion` and `configurationVersion` must be written as
// integers.
expected<std::vector<FormField>, std::string> check_configuration(
    std::uint32_t configuration_version, const json::Value& schema, const json::Value& form,
    const std::vector<ConnectorScenario>& fixtures);

// The same checks for a caller that holds only the artifact bytes.
expected<std::vector<FormField>, std::string> check_configuration(
    std::uint32_t configuration_version, std::string_view schema_artifact,
    std::string_view form_artifact, const std::vector<ConnectorScenario>& fixtures);

}  // namespace vorhal::project
