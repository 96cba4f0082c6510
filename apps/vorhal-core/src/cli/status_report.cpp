/*
 * Fills the status report from a loaded project alone; no connector is started and no session is
 * involved, so compatibility is worked out as not connected.
 */
#include "cli/status_report.h"

namespace vorhal::cli {

StatusReport build_status_report(const project::LoadedProject& project) {
  StatusReport out;
  out.project = project.project.identity.displayName;
  out.zeroGrantProfile = project.project.requestedResources.empty();
  // One requested resource is enough to give "declared_exact".
  out.authorityProfile = out.zeroGrantProfile ? "zero_grant" : "declared_exact";
  out.scenarioCount = project.project.scenarios.size();
  out.compatibility = run::build_protocol_compatibility(project, false);
  out.nextActions = {"Build the connector", "Run Connector Nevik",
                     "Prepare a private review handoff"};
  return out;
}

}  // namespace vorhal::cli
