// The status report of a valid project.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "project/model.h"
#include "run/protocol_compatibility.h"
#include "support/json_reader.h"
#include "support/json_record.h"
#include "support/json_writer.h"

namespace vorhal::cli {

// The schema name, schema version and status are constants set by these defaults.
// build_status_report leaves them alone and fills only the members that depend on the project.
struct StatusReport {
  std::string schema = "orvane.vorhal-connector-status";
  std::uint32_t schemaVersion = 1;
  std::string status = "valid";
  std::string project;
  bool zeroGrantProfile = false;
  std::string authorityProfile;
  std::uint64_t scenarioCount = 0;
  run::ProtocolCompatibility compatibility;
  std::vector<std::string> nextActions;
};

// Ties each member to its JSON name; a member added to the struct must be listed here too, or it
// does not take part in the JSON. The function stays in the struct's namespace so that
// argument-dependent lookup finds it through the type_identity parameter.
constexpr auto describe(std::type_identity<StatusReport>) {
  using T = StatusReport;
  return json::record<T>("struct StatusReport", json::kStrict, json::member("schema", &T::schema),
                         json::member("schemaVersion", &T::schemaVersion),
                         json::member("status", &T::status), json::member("project", &T::project),
                         json::member("zeroGrantProfile", &T::zeroGrantProfile),
                         json::member("authorityProfile", &T::authorityProfile),
                         json::member("scenarioCount", &T::scenarioCount),
                         json::member("compatibility", &T::compatibility),
                         json::member("nextActions", &T::nextActions));
}

// Has no failure result, as it takes a project that is already loaded.
StatusReport build_status_report(const project::LoadedProject& project);

// Records in declared member order.
using json::write_record;

}  // namespace vorhal::cli
