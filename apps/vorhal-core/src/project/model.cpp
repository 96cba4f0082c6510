#include "project/model.h"

#include <string_view>

namespace vorhal::project {
namespace {

constexpr std::string_view kIdentityFields[] = {"type", "contractVersion", "payloadSchemaDigest"};
constexpr std::string_view kGrantFields[] = {"kind", "resource", "access"};

}  // namespace

ObservationProtocolIdentity identity_of(const ProtocolArtifact& artifact) {
  return {artifact.type, artifact.contractVersion, artifact.payloadSchemaDigest};
}

bool read_record(json::Cursor& cursor, ObservationProtocolIdentity& out) {
  json::Members members(cursor, kIdentityFields);
  const bool read = cursor.object("struct ObservationProtocolIdentity", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.type);
      case 1:
        return cursor.u32(out.contractVersion);
      case 2:
        return cursor.string(out.payloadSchemaDigest);
      default:
        return false;
    }
  });
  return read && members.require_all();
}

bool read_record(json::Cursor& cursor, ConnectorResourceGrant& out) {
  json::Members members(cursor, kGrantFields);
  const bool read = cursor.object("struct ConnectorResourceGrant", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.kind);
      case 1:
        return cursor.string(out.resource);
      case 2:
        out.access.clear();
        return cursor.array("a sequence", [&] {
          out.access.emplace_back();
          return cursor.string(out.access.back());
        });
      default:
        return false;
    }
  });
  return read && members.require_all();
}

void write_record(json::Writer& writer, const ObservationProtocolIdentity& identity) {
  static constexpr json::RecordShape<3> kShape({"type", "contractVersion", "payloadSchemaDigest"});
  writer.record(kShape, [&](std::size_t member) {
    switch (member) {
      case 0:
        return writer.string(identity.type);
      case 1:
        return writer.u64(identity.contractVersion);
      default:
        return writer.string(identity.payloadSchemaDigest);
    }
  });
}

void write_record(json::Writer& writer, const ConnectorResourceGrant& grant) {
  writer.begin_object();
  writer.key("kind");
  writer.string(grant.kind);
  writer.key("resource");
  writer.string(grant.resource);
  writer.key("access");
  writer.begin_array();
  for (const std::string& verb : grant.access) writer.string(verb);
  writer.end_array();
  writer.end_object();
}

}  // namespace vorhal::project
