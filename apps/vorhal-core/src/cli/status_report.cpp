#include "cli/status_report.h"

#include <algorithm>

namespace vorhal::cli {
namespace {

std::vector<project::ObservationProtocolIdentity> identities(
    const std::vector<project::ProtocolArtifact>& artifacts) {
  std::vector<project::ObservationProtocolIdentity> out;
  out.reserve(artifacts.size());
  for (const auto& artifact : artifacts) out.push_back(project::identity_of(artifact));
  return out;
}

void write_identities(json::Writer& writer,
                      const std::vector<project::ObservationProtocolIdentity>& list) {
  writer.begin_array();
  for (const auto& identity : list) project::write_record(writer, identity);
  writer.end_array();
}

}  // namespace

ProtocolCompatibility build_protocol_compatibility(const project::LoadedProject& project,
                                                   bool tarselConnected) {
  ProtocolCompatibility out;
  out.activityContributionId = project.project.activityContract.contributionId;
  out.connectorProtocols = identities(project.declaredProtocols);
  out.acceptedProtocols = identities(project.acceptedProtocols);
  for (const auto& declared : out.connectorProtocols) {
    if (std::ranges::find(out.acceptedProtocols, declared) != out.acceptedProtocols.end()) {
      out.compatibleProtocols.push_back(declared);
    }
  }
  out.manualFallback = project.project.activityContract.manualFallback;
  out.tarselConnected = tarselConnected;
  return out;
}

StatusReport build_status_report(const project::LoadedProject& project) {
  StatusReport out;
  out.project = project.project.identity.displayName;
  out.zeroGrantProfile = project.project.requestedResources.empty();
  out.authorityProfile = out.zeroGrantProfile ? "zero_grant" : "declared_exact";
  out.scenarioCount = project.project.scenarios.size();
  out.compatibility = build_protocol_compatibility(project, false);
  out.nextActions = {"Build the connector", "Run Connector Nevik",
                     "Prepare a private review handoff"};
  return out;
}

void write_record(json::Writer& writer, const ProtocolCompatibility& compatibility) {
  static constexpr json::RecordShape<6> kShape(
      {"activityContributionId", "connectorProtocols", "acceptedProtocols", "compatibleProtocols",
       "manualFallback", "tarselConnected"});
  writer.record(kShape, [&](std::size_t member) {
    switch (member) {
      case 0:
        return writer.string(compatibility.activityContributionId);
      case 1:
        return write_identities(writer, compatibility.connectorProtocols);
      case 2:
        return write_identities(writer, compatibility.acceptedProtocols);
      case 3:
        return write_identities(writer, compatibility.compatibleProtocols);
      case 4:
        return writer.boolean(compatibility.manualFallback);
      default:
        return writer.boolean(compatibility.tarselConnected);
    }
  });
}

void write_record(json::Writer& writer, const StatusReport& report) {
  static constexpr json::RecordShape<9> kShape(
      {"schema", "schemaVersion", "status", "project", "zeroGrantProfile", "authorityProfile",
       "scenarioCount", "compatibility", "nextActions"});
  writer.record(kShape, [&](std::size_t member) {
    switch (member) {
      case 0:
        return writer.string(report.schema);
      case 1:
        return writer.u64(report.schemaVersion);
      case 2:
        return writer.string(report.status);
      case 3:
        return writer.string(report.project);
      case 4:
        return writer.boolean(report.zeroGrantProfile);
      case 5:
        return writer.string(report.authorityProfile);
      case 6:
        return writer.u64(report.scenarioCount);
      case 7:
        return write_record(writer, report.compatibility);
      default:
        writer.begin_array();
        for (const auto& action : report.nextActions) writer.string(action);
        return writer.end_array();
    }
  });
}

}  // namespace vorhal::cli
