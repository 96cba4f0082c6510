// The observation hook of a fixture run: fixture check, repeat check, submission to Tarsel when
// a session exists, decision, and the record in the run's evidence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "supervisor/messages.h"
#include "supervisor/session_hooks.h"
#include "support/expected.h"
#include "tarsel/observation_context.h"

namespace vorhal::tarsel {

using supervisor::ObservationOutcome;

// The session awaits each call before it reads the next connector message, so calls of one run
// never overlap. The evidence lock is never held while a request is in flight. The observation
// is only read, and must outlive the call (the session's message does).
asio::awaitable<expected<ObservationOutcome, std::string>> handleObservation(
    std::shared_ptr<ObservationContext> context,
    const supervisor::ConnectorObservation& observation);

}  // namespace vorhal::tarsel
