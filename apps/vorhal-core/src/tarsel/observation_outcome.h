// What the observation hook reports back to the connector session for an observation it took.
#pragma once

namespace vorhal::tarsel {

enum class ObservationOutcome {
  spooled,    // recorded as a new source event
  duplicate,  // its source event was recorded before
};

}  // namespace vorhal::tarsel
