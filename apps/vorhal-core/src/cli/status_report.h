// The status report and the protocol compatibility summary it shares with Nevik reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "project/model.h"
#include "support/json_reader.h"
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

ProtocolCompatibility build_protocol_compatibility(const project::LoadedProject& project,
                                                   bool tarselConnected);
StatusReport build_status_report(const project::LoadedProject& project);

// Records in declared member order.
void write_record(json::Writer& writer, const ProtocolCompatibility& compatibility);
void write_record(json::Writer& writer, const StatusReport& report);

}  // namespace vorhal::cli
