/*
 * Holds the table that gives each broken rule its name, failure code, hint and summary, and proves
 * at compile time that the table is whole. Rows sit at the index of their enumerator, so a lookup
 * is a plain array access with no search. The shared strings come first because the rows refer to
 * them, then the table, then the check that walks it. Code outside reaches the rows through
 * rule_row for one rule or kRuleCatalogue for the whole list, and nothing here changes while the
 * program runs.
 */
#include "supervisor/failure_catalogue.h"

namespace vorhal::supervisor {
namespace {

using R = BrokenRule;

// Shared by four rows: a status out of order, and health, sources or observations sent outside
// ready. The cure is the same for all four, so the wording has to fit each of them when it is
// edited.
constexpr std::string_view kStatusHint =
    "report status in the allowed order (starting, ready, ... stopping, stopped) and publish "
    "sources, health and observations only while ready, never after host.stop";
// Goes with kStatusHint in the same four rows, which also share the name "status transitions" and
// the code "protocol_failed"; only the rule value tells them apart.
constexpr std::string_view kStatusSummary =
    "a connector publishes only while ready, and reports its statuses in the allowed order";
// Used for a late hello and for a late answer to host.stop. A late pong takes kPingHint instead,
// and a late exit has a hint of its own, because there the connector has nothing left to send.
constexpr std::string_view kTimeoutHint =
    "answer each host message within its time limit, and flush standard output after every line "
    "(a buffered line the host never sees is a late one)";
// Serves both ways of missing a pong, which give different codes: another message sent while the
// ping waits is "protocol_failed", and no pong in time is "timeout". A connector that is busy and
// does not read its input can run into either, hence the advice about a separate thread.
constexpr std::string_view kPingHint =
    "answer every host.ping with a connector.pong carrying its nonce, also while your code is "
    "busy (read standard input on a thread of its own, or build on a connector kit), and flush "
    "standard output after every line";
// For the three rows where the ending itself says little: an exit that could not be learnt, output
// that ended early, and an exit before the session was over. A crash by signal and the memory
// limit have more precise hints in their own rows.
constexpr std::string_view kProcessHint =
    "look at the connector's standard error (shown above when it wrote any); it crashed or "
    "exited early";

// A new rule needs its enumerator before kCount and its row at the same position here. The codes
// that describe_failure gives are spelled out again in these rows, and no check compares the two,
// so a renamed code has to change in both places. The codes that only the front door gives come
// from the header's constants where one exists. Limits quoted in the hints, such as 128 sources,
// 65536 bytes or 128 MiB, are plain text: they enforce nothing and have to be kept in step by hand
// with the limits they describe.
constexpr std::array<RuleRow, kBrokenRuleCount> kRows{{
    {R::kHandshake, "identity handshake", "protocol_failed",
     "answer host.initialize with one connector.hello that echoes its sessionId and "
     "expectedIdentity exactly, with protocolVersion 1",
     "the first message answers host.initialize with the exact hello"},
    {R::kRepeatedHello, "identity handshake", "protocol_failed",
     "send connector.hello once, as the first message of the session",
     "a session has exactly one hello"},
    {R::kChangedSession, "session identity", "protocol_failed",
     "keep the sessionId of host.initialize in every message",
     "every message carries the session id the host gave"},
    {R::kEvidenceFull, "recorded evidence", "protocol_failed",
     "publish only what the fixture asks for: the host stops a connector that sends far more "
     "messages or source data than one run records",
     "one fixture run records a bounded number of events and bytes of sources"},
    {R::kStatusFailed, "connector status failed", "process_failed",
     "the connector reported status \"failed\"; its standard error usually says why",
     "a connector that reports status \"failed\" ends its session"},
    {R::kStatusTransition, "status transitions", "protocol_failed", kStatusHint, kStatusSummary},
    {R::kHealthOutsideReady, "status transitions", "protocol_failed", kStatusHint, kStatusSummary},
    {R::kSourcesOutsideReady, "status transitions", "protocol_failed", kStatusHint, kStatusSummary},
    {R::kTooManySources, "declared source types", "protocol_failed",
     "publish at most 128 sources in one connector.sources message",
     "one sources message lists a bounded number of sources"},
    {R::kUndeclaredSourceType, "declared source types", "protocol_failed",
     "publish only sources whose type the descriptor declares",
     "every source has a type the descriptor declares"},
    {R::kSourceOutsideFixture, "fixture sources", "observation_rejected",
     "publish only the sources the fixture's expectedSourceIds lists",
     "a fixture run publishes only the fixture's sources"},
    {R::kObservationOutsideReady, "status transitions", "protocol_failed", kStatusHint,
     kStatusSummary},
    {R::kUndeclaredProtocol, "declared protocols", "protocol_failed",
     "publish observations only of the protocols the descriptor declares",
     "every observation is of a protocol the descriptor declares"},
    {R::kContractVersion, "contract versions", "protocol_failed",
     "use the contractVersion the descriptor declares for the protocol",
     "every observation carries its protocol's declared contract version"},
    {R::kSchemaDigest, "schema digests", "protocol_failed",
     "use the payloadSchemaDigest that host.initialize announces for the protocol",
     "every observation carries the digest of its protocol's payload schema"},
    {R::kUnansweredPing, "health ping", "protocol_failed", kPingHint,
     "a host.ping is answered by the next message, a connector.pong with its nonce"},
    {R::kUnsolicitedPong, "health ping", "protocol_failed",
     "send connector.pong only in answer to a host.ping, once",
     "a pong answers a ping that waits for one"},
    {R::kHelloDeadline, "lifecycle timeouts", "timeout", kTimeoutHint,
     "the hello comes within the startup time after host.initialize"},
    {R::kPongDeadline, "health ping", "timeout", kPingHint,
     "a host.ping is answered within the health time"},
    {R::kStopDeadline, "lifecycle timeouts", "timeout", kTimeoutHint,
     "after host.stop the connector reports stopping and stopped within the shutdown grace"},
    {R::kExitDeadline, "process exit", "timeout", "exit right after sending status \"stopped\"",
     "a connector exits within the shutdown grace after \"stopped\""},
    {R::kExitStatus, "process exit", "process_failed",
     "exit with status 0 right after sending status \"stopped\"",
     "a connector exits with status 0 after \"stopped\""},
    {R::kExitUnknown, "process exit", "process_failed", kProcessHint,
     "the host learns how the connector ended"},
    {R::kFrameDecoding, "strict frame decoding", "protocol_failed",
     "write exactly one JSON message per line on standard output, with the members the protocol "
     "lists and no others; debug text goes to standard error",
     "every line on standard output is one valid connector message"},
    {R::kFrameTooLong, "message size", "protocol_failed",
     "keep every message within 65536 bytes (the line feed that ends it not counted); split "
     "large data over several observations",
     "a message is at most the announced maximumMessageBytes long"},
    {R::kOutputEnded, "connector process", "process_failed", kProcessHint,
     "the connector keeps its standard output open until it has said \"stopped\""},
    {R::kHostFrame, "message size", "protocol_failed",
     "keep what the connector sends (source event ids, details) short enough that the host's "
     "answers fit in one message",
     "the host's messages fit within the message limit"},
    {R::kHookRefused, "run hooks", "observation_rejected",
     "publish only what the fixture and its contract accept",
     "the run accepts what the connector publishes"},
    {R::kExecutableUnavailable, "launch checks", "executable_unavailable",
     "check the executable path, that it is executable, and that the launcher is installed",
     "a launch check could not read a file: the sandbox launcher path, the executable, the state "
     "directory or one of their canonical paths"},
    {R::kDigestMismatch, "launch checks", "digest_mismatch",
     "do not change the connector executable while a run is going on (rebuild, then run)",
     "the executable changed after the run read it: its size or SHA-256 differs from the reviewed "
     "bytes"},
    {R::kTargetMismatch, "launch checks", "target_mismatch",
     "build the connector for the host's platform",
     "the reviewed executable was built for another platform than this host's"},
    {R::kUnsupportedGrant, "launch checks", "unsupported_grant",
     "ask only for the grant kinds the host supports (storage.installation, network.endpoint)",
     "a requested resource is outside the exact grant profiles the host supports"},
    {R::kNetworkBroker, "network brokers", "process_failed",
     "start the service the network grant names before the run, or fix the grant's address",
     "the host can reach every network endpoint the grants name"},
    {R::kLaunchFailed, "connector process", "process_failed",
     "check that the launcher can start (its path, its permissions, free descriptors)",
     "the host can start the launcher and take its pipes"},
    {R::kCrashSignal, "connector crash", "process_failed",
     "the connector crashed: its standard error (above) and a debugger run with the fixture's "
     "configuration show where",
     "a connector runs until the host stops it"},
    {R::kMemoryLimit, "memory limit", "process_failed",
     "keep the connector's resident memory under the 128 MiB limit: bound buffers and caches, "
     "and stream large data instead of holding it",
     "a connector stays within the host's memory limit"},
    {R::kConnectorExit, "connector process", "process_failed", kProcessHint,
     "a connector runs until the host stops it, and exits only after \"stopped\""},
    {R::kInvalidExecutable, "run preparation", "invalid_executable",
     "check the executable path and the fixture's configuration values that the grants name",
     "the run could not prepare the launch: the executable file could not be read and digested, "
     "or a requested resource could not be resolved from the fixture's configuration (the "
     "diagnostic says which)"},
    {R::kFixtureMismatch, "fixture evidence", "fixture_mismatch",
     "publish exactly the fixture's sources and expectedObservationCount observations, each "
     "of a type the fixture expects",
     "the evidence of a run matches its fixture"},
    {R::kStrictPayloadSchema, "payload schemas", kPayloadSchemaCode,
     "make every payload match its protocol's payload schema (the finding names the member); "
     "--lenient gives the exact run's verdict",
     "every payload matches its protocol's payload schema"},
    {R::kStrictProtocolCounts, "protocol counts", kProtocolCountsCode,
     "publish one observation of each type the fixture's expectedProtocolTypes lists, entry for "
     "entry; --lenient gives the exact run's verdict",
     "a run publishes the fixture's protocol types, entry for entry"},
    {R::kStrictDuplicateEvents, "distinct source events", kDuplicateEventsCode,
     "give every observation its own sourceEventId (a counter or the source's own event id); "
     "repeating an id is for resending the same event after a restart",
     "within one attempt, every observation is a new source event"},
    {R::kFixtureDeadline, "fixture deadline", kFixtureDeadlineCode,
     "publish the fixture's expectedObservationCount observations; --timeout SECONDS gives a slow "
     "fixture more time (0: none)",
     "a fixture run ends within its deadline"},
    {R::kReplayDrift, "replay agreement", kReplayDriftCode,
     "a replay must publish the same evidence; keep clocks, counters and random values out of "
     "payloads and event ids",
     "the replay of a fixture publishes exactly what its first run did"},
    {R::kBuildFailed, "build", "build_failed",
     "fix the build command of nevik.json (its output is shown above), or run with --no-build",
     "the project's build command succeeds before anything runs"},
    {R::kProjectRefused, "project checks", "project_refused",
     "`nevik check` shows the project's checks and the file each refusal is about",
     "the project passes its checks before anything runs"},
}};

// Being constexpr, it can run inside the static_assert below and costs nothing at run time. It
// checks position and that no text is empty; whether a hint or code suits its rule is left to
// whoever writes the row.
constexpr bool complete_and_in_order() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const RuleRow& row = kRows[i];
    // Comparing the enumerator with the index catches swapped rows: with kRepeatedHello and
    // kChangedSession exchanged, index 1 holds a rule of value 2. It also catches a row left out
    // at the end, because the array's size is fixed by kCount and the unfilled element is zeroed:
    // index 45 would then hold rule 0 and empty strings. A row too many fails earlier, as an
    // excess initializer.
    if (static_cast<std::size_t>(row.rule) != i || row.name.empty() || row.code.empty() ||
        row.hint.empty() || row.summary.empty()) {
      return false;
    }
  }
  return true;
}
// rule_row relies on this: without it a misplaced row would still compile, and failures would be
// shown with another rule's code and hint.
static_assert(complete_and_in_order(),
              "every BrokenRule needs its row, in enum order, with a name, code, hint and summary");

}  // namespace

// A second array, copied from kRows, which is private to this file. The header's extern
// declaration gives this one external linkage, which a const at namespace scope would otherwise
// lack. The copy is a constant expression, so it is in place before any dynamic initializer runs.
// Its rows have other addresses than those rule_row returns, so compare rows by their rule and not
// by pointer.
const std::array<RuleRow, kBrokenRuleCount> kRuleCatalogue = kRows;

const RuleRow& rule_row(BrokenRule rule) {
  // The index is not checked, so rule must be a real enumerator; kCount is one past the last row.
  // The reference points into static storage and stays valid for the whole program.
  return kRows[static_cast<std::size_t>(rule)];
}

}  // namespace vorhal::supervisor
