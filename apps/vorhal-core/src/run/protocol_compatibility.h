// Which observation protocols a project's connector declares, which its activity accepts and
// which of them meet: the summary both the status report and every Nevik report carry.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "project/model.h"
#include "support/json_record.h"

namespace vorhal::run {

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

ProtocolCompatibility build_protocol_compatibility(const project::LoadedProject& project,
                                                   bool tarselConnected);

}  // namespace vorhal::run
