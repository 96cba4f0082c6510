// Every way a fixture run can fail, one row each: the rule that was broken, the failure code it
// gives, a hint of what to change and a sentence that explains the rule. The session's machine
// names the rules it enforces, the launch and the run name theirs, and the front door names its
// own stricter checks; whoever puts a failure into words (the terminal line, the JSON and JUnit
// files, the timeline page, the explainer) reads this one table. A new kind that lacks its row
// does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vorhal::supervisor {

enum class BrokenRule {
  // Broken in a session, named by the protocol machine.
  kHandshake,  // the first message is not the expected hello
  kRepeatedHello,
  kChangedSession,
  kEvidenceFull,
  kStatusFailed,      // the connector reported "failed"
  kStatusTransition,  // a status not allowed where the connector stands
  kHealthOutsideReady,
  kSourcesOutsideReady,
  kTooManySources,
  kUndeclaredSourceType,
  kSourceOutsideFixture,
  kObservationOutsideReady,
  kUndeclaredProtocol,  // an observation of a type the project does not declare
  kContractVersion,     // a declared type with another contract version
  kSchemaDigest,        // a declared type and version with another payload schema digest
  kUnansweredPing,      // a message other than the pong while a ping waits
  kUnsolicitedPong,
  kHelloDeadline,  // no hello in time
  kPongDeadline,   // no pong in time
  kStopDeadline,   // after host.stop, no next message in time
  kExitDeadline,   // said "stopped" but did not exit in time
  kExitStatus,     // exited after "stopped" with a status other than 0
  kExitUnknown,    // its exit could not be learnt
  kFrameDecoding,  // a frame that is not one valid connector message
  kFrameTooLong,
  kOutputEnded,  // the connector's output ended, or a pipe to it failed
  kHostFrame,    // the host could not encode a frame within the limit
  kHookRefused,  // the run refused what the connector published
  // Before or around a session: the launch attempt.
  kExecutableUnavailable,
  kDigestMismatch,
  kTargetMismatch,
  kUnsupportedGrant,
  kNetworkBroker,
  kLaunchFailed,  // the launcher could not be started or its pipes taken
  // How the connector ended when its output ended, as its launcher told.
  kCrashSignal,
  kMemoryLimit,
  kConnectorExit,  // it exited before its session was over
  // Assigned by the run itself.
  kInvalidExecutable,
  kFixtureMismatch,
  // The front door's own verdicts, beyond the exact run's.
  kStrictPayloadSchema,
  kStrictProtocolCounts,
  kStrictDuplicateEvents,
  kFixtureDeadline,
  kReplayDrift,
  kBuildFailed,
  kProjectRefused,
  kCount,
};

inline constexpr std::size_t kBrokenRuleCount = static_cast<std::size_t>(BrokenRule::kCount);

struct RuleRow {
  BrokenRule rule;
  std::string_view name;     // the rule in a few words, e.g. "identity handshake"
  std::string_view code;     // the failure code a run broken by it gets
  std::string_view hint;     // what to change
  std::string_view summary;  // what the rule asks, in one sentence
};

const RuleRow& rule_row(BrokenRule rule);

// The rows in enum order; the check below makes a missing or misplaced row a build error.
extern const std::array<RuleRow, kBrokenRuleCount> kRuleCatalogue;

// The failure codes only the front door gives; they never appear in a report file.
inline constexpr std::string_view kPayloadSchemaCode = "strict_payload_schema";
inline constexpr std::string_view kProtocolCountsCode = "strict_protocol_counts";
inline constexpr std::string_view kDuplicateEventsCode = "strict_duplicate_events";
inline constexpr std::string_view kFixtureDeadlineCode = "fixture_deadline";
inline constexpr std::string_view kReplayDriftCode = "replay_drift";

}  // namespace vorhal::supervisor
