/*
 * Builds the starting state of one fixture run: it takes over the optional session, copies the
 * fixture's expected source ids and protocol types into sets, and leaves the evidence as
 * default-constructed.
 */
#include "tarsel/observation_context.h"

namespace vorhal::tarsel {

std::shared_ptr<ObservationContext> new_observation_context(
    const project::ConnectorScenario& fixture, std::optional<TarselSession> session) {
  auto context = std::make_shared<ObservationContext>();
  context->session = std::move(session);
  context->expectedSourceIds.insert(fixture.expectedSourceIds.begin(),
                                    fixture.expectedSourceIds.end());
  context->expectedProtocolTypes.insert(fixture.expectedProtocolTypes.begin(),
                                        fixture.expectedProtocolTypes.end());
  return context;
}

}  // namespace vorhal::tarsel
