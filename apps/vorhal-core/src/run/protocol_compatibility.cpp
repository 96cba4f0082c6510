/*
 * Reduces a loaded project's declared and accepted protocol artifacts to identities and keeps
 * those found in both lists, with the manual fallback flag and the caller's tarselConnected
 * carried alongside.
 */
#include "run/protocol_compatibility.h"

#include <algorithm>

namespace vorhal::run {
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
    // Walking the declared list keeps its order and its repeats: declared A, B, A with accepted A
    // gives A, A.
    if (std::ranges::find(out.acceptedProtocols, declared) != out.acceptedProtocols.end()) {
      out.compatibleProtocols.push_back(declared);
    }
  }
  out.manualFallback = project.project.activityContract.manualFallback;
  out.tarselConnected = tarselConnected;
  return out;
}

}  // namespace vorhal::run
