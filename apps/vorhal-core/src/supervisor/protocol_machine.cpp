/*
 * Judges a connector's session one step at a time and tells the caller what to do next. A message
 * goes from on_message to the handler for its type, which either ends the session through fail or
 * returns a Next. Health, sources and observation messages are only parked as pointers there;
 * hook_done or observation_handled picks them up once the hook has run. phase_ says which answer
 * is awaited, and state_ separately holds whether the connector is ready and whether the host has
 * asked it to stop.
 */
#include "supervisor/protocol_machine.h"

#include <limits>
#include <utility>

#include "support/json_writer.h"

namespace vorhal::supervisor {
namespace {

constexpr std::string_view kPhaseHandshake = "identity handshake";
constexpr std::string_view kPhaseMessage = "protocol message";
constexpr std::string_view kPhasePong = "health pong";
constexpr std::string_view kPhaseExit = "process exit";

constexpr std::uint64_t kEventsPerExpectedObservation = 4;
constexpr std::uint64_t kEventsBeyondObservations = 10'000;
// 4 shifted left by 20 is 4,194,304 bytes, or 4 MiB.
constexpr std::uint64_t kMaximumSourceBytes = std::uint64_t{4} << 20;

}  // namespace

// Expects a protocol that matches no declared one in full, so an entry with the same type and
// version can differ only in its digest. With "note" v1 and v2 declared, "note" v2 gives
// kSchemaDigest, "note" v3 gives kContractVersion and "memo" v1 gives kUndeclaredProtocol. The
// whole list is searched before the version is blamed, because one type may be declared with
// several versions.
BrokenRule protocol_rule(const ObservationProtocolIdentity& sent,
                         const std::vector<ObservationProtocolIdentity>& declared) {
  bool type_known = false;
  for (const auto& p : declared) {
    if (p.type != sent.type) continue;
    type_known = true;
    if (p.contractVersion == sent.contractVersion) return BrokenRule::kSchemaDigest;
  }
  return type_known ? BrokenRule::kContractVersion : BrokenRule::kUndeclaredProtocol;
}

EvidenceCap evidence_cap(std::uint64_t expected_observations) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EvidenceCap cap;
  cap.maxSourceBytes = kMaximumSourceBytes;
  // The bound is tested by division before anything is multiplied, so the sum cannot wrap round to
  // a small cap; a count too large for it gets the highest value instead. 100 expected
  // observations give 4 * 100 + 10,000 = 10,400 events, and 0 still leave 10,000.
  cap.maxEvents =
      expected_observations > (max - kEventsBeyondObservations) / kEventsPerExpectedObservation
          ? max
          : kEventsPerExpectedObservation * expected_observations + kEventsBeyondObservations;
  return cap;
}

std::uint64_t source_bytes(std::span<const ConnectorSource> sources) {
  std::uint64_t bytes = 0;
  for (const auto& source : sources) {
    // One writer per thread keeps its buffer between calls. It is reset for each source so that
    // the size added below is that source's metadata alone: "s1", "file", "Logs" and the metadata
    // {} take 2 + 4 + 4 + 2 = 12 bytes.
    thread_local json::Writer metadata(json::Style::kCompact, 1024);
    metadata.reset();
    metadata.object_value(source.metadata);
    bytes += source.sourceId.size() + source.sourceType.size() + source.displayName.size() +
             metadata.text().size();
  }
  return bytes;
}

ProtocolMachine::ProtocolMachine(const InitializeMessage& initialize, const SessionRules& rules,
                                 RunTally& tally, const RecordEvent& record)
    : initialize_(initialize), rules_(rules), tally_(tally), record_(record) {
  // The session id is the same in every receipt, so it is set once here; observation_handled fills
  // in only the other members.
  std::get<ReceiptMessage>(receipt_).sessionId = initialize.sessionId;
}

// The one way into a failed session. It sets failure_, which failure() dereferences, and empties
// the outbox, so frames queued but not yet written are dropped.
ProtocolMachine::Next ProtocolMachine::fail(ConnectorFailure failure, BrokenRule rule) {
  failure_ = std::move(failure);
  rule_ = rule;
  phase_ = Phase::kEnded;
  written();
  return Next::kFailed;
}

ProtocolMachine::Next ProtocolMachine::violation(std::string_view text, BrokenRule rule) {
  return fail(ConnectorFailure::protocol_violation(std::string(text)), rule);
}

