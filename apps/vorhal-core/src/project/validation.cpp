/*
 * Checks a parsed descriptor against the project rules and turns its protocol declarations into
 * artifacts that can be compared exactly. The descriptor checks work on memory alone and compare
 * protocols by type and contract version. Building artifacts then reads each schema file,
 * canonicalizes it and takes a digest, after which two artifact lists can be matched on the digest
 * as well. Failures travel back as messages in the returned expected, and no state is kept between
 * calls.
 */
#include "project/validation.h"

#include <set>

#include "project/canonical.h"
#include "project/paths.h"
#include "project/predicates.h"
#include "support/digest.h"
#include "support/file_io.h"
#include "support/json_reader.h"

namespace vorhal::project {
namespace {

expected<void, std::string> fail(std::string message) {
  return unexpected(std::move(message));
}

// True when a fixture is consistent in itself and expects only protocol types the project
// declares; contract versions play no part here.
bool fixture_matches_declaration(const ConnectorScenario& fixture,
                                 const std::vector<ProjectProtocolDeclaration>& declared) {
  if (is_blank(fixture.id) || is_blank(fixture.label)) return false;
  if (fixture.expectedSourceIds.empty()) return false;
  // The count must equal the number of listed types, repeats included: two observations of one
  // type need that type listed twice and a count of 2.
  if (fixture.expectedObservationCount == 0 ||
      fixture.expectedObservationCount != fixture.expectedProtocolTypes.size()) {
    return false;
  }
  for (const std::string& type : fixture.expectedProtocolTypes) {
    bool declared_type = false;
    for (const ProjectProtocolDeclaration& protocol : declared) {
      if (protocol.type == type) declared_type = true;
    }
    if (!declared_type) return false;
  }
  return true;
}

// Weaker than check_exact_protocol_match: no schema has been read yet, so two sides that agree on
// type and version pass here even if their schemas differ.
bool shares_declared_protocol(const std::vector<ProjectProtocolDeclaration>& declared,
                              const std::vector<ProjectProtocolDeclaration>& accepted) {
  for (const ProjectProtocolDeclaration& mine : declared) {
    for (const ProjectProtocolDeclaration& theirs : accepted) {
      if (mine.type == theirs.type && mine.contractVersion == theirs.contractVersion) return true;
    }
  }
  return false;
}

expected<ProtocolArtifact, std::string> build_artifact(std::string_view project_root,
                                                       const ProjectProtocolDeclaration& protocol) {
  const std::string& file = protocol.payloadSchemaFile;
  // Must come before the read, since join_path does not filter ".." and would let the name climb
  // out of project_root.
  if (!stays_inside_project(file)) {
    return unexpected(
        std::string("Observation payload schemas must stay inside the connector project"));
  }
  auto bytes = read_file(join_path(project_root, file));
  if (!bytes) return unexpected("Observation payload schema '" + file + "' is unavailable");
  auto document = json::parse(*bytes);
  if (!document) return unexpected("Observation payload schema '" + file + "' is not valid JSON");
  if (!document->is_object()) {
    return unexpected("Observation payload schema '" + file + "' must be a JSON object");
  }
  auto artifact = schema_artifact(*document);
  if (!artifact) return unexpected(std::move(artifact).error());
  ProtocolArtifact built;
  built.type = protocol.type;
  built.contractVersion = protocol.contractVersion;
  // Taken before the next line moves the text away.
  built.payloadSchemaDigest = digest_string(*artifact);
  built.canonicalPayloadSchema = std::move(*artifact);
  return built;
}

}  // namespace

expected<void, std::string> validate_descriptor(const ConnectorProject& project) {
  if (project.schema != "orvane.vorhal-connector-project" ||
      (project.schemaVersion != 2 && project.schemaVersion != 3)) {
    return fail("Connector project must use supported schema version 2 or 3");
  }
  // Version 2 may leave the configuration out, but one that is present is checked below under
  // either version.
  if (project.schemaVersion == 3 && !project.configuration) {
    return fail("Connector project schema version 3 requires immutable configuration artifacts");
  }
  if (const auto& configuration = project.configuration;
      configuration && (configuration->version == 0 || is_blank(configuration->schemaFile) ||
                        is_blank(configuration->formFile))) {
    return fail("Connector configuration requires a positive version, schema, and form");
  }
  const ProjectIdentity& identity = project.identity;
  if (!is_namespaced_identifier(identity.packageId)) {
    return fail("identity.packageId must be a stable namespaced identifier");
  }
  if (!is_namespaced_identifier(identity.contributionId)) {
    return fail("identity.contributionId must be a stable namespaced identifier");
  }
  if (is_blank(identity.packageVersion) || is_blank(identity.displayName) ||
      is_blank(identity.binaryName)) {
    return fail("Connector identity fields cannot be empty");
  }
  const ProjectConnectorDeclaration& declaration = project.declaration;
  if (declaration.sourceTypes.empty() || declaration.observationProtocols.empty() ||
      project.scenarios.empty()) {
    return fail("Connector projects require source types, observation protocols, and fixtures");
  }
  for (const std::string& source_type : declaration.sourceTypes) {
    if (!is_namespaced_identifier(source_type)) {
      return fail("Connector source types must be namespaced");
    }
  }
  const ActivityContract& activity = project.activityContract;
  // Both fields must agree within one pair: declaring "acme.weather" version 1 fails when the
  // activity accepts it only at version 2.
  if (is_blank(activity.contributionId) || activity.acceptedProtocols.empty() ||
      !shares_declared_protocol(declaration.observationProtocols, activity.acceptedProtocols)) {
    return fail("Connector and activity must share at least one declared observation protocol");
  }
  // Holds views into the ids in project.scenarios, which must stay unchanged while the set is in
  // use.
  std::set<std::string_view> fixture_ids;
  for (const ConnectorScenario& fixture : project.scenarios) {
    // The insert yields false for an id already seen, and it runs only once the fixture itself has
    // passed.
    if (!fixture_matches_declaration(fixture, declaration.observationProtocols) ||
        !fixture_ids.insert(fixture.id).second) {
      return fail("Every connector fixture must be uniquely named and match declared evidence");
    }
  }
  return {};
}

expected<std::vector<ProtocolArtifact>, std::string> build_protocol_artifacts(
    std::string_view project_root, const std::vector<ProjectProtocolDeclaration>& declarations,
    std::string* failed_file) {
  std::vector<ProtocolArtifact> artifacts;
  artifacts.reserve(declarations.size());
  std::set<std::string_view> seen_types;
  for (const ProjectProtocolDeclaration& protocol : declarations) {
    // validate_descriptor does not check the form of protocol types or their versions, so that
    // happens here, before the schema file is read. A refusal at this point leaves failed_file
    // untouched.
    if (!is_namespaced_identifier(protocol.type) || protocol.contractVersion == 0 ||
        !seen_types.insert(protocol.type).second) {
      return unexpected(std::string(
          "Observation protocols require a unique namespaced type and positive contract version"));
    }
    auto artifact = build_artifact(project_root, protocol);
    if (!artifact) {
      // Also set when the path was refused before any read, so the name may point outside the
      // project.
      if (failed_file) *failed_file = protocol.payloadSchemaFile;
      return unexpected(std::move(artifact).error());
    }
    artifacts.push_back(std::move(*artifact));
  }
  return artifacts;
}

expected<void, std::string> check_exact_protocol_match(
    const std::vector<ProtocolArtifact>& declared, const std::vector<ProtocolArtifact>& accepted) {
  // One matching pair is enough; an empty list on either side fails.
  for (const ProtocolArtifact& mine : declared) {
    for (const ProtocolArtifact& theirs : accepted) {
      if (identity_of(mine) == identity_of(theirs)) return {};
    }
  }
  return fail("Connector and activity must share at least one exact observation protocol");
}

}  // namespace vorhal::project
