// The state one fixture run shares with every connector callback: the optional Tarsel session,
// the run's evidence and the fixture's expected sets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "project/model.h"
#include "run/run_evidence.h"
#include "tarsel/tarsel_session.h"

namespace vorhal::tarsel {

struct ObservationContext {
  std::optional<TarselSession> session;
  run::RunEvidence evidence;
  // Duplicates collapse; members compare byte for byte.
  std::set<std::string, std::less<>> expectedSourceIds;
  std::set<std::string, std::less<>> expectedProtocolTypes;
};

// A context with empty evidence. Shared because the supervisor's hooks keep it for as long as
// they may be called.
std::shared_ptr<ObservationContext> new_observation_context(
    const project::ConnectorScenario& fixture, std::optional<TarselSession> session);

}  // namespace vorhal::tarsel
