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

}  // namespace vorhal::cli
