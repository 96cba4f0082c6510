// What exactly was wrong when a session failed, in words for people: the live session says it
// the moment a rule breaks, and the explainer says it again from a recorded session, with the
// same function over the same facts, so the two never tell a failure differently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "supervisor/failure_catalogue.h"
#include "supervisor/messages.h"
#include "supervisor/protocol_machine.h"
#include "supervisor/session_rules.h"

namespace vorhal::supervisor {

// The facts a message's failure is told from: the machine just failed on `message`; `before`
// is where the connector stood and `nonce` the ping that waited when it arrived.
struct MessageFailure {
  BrokenRule rule;
  const ConnectorToHostMessage* message = nullptr;
  Lifecycle before;
  std::string_view nonce;
  const InitializeMessage* initialize = nullptr;
  const SessionRules* rules = nullptr;
  const RunTally* tally = nullptr;
  const ConnectorFailure* failure = nullptr;
};

std::string message_failure_words(const MessageFailure& facts);

// A wait that ran out with no frame at all: `waited_ms` is the phase's limit.
std::string deadline_words(BrokenRule rule, std::uint64_t wait_ms);

// A frame that could not be read or decoded (not a timeout).
std::string frame_words(BrokenRule rule, std::string_view error_text, std::uint64_t limit);

std::string in_quotes(std::string_view text);

}  // namespace vorhal::supervisor
