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
  writer.begin_object();
  writer.key("activityContributionId");
  writer.string(compatibility.activityContributionId);
  writer.key("connectorProtocols");
  write_identities(writer, compatibility.connectorProtocols);
  writer.key("acceptedProtocols");
  write_identities(writer, compatibility.acceptedProtocols);
  writer.key("compatibleProtocols");
  write_identities(writer, compatibility.compatibleProtocols);
  writer.key("manualFallback");
  writer.boolean(compatibility.manualFallback);
  writer.key("tarselConnected");
  writer.boolean(compatibility.tarselConnected);
  writer.end_object();
}

void write_record(json::Writer& writer, const StatusReport& report) {
  writer.begin_object();
  writer.key("schema");
  writer.string(report.schema);
  writer.key("schemaVersion");
  writer.u64(report.schemaVersion);
  writer.key("status");
  writer.string(report.status);
  writer.key("project");
  writer.string(report.project);
  writer.key("zeroGrantProfile");
  writer.boolean(report.zeroGrantProfile);
  writer.key("authorityProfile");
  writer.string(report.authorityProfile);
  writer.key("scenarioCount");
  writer.u64(report.scenarioCount);
  writer.key("compatibility");
  write_record(writer, report.compatibility);
  writer.key("nextActions");
  writer.begin_array();
  for (const auto& action : report.nextActions) writer.string(action);
  writer.end_array();
  writer.end_object();
}

}  // namespace vorhal::cli
