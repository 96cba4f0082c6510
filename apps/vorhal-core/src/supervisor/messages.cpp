#include "supervisor/messages.h"


namespace vorhal::supervisor {
std::string_view message_type(const HostToConnectorMessage& message) {
  return std::visit([](const auto& m) { return m.kType; }, message);
}

std::string_view message_type(const ConnectorToHostMessage& message) {
  return std::visit([](const auto& m) { return m.kType; }, message);
}

const std::string& session_id_of(const ConnectorToHostMessage& message) {
  return std::visit([](const auto& m) -> const std::string& { return m.sessionId; }, message);
}

bool read_record(json::Cursor& cursor, ConnectorReleaseIdentity& out) {
  static constexpr std::string_view kFields[] = {"packageId", "packageVersion", "manifestDigest",
                                                 "contributionId", "executableDigest"};
  json::Members members(cursor, kFields);
  return cursor.object("struct ConnectorReleaseIdentity", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.packageId);
      case 1:
        return cursor.string(out.packageVersion);
      case 2:
        return cursor.string(out.manifestDigest);
      case 3:
        return cursor.string(out.contributionId);
      case 4:
        return cursor.string(out.executableDigest);
      default:
        return false;
    }
  }) && members.require_all();
}

bool read_record(json::Cursor& cursor, ConnectorSource& out) {
  static constexpr std::string_view kFields[] = {"sourceId", "sourceType", "displayName",
                                                 "metadata"};
  json::Members members(cursor, kFields);
  return cursor.object("struct ConnectorSource", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.sourceId);
      case 1:
        return cursor.string(out.sourceType);
      case 2:
        return cursor.string(out.displayName);
      case 3:
        return cursor.object_value(out.metadata);
      default:
        return false;
    }
  }) && members.require({0, 1, 2});
}

bool read_record(json::Cursor& cursor, ConnectorObservation& out) {
  static constexpr std::string_view kFields[] = {"sourceEventId", "protocol",   "sourceId",
                                                 "occurredAt",    "observedAt", "payload"};
  json::Members members(cursor, kFields);
  return cursor.object("struct ConnectorObservation", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.sourceEventId);
      case 1:
        return read_record(cursor, out.protocol);
      case 2:
        return cursor.string(out.sourceId);
      case 3:
        return cursor.string(out.occurredAt);
      case 4:
        return cursor.string(out.observedAt);
      case 5:
        return cursor.object_value(out.payload);
      default:
        return false;
    }
  }) && members.require_all();
}

void write_record(json::Writer& writer, const ConnectorReleaseIdentity& identity) {
  writer.begin_object();
  writer.key("packageId");
  writer.string(identity.packageId);
  writer.key("packageVersion");
  writer.string(identity.packageVersion);
  writer.key("manifestDigest");
  writer.string(identity.manifestDigest);
  writer.key("contributionId");
  writer.string(identity.contributionId);
  writer.key("executableDigest");
  writer.string(identity.executableDigest);
  writer.end_object();
}

void write_record(json::Writer& writer, const ConnectorSource& source) {
  static constexpr json::RecordShape<4> kShape(
      {"sourceId", "sourceType", "displayName", "metadata"});
  writer.record(kShape, [&](std::size_t member) {
    switch (member) {
      case 0:
        return writer.string(source.sourceId);
      case 1:
        return writer.string(source.sourceType);
      case 2:
        return writer.string(source.displayName);
      default:
        return writer.object_value(source.metadata);
    }
  });
}

void write_record(json::Writer& writer, const ConnectorObservation& observation) {
  static constexpr json::RecordShape<6> kShape(
      {"sourceEventId", "protocol", "sourceId", "occurredAt", "observedAt", "payload"});
  writer.record(kShape, [&](std::size_t member) {
    switch (member) {
      case 0:
        return writer.string(observation.sourceEventId);
      case 1:
        return project::write_record(writer, observation.protocol);
      case 2:
        return writer.string(observation.sourceId);
      case 3:
        return writer.string(observation.occurredAt);
      case 4:
        return writer.string(observation.observedAt);
      default:
        return writer.object_value(observation.payload);
    }
  });
}

void write_record(json::Writer& writer, const NetworkBrokerDescriptor& broker) {
  writer.begin_object();
  writer.key("resource");
  writer.string(broker.resource);
  writer.key("fileDescriptor");
  writer.i64(broker.fileDescriptor);
  writer.end_object();
}

void write_record(json::Writer& writer, const ConnectorLimits& limits) {
  writer.begin_object();
  writer.key("maximumMessageBytes");
  writer.u64(limits.maximumMessageBytes);
  writer.key("startupTimeoutMs");
  writer.u64(limits.startupTimeoutMs);
  writer.key("healthTimeoutMs");
  writer.u64(limits.healthTimeoutMs);
  writer.key("shutdownGraceMs");
  writer.u64(limits.shutdownGraceMs);
  writer.key("memoryLimitMiB");
  writer.u64(limits.memoryLimitMiB);
  writer.key("maximumRestarts");
  writer.u64(limits.maximumRestarts);
  writer.key("restartWindowMs");
  writer.u64(limits.restartWindowMs);
  writer.key("initialBackoffMs");
  writer.u64(limits.initialBackoffMs);
  writer.key("maximumBackoffMs");
  writer.u64(limits.maximumBackoffMs);
  writer.end_object();
}

}  // namespace vorhal::supervisor
