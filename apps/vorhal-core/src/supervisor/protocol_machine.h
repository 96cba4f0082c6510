// The host's side of one connector session as a plain state machine: the identity handshake, the
// lifecycle of statuses, sources, health and observations, health pings, receipts counted
// against the run's observation boundary, the stop request, the cap on recorded evidence and the
// wait for the exit. It does no I/O and knows no clock. The live session feeds it decoded frames,
// passed deadlines and the process's exit and carries out what it asks; the explainer feeds it
// the frames of a recorded session, so both judge a session by the same steps in the same order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/connector_failure.h"
#include "supervisor/failure_catalogue.h"
#include "supervisor/frame_format.h"
#include "supervisor/messages.h"
#include "supervisor/session_hooks.h"
#include "supervisor/session_rules.h"
#include "supervisor/supervisor_config.h"
#include "support/expected.h"

namespace vorhal::supervisor {

inline constexpr std::string_view kSessionIdPrefix = "sidecar_session_";
inline constexpr std::string_view kPingNoncePrefix = "ping_";
inline constexpr std::string_view kStopReason = "Vorhal test boundary reached";
inline constexpr std::string_view kEvidenceFull =
    "connector sent more messages than one fixture run records";

// The cap of a run that expects `expected_observations` observations. A sound connector records
// about two events per observation and a few more per attempt, and publishes its sources a
// handful of times; one that sends without end is stopped long before the host's memory or the
// report grows out of bounds.
EvidenceCap evidence_cap(std::uint64_t expected_observations);

// The room sources take against the cap: their texts and their metadata as compact JSON.
std::uint64_t source_bytes(std::span<const ConnectorSource> sources);

// Which of the protocol rules an observation broke whose protocol is not among the declared
// ones: an unknown type, another contract version, or another payload schema digest.
BrokenRule protocol_rule(const ObservationProtocolIdentity& sent,
                         const std::vector<ObservationProtocolIdentity>& declared);

// What one supervised run has counted so far, across its attempts.
struct RunTally {
  std::uint64_t receipts = 0;  // rejected observations count too
  std::uint64_t events = 0;    // transcript events recorded, by the machine and around it
  std::uint64_t sourceBytes = 0;
};

// What the machine judges against besides the host.initialize it sends.
struct SessionRules {
  const std::vector<std::string>* declaredSourceTypes = nullptr;          // null: not checked
  const std::set<std::string, std::less<>>* expectedSourceIds = nullptr;  // null: not checked
  std::optional<std::uint64_t> boundary;  // receipts of the run after which the host stops it
  EvidenceCap cap;
};

class ProtocolMachine {
 public:
  // What the I/O around the machine does next.
  enum class Next {
    kRead,               // write what is queued, then wait for a frame (wait() says how long)
    kHandleHealth,       // call the health hook with pending_health(), then hook_done()
    kHandleSources,      // call the sources hook with pending_sources(), then hook_done()
    kHandleObservation,  // call the observation hook, then observation_handled()
    kAwaitExit,          // the connector said "stopped": wait for its exit, then exited()
    kDone,               // the session ended well
    kFailed,             // failure() and rule() say why; nothing more is written
  };

  enum class Phase { kHandshake, kMessages, kPong, kExit, kEnded };

  // The deadline of the current wait, and the phase a timeout names.
  struct Wait {
    std::uint64_t timeoutMs = 0;
    std::string_view phase;
  };

  // `initialize` is the message the session starts with; its session id, identity, protocols
  // and limits are the ones the machine holds the connector to. Every event goes through
  // `record`, and is counted in `tally`. All three must outlive the machine.
  ProtocolMachine(const InitializeMessage& initialize, const SessionRules& rules, RunTally& tally,
                  const RecordEvent& record);

  // Queues host.initialize.
  Next begin();
  // A frame read and decoded. The message must stay valid until the step it starts is done.
  Next on_message(const ConnectorToHostMessage& message);
  // A frame that could not be read or decoded (a timeout goes to deadline_passed).
  Next broken_frame(const FrameError& error);
  // The current wait ran out. In the message phase that means a ping with `ping_nonce`.
  Next deadline_passed(std::string_view ping_nonce);
  Next hook_done(const expected<void, std::string>& result);
  Next observation_handled(const expected<ObservationOutcome, std::string>& outcome);
  // The raw wait status of the process, after "stopped".
  Next exited(int wait_status);
  Next exit_unknown(std::string reason);

  Wait wait() const;
  Phase phase() const { return phase_; }
  Lifecycle lifecycle() const { return state_; }
  const std::string& session_id() const { return initialize_.sessionId; }
  const std::string& ping_nonce() const { return nonce_; }

  // Encoded frames waiting to be written, line feeds included. urgent() is true once a frame
  // other than a receipt is among them: those go out at once, receipts may be held and written
  // together. The I/O clears the outbox once written.
  std::string& outbox() { return outbox_; }
  bool urgent() const { return urgent_; }
  // True when the outbox ends with "host.stop", right after the receipt that reached the
  // boundary: the I/O writes the two so that a connector that has the receipt's line can
  // already read the stop.
  bool ends_with_stop() const { return ends_with_stop_; }
  void written() {
    outbox_.clear();
    urgent_ = false;
    ends_with_stop_ = false;
  }

  const HealthMessage& pending_health() const { return *health_; }
  const SourcesMessage& pending_sources() const { return *sources_; }
  const ConnectorObservation& pending_observation() const { return *observation_; }

  const ConnectorFailure& failure() const { return *failure_; }
  BrokenRule rule() const { return rule_; }
  // The rule a passed wait breaks in the current phase.
  BrokenRule deadline_rule() const;

 private:
  Next fail(ConnectorFailure failure, BrokenRule rule);
  Next violation(std::string_view text, BrokenRule rule);
  // Records an event and counts it; a refusal by the recorder ends the session.
  bool record(std::string_view label, std::optional<std::string_view> detail = std::nullopt);
  bool queue(const HostToConnectorMessage& message, bool urgent);
  Next handshake(const ConnectorToHostMessage& message);
  Next pong(const ConnectorToHostMessage& message);
  Next status(const StatusMessage& message);
  Next health(const HealthMessage& message);
  Next sources(const SourcesMessage& message);
  Next observation(const ObservationMessage& message);
  Next stop();

  const InitializeMessage& initialize_;
  const SessionRules& rules_;
  RunTally& tally_;
  const RecordEvent& record_;
  Phase phase_ = Phase::kHandshake;
  Lifecycle state_;
  std::string nonce_;
  std::string outbox_;
  std::string frame_;  // one encoding buffer for the session, reused frame after frame
  bool urgent_ = false;
  bool ends_with_stop_ = false;
  // The receipt of the observation in hand, kept from message to message to reuse its storage.
  HostToConnectorMessage receipt_{std::in_place_type<ReceiptMessage>};
  const HealthMessage* health_ = nullptr;
  const SourcesMessage* sources_ = nullptr;
  const ConnectorObservation* observation_ = nullptr;
  std::optional<ConnectorFailure> failure_;
  BrokenRule rule_ = BrokenRule::kOutputEnded;
};

}  // namespace vorhal::supervisor
