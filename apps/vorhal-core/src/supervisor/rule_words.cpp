/*
 * Turns a broken rule and the facts around it into a sentence for people. Rules broken by a
 * message go through message_failure_words, which looks at the message again to name the exact
 * part that was wrong; deadline_words and frame_words need only a few plain values. The helpers
 * repeat the comparisons of the protocol machine in the same order, so a change to a check there
 * needs the matching change here, or the words will no longer fit the rule. Where nothing sharper
 * can be said, the text falls back to the failure's own words or the rule's summary.
 */
#include "supervisor/rule_words.h"

#include <algorithm>
#include <vector>

#include "supervisor/connector_failure.h"

namespace vorhal::supervisor {
namespace {

// Type "note", version 2 and digest "ab" read as: note v2 (ab).
std::string protocol_text(const ObservationProtocolIdentity& p) {
  return p.type + " v" + std::to_string(p.contractVersion) + " (" + p.payloadSchemaDigest + ")";
}

// Why an observation's protocol is none of the declared ones.
std::string protocol_mismatch(const ObservationProtocolIdentity& sent,
                              const std::vector<ObservationProtocolIdentity>& declared) {
  // Holds pointers into declared, so nothing is copied; they are used only while this call runs.
  std::vector<const ObservationProtocolIdentity*> same_type;
  for (const auto& p : declared) {
    if (p.type == sent.type) same_type.push_back(&p);
  }
  if (same_type.empty()) {
    std::string list;
    // The separator depends on whether the list has text yet, so "note" and "memo" become "note,
    // memo" with no comma in front. The lists further down are built the same way.
    for (const auto& p : declared) list += (list.empty() ? "" : ", ") + p.type;
    return "its protocol type " + in_quotes(sent.type) + " is not declared (declared: " + list +
           ")";
  }
  // An entry with the version that was sent leaves only the digest to differ, so this loop must
  // come before the version text. It is the same order of blame as in protocol_rule, and the first
  // such entry supplies the digest shown.
  for (const auto* p : same_type) {
    if (p->contractVersion == sent.contractVersion) {
      return "its payload schema digest " + sent.payloadSchemaDigest + " is not the digest of " +
             sent.type + "'s payload schema in the project (" + p->payloadSchemaDigest +
             "): the connector was built against another version of the schema file";
    }
  }
  // Reached when the type is declared but never with the version sent. With versions 1 and 2
  // declared and 3 sent, the sentence ends "contractVersion 1, 2".
  std::string versions;
  for (const auto* p : same_type) {
    versions += (versions.empty() ? "" : ", ") + std::to_string(p->contractVersion);
  }
  return "its contractVersion is " + std::to_string(sent.contractVersion) +
         ", but the project declares " + sent.type + " with contractVersion " + versions;
}

// Which part of a hello is not what the host asked for.
std::string hello_mismatch(const ConnectorToHostMessage& message, std::string_view session_id,
                           const ConnectorReleaseIdentity& expected) {
  // The checks run from the outside in: the kind of message, the protocol version, the session and
  // then the identity. Only the first difference is reported, and the null test has to come first
  // because hello is dereferenced by all the others.
  const auto* hello = std::get_if<HelloMessage>(&message);
  if (!hello) {
    return "the first message was " + in_quotes(message_type(message)) +
           "; the connector must answer host.initialize with connector.hello";
  }
  if (hello->protocolVersion != kProtocolVersion) {
    return "the hello carries protocolVersion " + std::to_string(hello->protocolVersion) +
           "; the host speaks protocol version " + std::to_string(kProtocolVersion);
  }
  if (hello->sessionId != session_id) {
    return "the hello carries sessionId " + in_quotes(hello->sessionId) + ", not this launch's " +
           in_quotes(session_id);
  }
  const auto& got = hello->identity;
  // Each row pairs a member's name with pointers to the received and the expected value, in that
  // order, so one loop both compares and words them. An identity member without a row here would
  // end in the general sentence below.
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> members[] = {
      {"packageId", {&got.packageId, &expected.packageId}},
      {"packageVersion", {&got.packageVersion, &expected.packageVersion}},
      {"manifestDigest", {&got.manifestDigest, &expected.manifestDigest}},
      {"contributionId", {&got.contributionId, &expected.contributionId}},
      {"executableDigest", {&got.executableDigest, &expected.executableDigest}},
  };
  for (const auto& [name, values] : members) {
    if (*values.first != *values.second) {
      return std::string("identity.") + name + " is " + in_quotes(*values.first) + ", expected " +
             in_quotes(*values.second) + " (echo expectedIdentity from host.initialize)";
    }
  }
  // Reached when every part compared above is equal.
  return "the hello does not match the expected identity";
}

}  // namespace

// An empty text becomes a bare pair of quotes, so an empty value still shows in the sentence.
std::string in_quotes(std::string_view text) {
  return std::string("\"").append(text).append("\"");
}

// The message and the initialize pointer are dereferenced for every rule, so both must be set;
// tally and rules are read only in the cases that need them. The rule must also belong to the
// message: std::get throws std::bad_variant_access when, say, a sources rule comes with a status
// message.
std::string message_failure_words(const MessageFailure& facts) {
  const ConnectorToHostMessage& message = *facts.message;
  const InitializeMessage& initialize = *facts.initialize;
  const std::string& session_id = initialize.sessionId;
  const Lifecycle state = facts.before;
  // Two values are enough for sources and observations: they are refused when the connector is
  // stopping or not yet ready, so if it is not stopping it cannot have been ready. Stopping is
  // tested first because ready stays true after the stop.
  const char* stage = state.stopping ? "after host.stop" : "before \"ready\"";
  switch (facts.rule) {
    case BrokenRule::kHandshake:
      return hello_mismatch(message, session_id, initialize.expectedIdentity);
    case BrokenRule::kRepeatedHello:
      return "a second connector.hello after the handshake";
    case BrokenRule::kChangedSession:
      return "the message carries sessionId " + in_quotes(session_id_of(message)) + ", not " +
             in_quotes(session_id);
    case BrokenRule::kEvidenceFull:
      return "the run had recorded " + std::to_string(facts.tally->events) +
             " transcript events and " + std::to_string(facts.tally->sourceBytes) +
             " bytes of sources; one run of this fixture records at most " +
             std::to_string(facts.rules->cap.maxEvents) + " events and " +
             std::to_string(facts.rules->cap.maxSourceBytes) +
             " bytes of sources, and the host ends a connector that keeps sending";
    case BrokenRule::kUnansweredPing: {
      // Any type of message can arrive while a pong is awaited, hence get_if and a sentence for
      // each outcome.
      const auto* pong = std::get_if<PongMessage>(&message);
      return pong ? "the pong's nonce " + in_quotes(pong->nonce) + " is not the ping's " +
                        in_quotes(facts.nonce)
                  : "host.ping was answered with " + in_quotes(message_type(message)) +
                        " instead of connector.pong";
    }
    case BrokenRule::kUnsolicitedPong:
      return "a connector.pong while no host.ping waited for one";
    case BrokenRule::kStatusFailed: {
      const auto& m = std::get<StatusMessage>(message);
      // The same normalization as in ProtocolMachine::status, so the code named here is the one in
      // the transcript. It is mentioned only when it differs from the detail sent; a missing
      // detail reads "(none)" and is followed by the code.
      const std::string code(normalize_failure_code(m.detail.value_or("")));
      return "the connector reported status \"failed\" with detail " +
             (m.detail ? in_quotes(*m.detail) : std::string("(none)")) +
             (m.detail && *m.detail == code ? "" : ", which the host records as " + code);
    }
    case BrokenRule::kStatusTransition: {
      const auto& m = std::get<StatusMessage>(message);
      // Unlike stage above, this needs a third value, since a status can also be refused while the
      // connector is ready and running.
      const char* when = state.stopping ? "after host.stop"
                         : state.ready  ? "after \"ready\""
                                        : "before \"ready\"";
      return "status " + in_quotes(m.status) + " is not allowed " + when +
             " (starting and ready before ready; degraded while ready; stopping and stopped "
             "after host.stop)";
    }
    case BrokenRule::kHealthOutsideReady:
      return std::string("connector.health ") + stage;
    case BrokenRule::kSourcesOutsideReady:
      return std::string("connector.sources ") + stage;
    case BrokenRule::kTooManySources:
      return std::to_string(std::get<SourcesMessage>(message).sources.size()) +
             " sources in one message; at most " + std::to_string(kMaximumSources);
    case BrokenRule::kUndeclaredSourceType: {
      // Dereferenced without a test because the machine breaks this rule only when a list of
      // declared types was given. The same holds for expectedSourceIds in the fixture case below.
      const auto& declared = *facts.rules->declaredSourceTypes;
      std::string list;
      for (const auto& t : declared) list += (list.empty() ? "" : ", ") + t;
      for (const auto& s : std::get<SourcesMessage>(message).sources) {
        // Skips the sources that pass, so the sentence names the first offender in message order,
        // the one at which the machine stopped.
        if (source_type_declared(s, declared)) continue;
        return "source " + in_quotes(s.sourceId) + " has sourceType " + in_quotes(s.sourceType) +
               ", which the project does not declare (declared: " + list + ")";
      }
      // If every source passes, the switch is left and the general text at the end is used.
      break;
    }
    case BrokenRule::kSourceOutsideFixture:
      for (const auto& s : std::get<SourcesMessage>(message).sources) {
        if (facts.rules->expectedSourceIds->contains(s.sourceId)) continue;
        return "source " + in_quotes(s.sourceId) + " is not among the fixture's expectedSourceIds";
      }
      break;
    case BrokenRule::kObservationOutsideReady:
      return "observation " +
             in_quotes(std::get<ObservationMessage>(message).observation.sourceEventId) + " " +
             stage;
    case BrokenRule::kUndeclaredProtocol:
    case BrokenRule::kContractVersion:
    // The three rules share one sentence because protocol_mismatch finds the differing part from
    // the protocols themselves, not from the rule.
    case BrokenRule::kSchemaDigest: {
      const auto& o = std::get<ObservationMessage>(message).observation;
      return "observation " + in_quotes(o.sourceEventId) + " uses " + protocol_text(o.protocol) +
             ": " + protocol_mismatch(o.protocol, initialize.observationProtocols);
    }
    // The rules without words of their own are listed instead of being caught by a default, so a
    // compiler that warns about unhandled enumerators points here when a rule is added.
    case BrokenRule::kHelloDeadline:
    case BrokenRule::kPongDeadline:
    case BrokenRule::kStopDeadline:
    case BrokenRule::kExitDeadline:
    case BrokenRule::kExitStatus:
    case BrokenRule::kExitUnknown:
    case BrokenRule::kFrameDecoding:
    case BrokenRule::kFrameTooLong:
    case BrokenRule::kOutputEnded:
    case BrokenRule::kHostFrame:
    case BrokenRule::kHookRefused:
    case BrokenRule::kExecutableUnavailable:
    case BrokenRule::kDigestMismatch:
    case BrokenRule::kTargetMismatch:
    case BrokenRule::kUnsupportedGrant:
    case BrokenRule::kNetworkBroker:
    case BrokenRule::kLaunchFailed:
    case BrokenRule::kCrashSignal:
    case BrokenRule::kMemoryLimit:
    case BrokenRule::kConnectorExit:
    case BrokenRule::kInvalidExecutable:
    case BrokenRule::kFixtureMismatch:
    case BrokenRule::kStrictPayloadSchema:
    case BrokenRule::kStrictProtocolCounts:
    case BrokenRule::kStrictDuplicateEvents:
    case BrokenRule::kFixtureDeadline:
    case BrokenRule::kReplayDrift:
    case BrokenRule::kBuildFailed:
    case BrokenRule::kProjectRefused:
    case BrokenRule::kCount:
      break;
  }
  // The failure's own text when no sharper words exist (a hook's refusal, for one).
  return facts.failure ? facts.failure->text() : std::string(rule_row(facts.rule).summary);
}

// wait_ms is printed as given, so it has to be the length of the wait that ran out: 5000 with
// kHelloDeadline gives "no answer to host.initialize within 5000 ms".
std::string deadline_words(BrokenRule rule, std::uint64_t wait_ms) {
  const std::string limit = std::to_string(wait_ms) + " ms";
  switch (rule) {
    case BrokenRule::kHelloDeadline:
      return "no answer to host.initialize within " + limit;
    case BrokenRule::kPongDeadline:
      return "no connector.pong within " + limit + " of host.ping";
    case BrokenRule::kExitDeadline:
      return "the connector said \"stopped\" but did not exit within " + limit;
    // Speaks of a message, not of the exit, because after the stop request the limit applies to
    // each wait for the next message.
    case BrokenRule::kStopDeadline:
      return "after host.stop no message came within " + limit;
    default:
      return std::string(rule_row(rule).summary);
  }
}

// Each rule uses only part of the input: limit matters for kFrameTooLong alone, and that case
// ignores error_text. Other rules outside this switch get error_text back unchanged.
std::string frame_words(BrokenRule rule, std::string_view error_text, std::uint64_t limit) {
  switch (rule) {
    case BrokenRule::kFrameTooLong:
      return "a connector frame grew past " + std::to_string(limit) +
             " bytes without its line feed (a frame is one JSON document on one line, at most " +
             std::to_string(limit) + " bytes)";
    case BrokenRule::kFrameDecoding:
      return "the frame is not one valid connector message: " + std::string(error_text);
    case BrokenRule::kOutputEnded:
      // The end of the output is recognized by comparing the whole text with the shared constant,
      // so an error worded in any other way is reported as a failed pipe, with its text attached.
      return error_text == kConnectorClosedStdout
                 ? std::string("the connector's output ended before the session was over")
                 : "the pipe to the connector failed: " + std::string(error_text);
    default:
      return std::string(error_text);
  }
}

}  // namespace vorhal::supervisor
