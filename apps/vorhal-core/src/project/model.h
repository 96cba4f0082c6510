// The connector project model: descriptor records as read from orvane.connector.json, the protocol
// artifacts built from them, and the loaded project every command works on.
//
// Member names follow the descriptor's JSON member names so that a reader can map one to the
// other at a glance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/json_reader.h"
#include "support/json_record.h"
#include "support/json_writer.h"

namespace vorhal::project {

inline constexpr char kDescriptorFileName[] = "orvane.connector.json";

// The descriptor's long lists of strings, read with one allocation each.
bool read_string_list(json::Cursor& cursor, std::vector<std::string>& out);

struct ProjectIdentity {
  std::string packageId;
  std::string packageVersion;
  std::string contributionId;
  std::string displayName;
  std::string binaryName;
};

constexpr auto describe(std::type_identity<ProjectIdentity>) {
  using T = ProjectIdentity;
  return json::record<T>(
      "struct ProjectIdentity", json::kStrict, json::member("packageId", &T::packageId),
      json::member("packageVersion", &T::packageVersion),
      json::member("contributionId", &T::contributionId),
      json::member("displayName", &T::displayName), json::member("binaryName", &T::binaryName));
}

struct ProjectProtocolDeclaration {
  std::string type;
  std::uint32_t contractVersion = 0;
  std::string payloadSchemaFile;
};

constexpr auto describe(std::type_identity<ProjectProtocolDeclaration>) {
  using T = ProjectProtocolDeclaration;
  return json::record<T>("struct ProjectProtocolDeclaration", json::kStrict,
                         json::member("type", &T::type),
                         json::member("contractVersion", &T::contractVersion),
                         json::member("payloadSchemaFile", &T::payloadSchemaFile));
}

struct ProjectConnectorDeclaration {
  std::vector<std::string> sourceTypes;
  std::vector<ProjectProtocolDeclaration> observationProtocols;
};

constexpr auto describe(std::type_identity<ProjectConnectorDeclaration>) {
  using T = ProjectConnectorDeclaration;
  return json::record<T>("struct ProjectConnectorDeclaration", json::kStrict,
                         json::member("sourceTypes", &T::sourceTypes, read_string_list, nullptr),
                         json::member("observationProtocols", &T::observationProtocols));
}

struct ProjectConfigurationDeclaration {
  std::uint32_t version = 0;
  std::string schemaFile;
  std::string formFile;
};

constexpr auto describe(std::type_identity<ProjectConfigurationDeclaration>) {
  using T = ProjectConfigurationDeclaration;
  return json::record<T>(
      "struct ProjectConfigurationDeclaration", json::kStrict, json::member("version", &T::version),
      json::member("schemaFile", &T::schemaFile), json::member("formFile", &T::formFile));
}

// One requested (and, after resolution, granted) local resource. Travels unchanged in
// "host.initialize".
struct ConnectorResourceGrant {
  std::string kind;
  std::string resource;
  std::vector<std::string> access;
  bool operator==(const ConnectorResourceGrant&) const = default;
};

constexpr auto describe(std::type_identity<ConnectorResourceGrant>) {
  using T = ConnectorResourceGrant;
  return json::record<T>("struct ConnectorResourceGrant", json::kStrict,
                         json::member("kind", &T::kind), json::member("resource", &T::resource),
                         json::member("access", &T::access));
}

struct ActivityContract {
  std::string contributionId;
  std::vector<ProjectProtocolDeclaration> acceptedProtocols;
  bool manualFallback = false;
};

constexpr auto describe(std::type_identity<ActivityContract>) {
  using T = ActivityContract;
  return json::record<T>("struct ActivityContract", json::kStrict,
                         json::member("contributionId", &T::contributionId),
                         json::member("acceptedProtocols", &T::acceptedProtocols),
                         json::member("manualFallback", &T::manualFallback));
}

// One fixture.
struct ConnectorScenario {
  std::string id;
  std::string label;
  json::Object configuration;
  std::vector<std::string> expectedSourceIds;
  std::vector<std::string> expectedProtocolTypes;
  std::uint64_t expectedObservationCount = 0;
};

constexpr auto describe(std::type_identity<ConnectorScenario>) {
  using T = ConnectorScenario;
  return json::record<T>(
      "struct ConnectorScenario", json::kStrict, json::member("id", &T::id),
      json::member("label", &T::label), json::member("configuration", &T::configuration),
      json::member("expectedSourceIds", &T::expectedSourceIds, read_string_list, nullptr),
      json::member("expectedProtocolTypes", &T::expectedProtocolTypes, read_string_list, nullptr),
      json::member("expectedObservationCount", &T::expectedObservationCount));
}

struct ConnectorProject {
  std::string schema;
  std::uint32_t schemaVersion = 0;
  ProjectIdentity identity;
  ProjectConnectorDeclaration declaration;
  std::optional<ProjectConfigurationDeclaration> configuration;
  std::vector<ConnectorResourceGrant> requestedResources;
  ActivityContract activityContract;
  std::vector<ConnectorScenario> scenarios;
};

// `configuration` absent or null: no configuration. `requestedResources` absent: empty; null is a
// type error.
constexpr auto describe(std::type_identity<ConnectorProject>) {
  using T = ConnectorProject;
  return json::record<T>(
      "struct ConnectorProject", json::kStrict, json::member("schema", &T::schema),
      json::member("schemaVersion", &T::schemaVersion), json::member("identity", &T::identity),
      json::member("declaration", &T::declaration),
      json::member("configuration", &T::configuration, json::kNullAbsent),
      json::member("requestedResources", &T::requestedResources, json::kOptional),
      json::member("activityContract", &T::activityContract),
      json::member("scenarios", &T::scenarios));
}

struct ProtocolArtifact {
  std::string type;
  std::string payloadSchemaDigest;
  std::uint32_t contractVersion = 0;
  std::string canonicalPayloadSchema;  // canonical JSON + "\n"
};

// The identity of one exact observation protocol; equal when all three members are equal.
struct ObservationProtocolIdentity {
  std::string type;
  std::uint32_t contractVersion = 0;
  std::string payloadSchemaDigest;
  bool operator==(const ObservationProtocolIdentity&) const = default;
};

constexpr auto describe(std::type_identity<ObservationProtocolIdentity>) {
  using T = ObservationProtocolIdentity;
  return json::record<T>("struct ObservationProtocolIdentity", json::kStrict,
                         json::member("type", &T::type),
                         json::member("contractVersion", &T::contractVersion),
                         json::member("payloadSchemaDigest", &T::payloadSchemaDigest));
}

ObservationProtocolIdentity identity_of(const ProtocolArtifact& artifact);

// One field of a configuration form, as the configuration check read it.
struct FormField {
  std::string key;
  std::string control;  // one of the supported controls
  bool operator==(const FormField&) const = default;
};

struct LoadedProject {
  ConnectorProject project;
  std::string descriptorBytes;
  std::vector<ProtocolArtifact> declaredProtocols;
  std::vector<ProtocolArtifact> acceptedProtocols;
  std::string manifestDigest;
  std::optional<std::string> configurationSchema;  // schema artifact bytes
  std::optional<std::string> configurationForm;    // schema artifact bytes
  std::vector<FormField> configurationFields;      // the form's fields, in its order
};

// The described records read strictly and are written in their described member order.
using json::read_record;
using json::write_record;

}  // namespace vorhal::project