// The event is counted before the recorder is asked, so a refused one counts as well. When this
// returns false, fail() has already run and the caller has only to return kFailed.
bool ProtocolMachine::record(std::string_view label, std::optional<std::string_view> detail) {
  ++tally_.events;
  auto recorded = record_(label, detail);
  if (recorded) return true;
  fail(ConnectorFailure::sink_rejection(std::move(recorded).error()), BrokenRule::kHookRefused);
  return false;
}

// The frame is encoded apart and appended only when that succeeded, so the outbox never holds part
// of one. As with record(), false means the session has already been ended. An urgent frame keeps
// the whole outbox urgent until written().
bool ProtocolMachine::queue(const HostToConnectorMessage& message, bool urgent) {
  auto encoded = encode_frame(message, initialize_.limits.maximumMessageBytes, frame_);
  if (!encoded) {
    fail(encoded.error().to_failure(), BrokenRule::kHostFrame);
    return false;
  }
  outbox_ += frame_;
  urgent_ = urgent_ || urgent;
  return true;
}

ProtocolMachine::Wait ProtocolMachine::wait() const {
  const ConnectorLimits& limits = initialize_.limits;
  switch (phase_) {
    case Phase::kHandshake:
      return {limits.startupTimeoutMs, kPhaseHandshake};
    case Phase::kPong:
      return {limits.healthTimeoutMs, kPhasePong};
    case Phase::kExit:
      return {limits.shutdownGraceMs, kPhaseExit};
    case Phase::kMessages:
    case Phase::kEnded:
      break;
  }
  // While the connector runs, silence is measured by the health timeout and leads to a ping; after
  // the stop request the shutdown grace applies to each wait for a message.
  return {state_.stopping ? limits.shutdownGraceMs : limits.healthTimeoutMs, kPhaseMessage};
}

ProtocolMachine::Next ProtocolMachine::begin() {
  if (!record(InitializeMessage::kType)) return Next::kFailed;
  if (!queue(initialize_, true)) return Next::kFailed;
  return Next::kRead;
}

// Handshake and pong come first because each accepts one kind of message only and is given the
// session id to check itself. Everything after them relies on the id having been compared here.
ProtocolMachine::Next ProtocolMachine::on_message(const ConnectorToHostMessage& message) {
  if (phase_ == Phase::kHandshake) return handshake(message);
  if (phase_ == Phase::kPong) return pong(message);
  if (session_id_of(message) != session_id()) {
    return violation(kChangedSession, BrokenRule::kChangedSession);
  }
  // A connector that talks without end must not grow the host's memory without end.
  if (tally_.events > rules_.cap.maxEvents || tally_.sourceBytes > rules_.cap.maxSourceBytes) {
    // The totals are those from before this message, and a total equal to its cap still passes.
    // With a cap of 10,400 events, a message arriving at 10,400 is handled and may carry the count
    // past the cap; the next one is refused.
    return violation(kEvidenceFull, BrokenRule::kEvidenceFull);
  }
  return std::visit(
      [&](const auto& m) -> Next {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, HelloMessage>) {
          return violation(kRepeatedHello, BrokenRule::kRepeatedHello);
        } else if constexpr (std::is_same_v<M, StatusMessage>) {
          return status(m);
        } else if constexpr (std::is_same_v<M, HealthMessage>) {
          return health(m);
        } else if constexpr (std::is_same_v<M, SourcesMessage>) {
          return sources(m);
        } else if constexpr (std::is_same_v<M, ObservationMessage>) {
          return observation(m);
        } else {  // a pong while no ping waits for one
          // This branch takes every type not named above, so a type added to the variant without
          // its own branch would be reported as an unsolicited pong.
          return violation(kUnsolicitedPong, BrokenRule::kUnsolicitedPong);
        }
      },
      message);
}

ProtocolMachine::Next ProtocolMachine::handshake(const ConnectorToHostMessage& message) {
  if (!hello_accepted(message, session_id(), initialize_.expectedIdentity)) {
    return violation(kHelloMismatch, BrokenRule::kHandshake);
  }
  // Both events are recorded before host.start is queued, so a recorder that refuses either one
  // keeps the start from being sent.
  if (!record(HelloMessage::kType) || !record(StartMessage::kType)) return Next::kFailed;
  phase_ = Phase::kMessages;
  if (!queue(StartMessage{session_id()}, true)) return Next::kFailed;
  return Next::kRead;
}

ProtocolMachine::Next ProtocolMachine::pong(const ConnectorToHostMessage& message) {
  if (!pong_answers(message, session_id(), nonce_)) {
    return violation(kUnansweredPing, BrokenRule::kUnansweredPing);
  }
  if (!record(PongMessage::kType)) return Next::kFailed;
  // Back in the message phase, another silence starts a new ping with a new nonce.
  phase_ = Phase::kMessages;
  return Next::kRead;
}

