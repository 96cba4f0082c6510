// The host/connector protocol: the records that travel inside messages and the two message
// unions. Host messages go to the connector's standard input, connector messages come from its
// standard output; both are JSON objects tagged by their `type` member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "project/model.h"
#include "support/json_reader.h"
#include "support/json_record.h"
#include "support/json_writer.h"

namespace vorhal::supervisor {

using project::ConnectorResourceGrant;
using project::ObservationProtocolIdentity;

// InitializeMessage starts out with this value and HelloMessage with 0, so a hello that was never
// filled in does not look like a matching one.
inline constexpr std::uint32_t kProtocolVersion = 1;

// The exact reviewed release of a connector; the connector must echo it in its hello.
struct ConnectorReleaseIdentity {
  std::string packageId;
  std::string packageVersion;
  std::string manifestDigest;
  std::string contributionId;
  // launch_connector compares the digest of the file's bytes with this text as well as with the
  // reviewed digest; a difference from either ends the launch before a process is started. It
  // therefore has to be in the form digest_string gives.
  std::string executableDigest;
  // The five texts are compared byte for byte, so the same digest in another letter case counts as
  // a different release.
  bool operator==(const ConnectorReleaseIdentity&) const = default;
};

// The empty tag argument selects the overload by type, without a record at hand. Its template
// argument also lets argument-dependent lookup find this function from code in other namespaces.
constexpr auto describe(std::type_identity<ConnectorReleaseIdentity>) {
  using T = ConnectorReleaseIdentity;
  // Strict holds here even inside a hello, whose own object is lenient: a member beside these five
  // is refused. The list order is also the order in which the members are written.
  return json::record<T>("struct ConnectorReleaseIdentity", json::kStrict,
                         json::member("packageId", &T::packageId),
                         json::member("packageVersion", &T::packageVersion),
                         json::member("manifestDigest", &T::manifestDigest),
                         json::member("contributionId", &T::contributionId),
                         json::member("executableDigest", &T::executableDigest));
}

struct ConnectorSource {
  std::string sourceId;
  std::string sourceType;
  std::string displayName;
  // Generic values: the strictness of the record covers its own four members, not the names used
  // inside this object.
  json::Object metadata;
  bool operator==(const ConnectorSource&) const = default;
};

// Metadata may be left out; it is then an empty object, written as such.
constexpr auto describe(std::type_identity<ConnectorSource>) {
  using T = ConnectorSource;
  // The three texts carry no such option as metadata does, so a source that lacks one of them is
  // refused.
  return json::record<T>(
      "struct ConnectorSource", json::kStrict, json::member("sourceId", &T::sourceId),
      json::member("sourceType", &T::sourceType), json::member("displayName", &T::displayName),
      json::member("metadata", &T::metadata, json::kOptional));
}

struct ConnectorObservation {
  // ReceiptMessage has a field of the same name, which ties a receipt to one observation.
  std::string sourceEventId;
  ObservationProtocolIdentity protocol;
  std::string sourceId;
  // Both times stay the texts the connector sent; reading the record does not turn them into time
  // values.
  std::string occurredAt;
  std::string observedAt;
  json::Object payload;
  // Compares the times as texts, so two observations that spell the same instant differently are
  // not equal.
  bool operator==(const ConnectorObservation&) const = default;
};

constexpr auto describe(std::type_identity<ConnectorObservation>) {
  using T = ConnectorObservation;
  // Payload is not optional, unlike the metadata of a source: an observation with nothing to carry
  // must still send an empty object.
  return json::record<T>(
      "struct ConnectorObservation", json::kStrict,
      json::member("sourceEventId", &T::sourceEventId), json::member("protocol", &T::protocol),
      json::member("sourceId", &T::sourceId), json::member("occurredAt", &T::occurredAt),
      json::member("observedAt", &T::observedAt), json::member("payload", &T::payload));
}

// A pre-connected network channel, open in the connector process at fileDescriptor.
struct NetworkBrokerDescriptor {
  std::string resource;
  // The number as the connector sees it, not the host's own. launch_connector maps the broker's
  // child end to it and also passes it in the launcher's arguments, so these places must agree.
  // The default is just a starting value, since 0 is standard input in the connector.
  std::int32_t fileDescriptor = 0;
  bool operator==(const NetworkBrokerDescriptor&) const = default;
};

constexpr auto describe(std::type_identity<NetworkBrokerDescriptor>) {
  using T = NetworkBrokerDescriptor;
  return json::record<T>("struct NetworkBrokerDescriptor", json::kStrict,
                         json::member("resource", &T::resource),
                         json::member("fileDescriptor", &T::fileDescriptor));
}

// The limits that bind a session. The defaults are the values the run command always supplies.
struct ConnectorLimits {
  // Counted without the line feed when a host frame is encoded: at the default, a document of
  // 65536 bytes passes and takes 65537 bytes with its line feed, while a document of 65537 bytes
  // fails.
  std::uint64_t maximumMessageBytes = 65536;
  std::uint64_t startupTimeoutMs = 3000;
  std::uint64_t healthTimeoutMs = 3000;
  // After the connector's output has ended, run_attempt waits for the launcher at most this long
  // and at most 1000 ms: the default 2000 gives 1000, a value of 500 gives 500. That wait happens
  // only when the caller keeps a record.
  std::uint64_t shutdownGraceMs = 2000;
  // Goes to two places: as decimal text into the launcher's arguments, and with the other limits
  // into the JSON.
  std::uint64_t memoryLimitMiB = 128;
  std::uint32_t maximumRestarts = 2;
  std::uint64_t restartWindowMs = 60000;
  std::uint64_t initialBackoffMs = 25;
  std::uint64_t maximumBackoffMs = 50;
  bool operator==(const ConnectorLimits&) const = default;
};

constexpr auto describe(std::type_identity<ConnectorLimits>) {
  using T = ConnectorLimits;
  // A limit added to the struct must be added here too. Otherwise it stays out of the JSON
  // although the defaulted comparison already takes it into account.
  return json::record<T>("struct ConnectorLimits", json::kStrict,
                         json::member("maximumMessageBytes", &T::maximumMessageBytes),
                         json::member("startupTimeoutMs", &T::startupTimeoutMs),
                         json::member("healthTimeoutMs", &T::healthTimeoutMs),
                         json::member("shutdownGraceMs", &T::shutdownGraceMs),
                         json::member("memoryLimitMiB", &T::memoryLimitMiB),
                         json::member("maximumRestarts", &T::maximumRestarts),
                         json::member("restartWindowMs", &T::restartWindowMs),
                         json::member("initialBackoffMs", &T::initialBackoffMs),
                         json::member("maximumBackoffMs", &T::maximumBackoffMs));
}

// Host to connector ("host.*").

struct InitializeMessage {
  // The tag is a constant of the type, not a described member. message_type returns it, and it
  // leads the encoded object although the list below does not name it.
  static constexpr std::string_view kType = "host.initialize";
  std::string sessionId;
  std::uint32_t protocolVersion = kProtocolVersion;
  ConnectorReleaseIdentity expectedIdentity;
  std::vector<ObservationProtocolIdentity> observationProtocols;
  // Written with sorted keys, so the order in which the entries were added does not show in the
  // frame.
  json::Object configuration;
  std::vector<ConnectorResourceGrant> grantedResources;
  // launch_connector builds one descriptor per network target, in grant order, and run_attempt
  // hands them to the session. Without network grants the list is empty.
  std::vector<NetworkBrokerDescriptor> networkBrokers;
  ConnectorLimits limits;
};

constexpr auto describe(std::type_identity<InitializeMessage>) {
  using T = InitializeMessage;
  // This order is the order on the wire after the tag: sessionId comes first and limits last.
  // Moving a line here changes the bytes sent.
  return json::message<T>("struct variant HostToConnectorMessage::Initialize", json::kStrict,
                          json::member("sessionId", &T::sessionId),
                          json::member("protocolVersion", &T::protocolVersion),
                          json::member("expectedIdentity", &T::expectedIdentity),
                          json::member("observationProtocols", &T::observationProtocols),
                          json::member("configuration", &T::configuration),
                          json::member("grantedResources", &T::grantedResources),
                          json::member("networkBrokers", &T::networkBrokers),
                          json::member("limits", &T::limits));
}

struct StartMessage {
  static constexpr std::string_view kType = "host.start";
  std::string sessionId;
};

constexpr auto describe(std::type_identity<StartMessage>) {
  using T = StartMessage;
  // The session id is the whole content, so a complete frame is
  // {"type":"host.start","sessionId":"s1"} and its line feed.
  return json::message<T>("struct variant HostToConnectorMessage::Start", json::kStrict,
                          json::member("sessionId", &T::sessionId));
}

struct StopMessage {
  static constexpr std::string_view kType = "host.stop";
  std::string sessionId;
  std::string reason;
};

constexpr auto describe(std::type_identity<StopMessage>) {
  using T = StopMessage;
  return json::message<T>("struct variant HostToConnectorMessage::Stop", json::kStrict,
                          json::member("sessionId", &T::sessionId),
                          json::member("reason", &T::reason));
}

struct PingMessage {
  static constexpr std::string_view kType = "host.ping";
  std::string sessionId;
  // PongMessage has a nonce too, so an answer can be matched to the ping it belongs to.
  std::string nonce;
};

constexpr auto describe(std::type_identity<PingMessage>) {
  using T = PingMessage;
  return json::message<T>("struct variant HostToConnectorMessage::Ping", json::kStrict,
                          json::member("sessionId", &T::sessionId),
                          json::member("nonce", &T::nonce));
}

struct ReceiptMessage {
  static constexpr std::string_view kType = "host.observation.receipt";
  std::string sessionId;
  std::string sourceEventId;
  std::string disposition;            // "spooled", "duplicate" or "rejected"
  std::optional<std::string> detail;  // rejection text; omitted from the JSON when absent
};

constexpr auto describe(std::type_identity<ReceiptMessage>) {
  using T = ReceiptMessage;
  // With no detail set, a receipt ends after its disposition, as in
  // {"type":"host.observation.receipt","sessionId":"s1","sourceEventId":"e1","disposition":"spooled"}.
  // No null is written in its place.
  return json::message<T>(
      "struct variant HostToConnectorMessage::Receipt", json::kStrict,
      json::member("sessionId", &T::sessionId), json::member("sourceEventId", &T::sourceEventId),
      json::member("disposition", &T::disposition), json::member("detail", &T::detail));
}

using HostToConnectorMessage =
    std::variant<InitializeMessage, StartMessage, StopMessage, PingMessage, ReceiptMessage>;

// Connector to host ("connector.*"). Members a message does not define are ignored; its nested
// records are strict. An optional text may also be null.

struct HelloMessage {
  // The decoder compares tags exactly and takes both its tag list and its readers from the order
  // of the union, so the two stay in step when alternatives move. Hello being the first
  // alternative, a default-constructed ConnectorToHostMessage is an empty hello; the decoder's
  // result, not the held type, tells whether one was read.
  static constexpr std::string_view kType = "connector.hello";
  std::string sessionId;
  // Takes whatever number the connector sent; the description attaches no comparison with
  // kProtocolVersion, so a decoded hello may still carry another version.
  std::uint32_t protocolVersion = 0;
  ConnectorReleaseIdentity identity;
  bool operator==(const HelloMessage&) const = default;
};

constexpr auto describe(std::type_identity<HelloMessage>) {
  using T = HelloMessage;
  // Lenient covers this object alone: an extra member beside identity is ignored, the same member
  // inside identity fails the decode.
  return json::message<T>("struct variant ConnectorToHostMessage::Hello", json::kLenient,
                          json::member("sessionId", &T::sessionId),
                          json::member("protocolVersion", &T::protocolVersion),
                          json::member("identity", &T::identity));
}

struct StatusMessage {
  static constexpr std::string_view kType = "connector.status";
  std::string sessionId;
  // Plain text with no fixed set of values in the description, so an unfamiliar status still
  // decodes.
  std::string status;
  std::optional<std::string> detail;
  std::string occurredAt;
  bool operator==(const StatusMessage&) const = default;
};

constexpr auto describe(std::type_identity<StatusMessage>) {
  using T = StatusMessage;
  // A missing detail and a null one both leave the field without a value and cannot be told apart
  // afterwards. An empty text is different: the field then holds a value.
  return json::message<T>("struct variant ConnectorToHostMessage::Status", json::kLenient,
                          json::member("sessionId", &T::sessionId),
                          json::member("status", &T::status),
                          json::member("detail", &T::detail, json::kNullAbsent),
                          json::member("occurredAt", &T::occurredAt));
}

struct HealthMessage {
  static constexpr std::string_view kType = "connector.health";
  std::string sessionId;
  std::string status;
  std::optional<std::string> summary;
  std::string occurredAt;
  // Generic values, so the shape of a single check is not examined when the message is decoded.
  json::Array checks;
  bool operator==(const HealthMessage&) const = default;
};

constexpr auto describe(std::type_identity<HealthMessage>) {
  using T = HealthMessage;
  // Checks may be left out, but unlike summary it is not marked as accepting null.
  return json::message<T>("struct variant ConnectorToHostMessage::Health", json::kLenient,
                          json::member("sessionId", &T::sessionId),
                          json::member("status", &T::status),
                          json::member("summary", &T::summary, json::kNullAbsent),
                          json::member("occurredAt", &T::occurredAt),
                          json::member("checks", &T::checks, json::kOptional));
}

struct SourcesMessage {
  static constexpr std::string_view kType = "connector.sources";
  std::string sessionId;
  std::uint64_t revision = 0;
  std::string observedAt;
  // Its elements are strict records, so one source with an undefined member fails the whole
  // message, not just that entry.
  std::vector<ConnectorSource> sources;
  bool operator==(const SourcesMessage&) const = default;
};

constexpr auto describe(std::type_identity<SourcesMessage>) {
  using T = SourcesMessage;
  // A connector without sources still has to send the member, as an empty array.
  return json::message<T>(
      "struct variant ConnectorToHostMessage::Sources", json::kLenient,
      json::member("sessionId", &T::sessionId), json::member("revision", &T::revision),
      json::member("observedAt", &T::observedAt), json::member("sources", &T::sources));
}

struct ObservationMessage {
  static constexpr std::string_view kType = "connector.observation";
  std::string sessionId;
  // The session id sits outside this record, so two observations can be compared without regard to
  // the session that delivered them.
  ConnectorObservation observation;
  bool operator==(const ObservationMessage&) const = default;
};

constexpr auto describe(std::type_identity<ObservationMessage>) {
  using T = ObservationMessage;
  // An undefined member beside observation is ignored, but one directly inside it is refused;
  // free-form data belongs in its payload.
  return json::message<T>("struct variant ConnectorToHostMessage::Observation", json::kLenient,
                          json::member("sessionId", &T::sessionId),
                          json::member("observation", &T::observation));
}

struct PongMessage {
  static constexpr std::string_view kType = "connector.pong";
  std::string sessionId;
  std::string occurredAt;
  // Decoding keeps this text as sent; comparing it with the nonce of a ping is up to the receiver.
  std::string nonce;
  bool operator==(const PongMessage&) const = default;
};

constexpr auto describe(std::type_identity<PongMessage>) {
  using T = PongMessage;
  return json::message<T>("struct variant ConnectorToHostMessage::Pong", json::kLenient,
                          json::member("sessionId", &T::sessionId),
                          json::member("occurredAt", &T::occurredAt),
                          json::member("nonce", &T::nonce));
}

using ConnectorToHostMessage = std::variant<HelloMessage, StatusMessage, HealthMessage,
                                            SourcesMessage, ObservationMessage, PongMessage>;

// The `type` tag of a message ("host.ping", "connector.hello", ...).
std::string_view message_type(const HostToConnectorMessage& message);
// The view refers to a constant of the message type and stays valid after the message is gone. The
// reference from session_id_of points into the message itself, so it must not be kept past the
// next decode into the same place.
std::string_view message_type(const ConnectorToHostMessage& message);

// The session id every message carries.
const std::string& session_id_of(const ConnectorToHostMessage& message);

// The described records read strictly and are written in their described member order; metadata
// and payload as generic values (members sorted).
using json::read_record;
using json::write_record;

}  // namespace vorhal::supervisor
