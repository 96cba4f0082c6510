// The rules a connector session applies to each message the connector sends, with their texts.
// The session enforces them as it goes; tools that replay a recorded session call the same
// functions, so both judge a message alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/messages.h"

namespace vorhal::supervisor {

// Sources one "connector.sources" message may list.
inline constexpr std::size_t kMaximumSources = 128;

inline constexpr std::string_view kHelloMismatch =
    "connector did not echo the exact reviewed identity";
inline constexpr std::string_view kRepeatedHello = "connector repeated its identity handshake";
inline constexpr std::string_view kChangedSession = "connector changed process-session identity";
inline constexpr std::string_view kHealthOutsideReady =
    "connector published health outside its ready lifecycle";
inline constexpr std::string_view kUndeclaredSources =
    "connector published undeclared or late sources";
inline constexpr std::string_view kUndeclaredObservation =
    "connector published an undeclared or late observation";
inline constexpr std::string_view kUnsolicitedPong = "connector sent an unsolicited pong";
inline constexpr std::string_view kUnansweredPing =
    "connector did not answer the outstanding health ping";
// A run with a fixture refuses sources the fixture does not name.
inline constexpr std::string_view kSourceOutsideFixture =
    "Connector published a source outside the selected fixture";

std::string invalid_status_text(std::string_view status);
std::string bounded_failure_text(std::string_view code);

// Where the connector stands in its lifecycle, as far as the rules care.
struct Lifecycle {
  bool ready = false;
  bool stopping = false;
};

// The first message must be the hello with this session id, protocol version 1 and the exact
// reviewed identity.
inline bool hello_accepted(const ConnectorToHostMessage& message, std::string_view session_id,
                           const ConnectorReleaseIdentity& expected) {
  const auto* hello = std::get_if<HelloMessage>(&message);
  return hello && hello->sessionId == session_id && hello->protocolVersion == kProtocolVersion &&
         hello->identity == expected;
}

// "failed" is accepted in every state and ends the session; it is not judged here.
inline bool status_accepted(std::string_view status, Lifecycle state) {
  if (status == "starting" || status == "ready") return !state.ready && !state.stopping;
  if (status == "degraded") return state.ready && !state.stopping;
  if (status == "stopping" || status == "stopped") return state.stopping;
  return false;
}

inline bool health_accepted(Lifecycle state) {
  return state.ready && !state.stopping;
}

inline bool source_type_declared(const ConnectorSource& source,
                                 const std::vector<std::string>& declared_types) {
  return std::find(declared_types.begin(), declared_types.end(), source.sourceType) !=
         declared_types.end();
}

inline bool sources_accepted(const std::vector<ConnectorSource>& sources,
                             const std::vector<std::string>& declared_types, Lifecycle state) {
  return state.ready && !state.stopping && sources.size() <= kMaximumSources &&
         std::all_of(sources.begin(), sources.end(), [&](const ConnectorSource& source) {
           return source_type_declared(source, declared_types);
         });
}

inline bool observation_accepted(const ConnectorObservation& observation,
                                 const std::vector<ObservationProtocolIdentity>& declared,
                                 Lifecycle state) {
  return state.ready && !state.stopping &&
         std::find(declared.begin(), declared.end(), observation.protocol) != declared.end();
}

inline bool pong_answers(const ConnectorToHostMessage& message, std::string_view session_id,
                         std::string_view nonce) {
  const auto* pong = std::get_if<PongMessage>(&message);
  return pong && pong->sessionId == session_id && pong->nonce == nonce;
}

}  // namespace vorhal::supervisor