ProtocolMachine::Next ProtocolMachine::status(const StatusMessage& message) {
  const std::string& s = message.status;
  // Handled ahead of the transition check, so a connector may report failure at any point of the
  // message phase, whatever state_ says.
  if (s == "failed") {
    // The code gets a string of its own because the text value_or returns is gone after this
    // statement. A missing detail is normalized as an empty one.
    const std::string code(normalize_failure_code(message.detail.value_or("")));
    if (!record(StatusMessage::kType, code)) return Next::kFailed;
    return fail(ConnectorFailure::process_failure(bounded_failure_text(code)),
                BrokenRule::kStatusFailed);
  }
  if (!status_accepted(s, state_)) {
    return violation(invalid_status_text(s), BrokenRule::kStatusTransition);
  }
  // Set only after status_accepted has judged the message against the state before it.
  if (s == "ready") state_.ready = true;
  if (!record(StatusMessage::kType, s)) return Next::kFailed;
  if (s != "stopped") return Next::kRead;
  phase_ = Phase::kExit;
  return Next::kAwaitExit;
}

ProtocolMachine::Next ProtocolMachine::health(const HealthMessage& message) {
  if (!health_accepted(state_)) {
    return violation(kHealthOutsideReady, BrokenRule::kHealthOutsideReady);
  }
  // Nothing is recorded yet: the event follows in hook_done, and only if the hook accepts the
  // message.
  health_ = &message;
  return Next::kHandleHealth;
}

ProtocolMachine::Next ProtocolMachine::sources(const SourcesMessage& message) {
  if (!state_.ready || state_.stopping) {
    return violation(kUndeclaredSources, BrokenRule::kSourcesOutsideReady);
  }
  if (message.sources.size() > kMaximumSources) {
    return violation(kUndeclaredSources, BrokenRule::kTooManySources);
  }
  for (const auto& source : message.sources) {
    if (rules_.declaredSourceTypes && !source_type_declared(source, *rules_.declaredSourceTypes)) {
      return violation(kUndeclaredSources, BrokenRule::kUndeclaredSourceType);
    }
  }
  // Runs after every source has passed the type check, so a message with both faults is reported
  // for its type. Unlike the checks above, this one ends the session as a sink rejection, not as a
  // protocol violation.
  if (rules_.expectedSourceIds) {
    for (const auto& source : message.sources) {
      if (!rules_.expectedSourceIds->contains(source.sourceId)) {
        return fail(ConnectorFailure::sink_rejection(std::string(kSourceOutsideFixture)),
                    BrokenRule::kSourceOutsideFixture);
      }
    }
  }
  sources_ = &message;
  return Next::kHandleSources;
}

ProtocolMachine::Next ProtocolMachine::observation(const ObservationMessage& message) {
  if (!state_.ready || state_.stopping) {
    return violation(kUndeclaredObservation, BrokenRule::kObservationOutsideReady);
  }
  // The lifecycle was checked above, which lets protocol_rule look for the cause in the protocol
  // alone.
  if (!observation_accepted(message.observation, initialize_.observationProtocols, state_)) {
    return violation(kUndeclaredObservation,
                     protocol_rule(message.observation.protocol, initialize_.observationProtocols));
  }
  observation_ = &message.observation;
  return Next::kHandleObservation;
}

ProtocolMachine::Next ProtocolMachine::hook_done(const expected<void, std::string>& result) {
  if (!result)
    return fail(ConnectorFailure::sink_rejection(result.error()), BrokenRule::kHookRefused);
  // The pointer is cleared as it is taken. One left behind in health_ would make the next sources
  // message be recorded as health.
  if (health_) {
    const HealthMessage& message = *std::exchange(health_, nullptr);
    if (!record(HealthMessage::kType, message.status)) return Next::kFailed;
  } else if (sources_) {
    const SourcesMessage& message = *std::exchange(sources_, nullptr);
    // Each accepted message adds its full size, so sources published again count again.
    tally_.sourceBytes += source_bytes(message.sources);
    const std::string revision = std::to_string(message.revision);
    if (!record(SourcesMessage::kType, revision)) return Next::kFailed;
  }
  return Next::kRead;
}

