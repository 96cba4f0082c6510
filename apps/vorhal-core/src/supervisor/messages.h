// The host/connector protocol: the records that travel inside messages and the two message
// unions. Host messages go to the connector's standard input, connector messages come from its
// standard output; both are JSON objects tagged by their `type` member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "project/model.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace vorhal::supervisor {

using project::ConnectorResourceGrant;
using project::ObservationProtocolIdentity;

inline constexpr std::uint32_t kProtocolVersion = 1;

// The exact reviewed release of a connector; the connector must echo it in its hello.
struct ConnectorReleaseIdentity {
  std::string packageId;
  std::string packageVersion;
  std::string manifestDigest;
  std::string contributionId;
  std::string executableDigest;
  bool operator==(const ConnectorReleaseIdentity&) const = default;
};

struct ConnectorSource {
  std::string sourceId;
  std::string sourceType;
  std::string displayName;
  json::Object metadata;
  bool operator==(const ConnectorSource&) const = default;
};

struct ConnectorObservation {
  std::string sourceEventId;
  ObservationProtocolIdentity protocol;
  std::string sourceId;
  std::string occurredAt;
  std::string observedAt;
  json::Object payload;
  bool operator==(const ConnectorObservation&) const = default;
};

// A pre-connected network channel, open in the connector process at fileDescriptor.
struct NetworkBrokerDescriptor {
  std::string resource;
  std::int32_t fileDescriptor = 0;
  bool operator==(const NetworkBrokerDescriptor&) const = default;
};

// The limits that bind a session. The defaults are the values the run command always supplies.
struct ConnectorLimits {
  std::uint64_t maximumMessageBytes = 65536;
  std::uint64_t startupTimeoutMs = 3000;
  std::uint64_t healthTimeoutMs = 3000;
  std::uint64_t shutdownGraceMs = 2000;
  std::uint64_t memoryLimitMiB = 128;
  std::uint32_t maximumRestarts = 2;
  std::uint64_t restartWindowMs = 60000;
  std::uint64_t initialBackoffMs = 25;
  std::uint64_t maximumBackoffMs = 50;
  bool operator==(const ConnectorLimits&) const = default;
};

// Host to connector ("host.*").

struct InitializeMessage {
  static constexpr std::string_view kType = "host.initialize";
  std::string sessionId;
  std::uint32_t protocolVersion = kProtocolVersion;
  ConnectorReleaseIdentity expectedIdentity;
  std::vector<ObservationProtocolIdentity> observationProtocols;
  json::Object configuration;
  std::vector<ConnectorResourceGrant> grantedResources;
  std::vector<NetworkBrokerDescriptor> networkBrokers;
  ConnectorLimits limits;
};

struct StartMessage {
  static constexpr std::string_view kType = "host.start";
  std::string sessionId;
};

struct StopMessage {
  static constexpr std::string_view kType = "host.stop";
  std::string sessionId;
  std::string reason;
};

struct PingMessage {
  static constexpr std::string_view kType = "host.ping";
  std::string sessionId;
  std::string nonce;
};

struct ReceiptMessage {
  static constexpr std::string_view kType = "host.observation.receipt";
  std::string sessionId;
  std::string sourceEventId;
  std::string disposition;            // "spooled", "duplicate" or "rejected"
  std::optional<std::string> detail;  // rejection text; omitted from the JSON when absent
};

using HostToConnectorMessage =
    std::variant<InitializeMessage, StartMessage, StopMessage, PingMessage, ReceiptMessage>;

// Connector to host ("connector.*"), in the order of the tags.

struct HelloMessage {
  static constexpr std::string_view kType = "connector.hello";
  std::string sessionId;
  std::uint32_t protocolVersion = 0;
  ConnectorReleaseIdentity identity;
  bool operator==(const HelloMessage&) const = default;
};

struct StatusMessage {
  static constexpr std::string_view kType = "connector.status";
  std::string sessionId;
  std::string status;
  std::optional<std::string> detail;
  std::string occurredAt;
  bool operator==(const StatusMessage&) const = default;
};

struct HealthMessage {
  static constexpr std::string_view kType = "connector.health";
  std::string sessionId;
  std::string status;
  std::optional<std::string> summary;
  std::string occurredAt;
  json::Array checks;
  bool operator==(const HealthMessage&) const = default;
};

struct SourcesMessage {
  static constexpr std::string_view kType = "connector.sources";
  std::string sessionId;
  std::uint64_t revision = 0;
  std::string observedAt;
  std::vector<ConnectorSource> sources;
  bool operator==(const SourcesMessage&) const = default;
};

struct ObservationMessage {
  static constexpr std::string_view kType = "connector.observation";
  std::string sessionId;
  ConnectorObservation observation;
  bool operator==(const ObservationMessage&) const = default;
};

struct PongMessage {
  static constexpr std::string_view kType = "connector.pong";
  std::string sessionId;
  std::string occurredAt;
  std::string nonce;
  bool operator==(const PongMessage&) const = default;
};

using ConnectorToHostMessage = std::variant<HelloMessage, StatusMessage, HealthMessage,
                                            SourcesMessage, ObservationMessage, PongMessage>;

// The `type` tag of a message ("host.ping", "connector.hello", ...).
std::string_view message_type(const HostToConnectorMessage& message);
std::string_view message_type(const ConnectorToHostMessage& message);

// The session id every message carries.
const std::string& session_id_of(const ConnectorToHostMessage& message);

// Strict readers for the nested records: exactly the listed members, strict types.
bool read_record(json::Cursor& cursor, ConnectorReleaseIdentity& out);
bool read_record(json::Cursor& cursor, ConnectorSource& out);
bool read_record(json::Cursor& cursor, ConnectorObservation& out);

// Writers with the members in declared order; metadata and payload as generic values (sorted).
void write_record(json::Writer& writer, const ConnectorReleaseIdentity& identity);
void write_record(json::Writer& writer, const ConnectorSource& source);
void write_record(json::Writer& writer, const ConnectorObservation& observation);
void write_record(json::Writer& writer, const NetworkBrokerDescriptor& broker);
void write_record(json::Writer& writer, const ConnectorLimits& limits);

}  // namespace vorhal::supervisor
