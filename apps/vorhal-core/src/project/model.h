// The connector project model: descriptor records as read from orvane.connector.json, the protocol
// artifacts built from them, and the loaded project every command works on.
//
// Member names follow the descriptor's JSON member names so that a reader can map one to the
// other at a glance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace vorhal::project {

inline constexpr char kDescriptorFileName[] = "orvane.connector.json";

struct ProjectIdentity {
  std::string packageId;
  std::string packageVersion;
  std::string contributionId;
  std::string displayName;
  std::string binaryName;
};

struct ProjectProtocolDeclaration {
  std::string type;
  std::uint32_t contractVersion = 0;
  std::string payloadSchemaFile;
};

struct ProjectConnectorDeclaration {
  std::vector<std::string> sourceTypes;
  std::vector<ProjectProtocolDeclaration> observationProtocols;
};

struct ProjectConfigurationDeclaration {
  std::uint32_t version = 0;
  std::string schemaFile;
  std::string formFile;
};

// One requested (and, after resolution, granted) local resource. Travels unchanged in
// "host.initialize".
struct ConnectorResourceGrant {
  std::string kind;
  std::string resource;
  std::vector<std::string> access;
  bool operator==(const ConnectorResourceGrant&) const = default;
};

struct ActivityContract {
  std::string contributionId;
  std::vector<ProjectProtocolDeclaration> acceptedProtocols;
  bool manualFallback = false;
};

// One fixture.
struct ConnectorScenario {
  std::string id;
  std::string label;
  json::Object configuration;
  std::vector<std::string> expectedSourceIds;
  std::vector<std::string> expectedProtocolTypes;
  std::uint64_t expectedObservationCount = 0;
};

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

ObservationProtocolIdentity identity_of(const ProtocolArtifact& artifact);

struct LoadedProject {
  ConnectorProject project;
  std::string descriptorBytes;
  std::vector<ProtocolArtifact> declaredProtocols;
  std::vector<ProtocolArtifact> acceptedProtocols;
  std::string manifestDigest;
  std::optional<std::string> configurationSchema;  // schema artifact bytes
  std::optional<std::string> configurationForm;    // schema artifact bytes
};

// Strict readers and ordered writers for the two records that other subsystems exchange (the
// host/connector protocol, the Tarsel API). Readers: exactly the listed members, strict types.
bool read_record(json::Cursor& cursor, ObservationProtocolIdentity& out);
bool read_record(json::Cursor& cursor, ConnectorResourceGrant& out);
// Writers: members in the order type, contractVersion, payloadSchemaDigest / kind, resource,
// access.
void write_record(json::Writer& writer, const ObservationProtocolIdentity& identity);
void write_record(json::Writer& writer, const ConnectorResourceGrant& grant);

}  // namespace vorhal::project