// A refusal by the observation hook does not end the session, as one in hook_done does: it becomes
// a "rejected" receipt with the error as its detail.
ProtocolMachine::Next ProtocolMachine::observation_handled(
    const expected<ObservationOutcome, std::string>& outcome) {
  const ConnectorObservation& observation = *std::exchange(observation_, nullptr);
  auto& receipt = std::get<ReceiptMessage>(receipt_);
  receipt.sourceEventId = observation.sourceEventId;
  if (!outcome) {
    receipt.disposition = "rejected";
    receipt.detail = outcome.error();
  } else {
    receipt.disposition = *outcome == ObservationOutcome::kSpooled ? "spooled" : "duplicate";
    // receipt_ is reused, so without this the detail of an earlier rejection would go out with an
    // accepted observation.
    receipt.detail.reset();
  }
  if (!record(ObservationMessage::kType, observation.sourceEventId)) return Next::kFailed;
  if (!queue(receipt_, false)) return Next::kFailed;
  if (!record(ReceiptMessage::kType, receipt.disposition)) return Next::kFailed;
  // Rejected observations count too: the boundary is about what the connector produced.
  const std::uint64_t sent = ++tally_.receipts;
  // The tally spans the attempts of a run: with a boundary of 3 and 2 receipts from an earlier
  // attempt, the first receipt here triggers the stop. The comparison is >= so that a tally
  // already past the boundary stops too.
  if (!state_.stopping && rules_.boundary && sent >= *rules_.boundary) return stop();
  return Next::kRead;
}

// Sent once, when the boundary is reached.
ProtocolMachine::Next ProtocolMachine::stop() {
  // From here on wait() uses the shutdown grace, a passed deadline fails instead of pinging, and
  // new sources or observations are violations.
  state_.stopping = true;
  if (!record(StopMessage::kType)) return Next::kFailed;
  if (!queue(StopMessage{session_id(), std::string(kStopReason)}, true)) return Next::kFailed;
  ends_with_stop_ = true;
  return Next::kRead;
}

ProtocolMachine::Next ProtocolMachine::broken_frame(const FrameError& error) {
  BrokenRule rule = BrokenRule::kOutputEnded;
  switch (error.kind) {
    case FrameError::Kind::kProtocolViolation:
      // Both cases arrive with the same kind and are told apart by their text alone, so the limit
      // passed here must be the one the error text was built with.
      rule = error.text == connector_frame_too_long(initialize_.limits.maximumMessageBytes)
                 ? BrokenRule::kFrameTooLong
                 : BrokenRule::kFrameDecoding;
      break;
    case FrameError::Kind::kProcessFailure:
      rule = BrokenRule::kOutputEnded;
      break;
    case FrameError::Kind::kLifecycleTimeout:
      rule = deadline_rule();
      break;
  }
  return fail(error.to_failure(), rule);
}

BrokenRule ProtocolMachine::deadline_rule() const {
  switch (phase_) {
    case Phase::kHandshake:
      return BrokenRule::kHelloDeadline;
    case Phase::kPong:
      return BrokenRule::kPongDeadline;
    case Phase::kExit:
      return BrokenRule::kExitDeadline;
    case Phase::kMessages:
    case Phase::kEnded:
      break;
  }
  // In the message phase a passed wait is final only after the stop request; before it,
  // deadline_passed sends a ping.
  return BrokenRule::kStopDeadline;
}

ProtocolMachine::Next ProtocolMachine::deadline_passed(std::string_view ping_nonce) {
  // A connector that falls silent while it runs is asked whether it is still there; in every
  // other phase the time is up.
  if (phase_ != Phase::kMessages || state_.stopping) {
    // The phase name and the rule are both worked out from phase_ before fail() sets it to kEnded.
    return fail(ConnectorFailure::lifecycle_timeout(std::string(wait().phase)), deadline_rule());
  }
  // Kept beyond this call because pong() compares the answer with it.
  nonce_.assign(ping_nonce);
  if (!record(PingMessage::kType)) return Next::kFailed;
  phase_ = Phase::kPong;
  if (!queue(PingMessage{session_id(), nonce_}, true)) return Next::kFailed;
  return Next::kRead;
}

ProtocolMachine::Next ProtocolMachine::exited(int wait_status) {
  // The status is raw, so death by a signal is nonzero as well, and the text shows the number
  // undecoded: on Linux, exit code 1 reads as 256.
  if (wait_status != 0) {
    return fail(
        ConnectorFailure::process_failure("connector exited with " + std::to_string(wait_status)),
        BrokenRule::kExitStatus);
  }
  phase_ = Phase::kEnded;
  return Next::kDone;
}

ProtocolMachine::Next ProtocolMachine::exit_unknown(std::string reason) {
  return fail(ConnectorFailure::process_failure(std::move(reason)), BrokenRule::kExitUnknown);
}

}  // namespace vorhal::supervisor
