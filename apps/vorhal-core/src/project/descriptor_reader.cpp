#include "project/descriptor_reader.h"

#include <vector>

#include "support/large_pages.h"

namespace vorhal::project {
namespace {

constexpr std::string_view kSequence = "a sequence";

bool read_strings(json::Cursor& cursor, std::vector<std::string>& out) {
  out.clear();
  // Counted first on a copy of the cursor: a long list (a fixture's expected protocol types) then
  // takes one allocation instead of a series of ever larger ones, each touched afresh.
  std::size_t count = 0;
  json::Cursor ahead = cursor;
  std::string_view text;
  std::string scratch;
  if (ahead.array(kSequence, [&] {
        ++count;
        return ahead.string_ref(text, scratch);
      })) {
    out.reserve(count);
    prefault(out.data(), count * sizeof(std::string));
  }
  return cursor.array(kSequence, [&] {
    out.emplace_back();
    return cursor.string(out.back());
  });
}

template <class Record>
bool read_records(json::Cursor& cursor, std::vector<Record>& out) {
  out.clear();
  return cursor.array(kSequence, [&] {
    out.emplace_back();
    return read_record(cursor, out.back());
  });
}

constexpr std::string_view kIdentityFields[] = {"packageId", "packageVersion", "contributionId",
                                                "displayName", "binaryName"};
constexpr std::string_view kProtocolFields[] = {"type", "contractVersion", "payloadSchemaFile"};
constexpr std::string_view kDeclarationFields[] = {"sourceTypes", "observationProtocols"};
constexpr std::string_view kConfigurationFields[] = {"version", "schemaFile", "formFile"};
constexpr std::string_view kActivityFields[] = {"contributionId", "acceptedProtocols",
                                                "manualFallback"};
constexpr std::string_view kScenarioFields[] = {"id",
                                                "label",
                                                "configuration",
                                                "expectedSourceIds",
                                                "expectedProtocolTypes",
                                                "expectedObservationCount"};
constexpr std::string_view kProjectFields[] = {
    "schema",        "schemaVersion",      "identity",         "declaration",
    "configuration", "requestedResources", "activityContract", "scenarios"};

}  // namespace

bool read_record(json::Cursor& cursor, ProjectIdentity& out) {
  json::Members members(cursor, kIdentityFields);
  const bool read = cursor.object("struct ProjectIdentity", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.packageId);
      case 1:
        return cursor.string(out.packageVersion);
      case 2:
        return cursor.string(out.contributionId);
      case 3:
        return cursor.string(out.displayName);
      case 4:
        return cursor.string(out.binaryName);
      default:
        return false;
    }
  });
  return read && members.require_all();
}

bool read_record(json::Cursor& cursor, ProjectProtocolDeclaration& out) {
  json::Members members(cursor, kProtocolFields);
  const bool read = cursor.object("struct ProjectProtocolDeclaration", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.type);
      case 1:
        return cursor.u32(out.contractVersion);
      case 2:
        return cursor.string(out.payloadSchemaFile);
      default:
        return false;
    }
  });
  return read && members.require_all();
}

bool read_record(json::Cursor& cursor, ProjectConnectorDeclaration& out) {
  json::Members members(cursor, kDeclarationFields);
  const bool read = cursor.object("struct ProjectConnectorDeclaration", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return read_strings(cursor, out.sourceTypes);
      case 1:
        return read_records(cursor, out.observationProtocols);
      default:
        return false;
    }
  });
  return read && members.require_all();
}

bool read_record(json::Cursor& cursor, ProjectConfigurationDeclaration& out) {
  json::Members members(cursor, kConfigurationFields);
  const bool read =
      cursor.object("struct ProjectConfigurationDeclaration", [&](std::string_view key) {
        switch (members.index(key)) {
          case 0:
            return cursor.u32(out.version);
          case 1:
            return cursor.string(out.schemaFile);
          case 2:
            return cursor.string(out.formFile);
          default:
            return false;
        }
      });
  return read && members.require_all();
}

bool read_record(json::Cursor& cursor, ActivityContract& out) {
  json::Members members(cursor, kActivityFields);
  const bool read = cursor.object("struct ActivityContract", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.contributionId);
      case 1:
        return read_records(cursor, out.acceptedProtocols);
      case 2:
        return cursor.boolean(out.manualFallback);
      default:
        return false;
    }
  });
  return read && members.require_all();
}

bool read_record(json::Cursor& cursor, ConnectorScenario& out) {
  json::Members members(cursor, kScenarioFields);
  const bool read = cursor.object("struct ConnectorScenario", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.id);
      case 1:
        return cursor.string(out.label);
      case 2:
        return cursor.object_value(out.configuration);
      case 3:
        return read_strings(cursor, out.expectedSourceIds);
      case 4:
        return read_strings(cursor, out.expectedProtocolTypes);
      case 5:
        return cursor.u64(out.expectedObservationCount);
      default:
        return false;
    }
  });
  return read && members.require_all();
}

bool read_record(json::Cursor& cursor, ConnectorProject& out) {
  json::Members members(cursor, kProjectFields);
  const bool read = cursor.object("struct ConnectorProject", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.schema);
      case 1:
        return cursor.u32(out.schemaVersion);
      case 2:
        return read_record(cursor, out.identity);
      case 3:
        return read_record(cursor, out.declaration);
      case 4:
        if (cursor.peek() == json::Cursor::Kind::kNull) {
          out.configuration.reset();
          return cursor.skip();
        }
        out.configuration.emplace();
        return read_record(cursor, *out.configuration);
      case 5:
        return read_records(cursor, out.requestedResources);
      case 6:
        return read_record(cursor, out.activityContract);
      case 7:
        return read_records(cursor, out.scenarios);
      default:
        return false;
    }
  });
  return read && members.require({0, 1, 2, 3, 6, 7});
}

expected<ConnectorProject, std::string> read_descriptor(std::string_view bytes) {
  json::Cursor cursor(bytes);
  ConnectorProject project;
  if (!cursor.begin_document() || !read_record(cursor, project) || !cursor.end_document()) {
    return unexpected(cursor.error());
  }
  return project;
}

}  // namespace vorhal::project
