// The status report and the protocol compatibility summary it shares with Nevik reports.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "project/model.h"
#include "support/json_reader.h"
#include "support/json_record.h"
#include "support/json_writer.h"

namespace vorhal::cli {

struct ProtocolCompatibility {
  std::string activityContributionId;
  std::vector<project::ObservationProtocolIdentity> connectorProtocols;
  std::vector<project::ObservationProtocolIdentity> acceptedProtocols;
  std::vector<project::ObservationProtocolIdentity> compatibleProtocols;
  bool manualFallback = false;
  bool tarselConnected = false;
};

constexpr auto describe(std::type_identity<ProtocolCompatibility>) {
  using T = ProtocolCompatibility;
  return json::record<T>("struct ProtocolCompatibility", json::kStrict,
                         json::member("activityContributionId", &T::activityContributionId),
                         json::member("connectorProtocols", &T::connectorProtocols),
                         json::member("acceptedProtocols", &T::acceptedProtocols),
                         json::member("compatibleProtocols", &T::compatibleProtocols),
                         json::member("manualFallback", &T::manualFallback),
                         json::member("tarselConnected", &T::tarselConnected));
}

struct StatusReport {
  std::string schema = "orvane.vorhal-connector-status";
  std::uint32_t schemaVersion = 1;
  std::string status = "valid";
  std::string project;
  bool zeroGrantProfile = false;
  std::string authorityProfile;
  std::uint64_t scenarioCount = 0;
  ProtocolCompatibility compatibility;
  std::vector<std::string> nextActions;
};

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

ProtocolCompatibility build_protocol_compatibility(const project::LoadedProject& project,
                                                   bool tarselConnected);
StatusReport build_status_report(const project::LoadedProject& project);

// Records in declared member order.
using json::write_record;

}  // namespace vorhal::cli
