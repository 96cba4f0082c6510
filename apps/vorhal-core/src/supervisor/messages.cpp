/*
 * Reads the tag or the session id of whichever alternative a message union holds.
 */
#include "supervisor/messages.h"

namespace vorhal::supervisor {
std::string_view message_type(const HostToConnectorMessage& message) {
  return std::visit([](const auto& m) { return m.kType; }, message);
}

std::string_view message_type(const ConnectorToHostMessage& message) {
  return std::visit([](const auto& m) { return m.kType; }, message);
}

const std::string& session_id_of(const ConnectorToHostMessage& message) {
  // The explicit return type matters: a deduced one would copy the string and leave the caller a
  // dangling reference.
  return std::visit([](const auto& m) -> const std::string& { return m.sessionId; }, message);
}

}  // namespace vorhal::supervisor
