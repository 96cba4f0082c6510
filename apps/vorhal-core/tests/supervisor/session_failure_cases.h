// The session's failure table: connector scripts, each ending a session with one failure. The
// session tests run them through the pass-through launcher; the explainer's tests run them
// through the tracer and the real sandbox and replay the trace, to show that both reach the
// same failure.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "connector_harness.h"

namespace vorhal::supervisor::testing {

namespace json = boost::json;

// Pass false where the script must go on without a receipt, for instance when the observation
// itself is expected to end the session.
inline json::object observation_step(std::string id, bool await_receipt = true) {
  return step("observation", {{"sourceEventId", id}, {"awaitReceipt", await_receipt}});
}

// Rows are written as positional initialisers, so the order of these members matters. The first
// three are given in every row, and the rest fall back to their defaults unless a row needs
// something else.
struct FailureCase {
  std::string name;
  json::array script;
  ConnectorFailure expected;
  ConnectorLimits limits = quick_limits();
  // Two by default, which is why the stop cases send e1 and e2 before they misbehave. A row that
  // must not end this way passes nullopt, as NeverReadsReceipts does with its 2000 observations.
  std::optional<std::uint64_t> boundary = 2;
  std::optional<std::uint64_t> maxEvents =
      std::nullopt;  // the run's cap on recorded events, when not the default
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure output in
// place of the object's raw bytes.
inline void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// The result becomes part of the test's name, so case names may contain only letters, digits and
// underscores, and must be unique within one instantiation.
inline std::string case_name(const ::testing::TestParamInfo<FailureCase>& info) {
  return info.param.name;
}

// This helper and the two after it start from the quick limits and change a single timeout, so a
// case that expects a timeout shows which one it is about.
inline ConnectorLimits with_startup(std::uint64_t ms) {
  ConnectorLimits l = quick_limits();
  l.startupTimeoutMs = ms;
  return l;
}
// The tables use this for two different outcomes: a pong that does not come in time, and a
// protocol message that cannot be completed in time.
inline ConnectorLimits with_health(std::uint64_t ms) {
  ConnectorLimits l = quick_limits();
  l.healthTimeoutMs = ms;
  return l;
}
// Bounds the wait after a stop, both for the connector's closing messages and for the exit of its
// process.
inline ConnectorLimits with_grace(std::uint64_t ms) {
  ConnectorLimits l = quick_limits();
  l.shutdownGraceMs = ms;
  return l;
}

// One shared result for several causes: a wrong identity, protocol version or session id in the
// hello, and a first message that is not a hello at all. A test that sees it cannot tell which
// check fired.
inline const ConnectorFailure kNoIdentity =
    ConnectorFailure::protocol_violation("connector did not echo the exact reviewed identity");

// Each script goes wrong before the identity has been accepted, so none of them begins with
// ready_prefix().
inline std::vector<FailureCase> handshake_failures() {
  // Sleeps are well above the limit they are meant to exceed, such as 1500 ms against a startup
  // timeout of 300 ms. HalfFrameThenStall sends bytes without a newline, so partial input must not
  // count as a finished handshake. OversizedFrame sends 65537 bytes, one more than 64 KiB, and
  // then sleeps so that the connector does not close its output first and turn the result into a
  // process failure.
  return {
      FailureCase{"WrongIdentity",
                  {step("hello", {{"identity", {{"packageVersion", "9.9.9"}}}})},
                  kNoIdentity},
      FailureCase{"ProtocolVersionTwo", {step("hello", {{"protocolVersion", 2}})}, kNoIdentity},
      FailureCase{"PreviousSessionId",
                  {step("hello", {{"sessionId",
                                   "sidecar_session_00000000-0000-4000-8000-"
                                   "000000000000"}})},
                  kNoIdentity},
      FailureCase{"StatusBeforeHello", {status("starting")}, kNoIdentity},
      FailureCase{"ExitBeforeHello",
                  {step("exit", {{"code", 0}})},
                  ConnectorFailure::process_failure("connector closed stdout")},
      FailureCase{"SlowHello",
                  {step("sleep", {{"ms", 1500}}), step("hello")},
                  ConnectorFailure::lifecycle_timeout("identity handshake"),
                  with_startup(300)},
      FailureCase{"HalfFrameThenStall",
                  {step("raw", {{"text", "{\"type\":\"connector.hello\""}, {"newline", false}}),
                   step("sleep", {{"ms", 3000}})},
                  ConnectorFailure::lifecycle_timeout("identity handshake"),
                  with_startup(300)},
      FailureCase{"OversizedFrame",
                  {step("flood", {{"bytes", 65537}}), step("sleep", {{"ms", 10000}})},
                  ConnectorFailure::protocol_violation("connector frame exceeds 64 KiB limit")}};
}

// Covers messages that are well formed but come at the wrong moment or carry undeclared content.
// Scripts that need a ready session start from ready_prefix(); those that must fail earlier spell
// out their own hello and stop short of the ready status.
inline std::vector<FailureCase> lifecycle_failures() {
  // Status names and failure codes are case sensitive: "Ready" is an invalid status, and
  // SOURCE_IO_DENIED is replaced by the general code connector_failed, just like a missing detail.
  // The flood rows send 10 << 20 = 10485760 bytes or go on without end, and both must fail on the
  // frame limit, so the reader cannot wait for a newline before measuring. ClosesStdinEarly sleeps
  // at the end to keep the process alive, so that the host's failed write is what ends the
  // session. Exit code 0 while ready is still a failure.
  return {
      FailureCase{
          "SecondHello", then(ready_prefix(), {step("hello")}),
          ConnectorFailure::protocol_violation("connector repeated its identity handshake")},
      FailureCase{
          "ChangedSession",
          then(ready_prefix(),
               {step("status", {{"status", "degraded"}, {"sessionId", "sidecar_session_x"}})}),
          ConnectorFailure::protocol_violation("connector changed process-session identity")},
      FailureCase{"StartingAfterReady", then(ready_prefix(), {status("starting")}),
                  ConnectorFailure::protocol_violation(
                      "connector status starting is invalid in the current lifecycle")},
      FailureCase{"ReadyTwice", then(ready_prefix(), {status("ready")}),
                  ConnectorFailure::protocol_violation(
                      "connector status ready is invalid in the current lifecycle")},
      FailureCase{"DegradedBeforeReady",
                  {step("hello"), status("degraded")},
                  ConnectorFailure::protocol_violation(
                      "connector status degraded is invalid in the current lifecycle")},
      FailureCase{"StoppedBeforeStop", then(ready_prefix(), {status("stopped")}),
                  ConnectorFailure::protocol_violation(
                      "connector status stopped is invalid in the current lifecycle")},
      FailureCase{"UnknownStatus", then(ready_prefix(), {status("Ready")}),
                  ConnectorFailure::protocol_violation(
                      "connector status Ready is invalid in the current lifecycle")},
      FailureCase{
          "FailedWithKnownCode",
          {step("hello"), step("status", {{"status", "failed"}, {"detail", "source_io_denied"}})},
          ConnectorFailure::process_failure(
              "connector reported bounded failure code source_io_denied")},
      FailureCase{"FailedWithCodeInOtherCase",
                  then(ready_prefix(),
                       {step("status", {{"status", "failed"}, {"detail", "SOURCE_IO_DENIED"}})}),
                  ConnectorFailure::process_failure(
                      "connector reported bounded failure code connector_failed")},
      FailureCase{"FailedWithoutDetail", then(ready_prefix(), {status("failed")}),
                  ConnectorFailure::process_failure(
                      "connector reported bounded failure code connector_failed")},
      FailureCase{"HealthBeforeReady",
                  {step("hello"), step("health")},
                  ConnectorFailure::protocol_violation(
                      "connector published health outside its ready lifecycle")},
      FailureCase{
          "SourcesBeforeReady",
          {step("hello"), status("starting"), step("sources")},
          ConnectorFailure::protocol_violation("connector published undeclared or late sources")},
      FailureCase{
          "UndeclaredSourceType",
          then(ready_prefix(), {step("sources", {{"count", 1}, {"sourceType", "other"}})}),
          ConnectorFailure::protocol_violation("connector published undeclared or late sources")},
      FailureCase{
          "SourcesPastTheLimit",
          then(ready_prefix(),
               {step("sources", {{"count", 129}, {"sourceType", "weather.station"}})}),
          ConnectorFailure::protocol_violation("connector published undeclared or late sources")},
      FailureCase{"ObservationBeforeReady",
                  {step("hello"), observation_step("e1", false)},
                  ConnectorFailure::protocol_violation(
                      "connector published an undeclared or late observation")},
      FailureCase{"UndeclaredProtocol",
                  then(ready_prefix(),
                       {step("observation",
                             {{"protocol",
                               {{"type", "weather.reading"},
                                {"contractVersion", 2},
                                {"payloadSchemaDigest", "sha256:" + std::string(64, 'a')}}}})}),
                  ConnectorFailure::protocol_violation(
                      "connector published an undeclared or late observation")},
      FailureCase{"UnsolicitedPong", then(ready_prefix(), {step("pong")}),
                  ConnectorFailure::protocol_violation("connector sent an unsolicited pong")},
      FailureCase{"ExitWhileReady", then(ready_prefix(), {step("exit", {{"code", 0}})}),
                  ConnectorFailure::process_failure("connector closed stdout")},
      FailureCase{"TenMebibyteLine",
                  then(ready_prefix(), {step("flood", {{"bytes", 10 << 20}, {"newline", true}})}),
                  ConnectorFailure::protocol_violation("connector frame exceeds 64 KiB limit")},
      FailureCase{"FloodsStdoutForever", then(ready_prefix(), {step("flood", {{"bytes", -1}})}),
                  ConnectorFailure::protocol_violation("connector frame exceeds 64 KiB limit")},
      FailureCase{"ClosesStdinEarly",
                  then(ready_prefix(), {step("closeStdin"), observation_step("e1", false),
                                        step("sleep", {{"ms", 10000}})}),
                  ConnectorFailure::process_failure("Broken pipe (os error 32)")},
      FailureCase{
          "NeverReadsReceipts",
          then(ready_prefix(), {step("observations", {{"count", 2000}, {"receipts", "never"}}),
                                step("sleep", {{"ms", 10000}})}),
          ConnectorFailure::lifecycle_timeout("protocol message"), with_health(300), std::nullopt}};
}

// Most scripts first read until host.ping arrives, so the wrong answer comes while a ping is
// outstanding. The health timeout is cut to 200 ms for all of them, well under the sleeps of 1000
// ms and 3000 ms.
inline std::vector<FailureCase> ping_failures() {
  // While a ping is outstanding, any wrong answer gives the same violation. A pong with a foreign
  // session id is thus reported as an unanswered ping, not as the changed session identity that
  // ChangedSession expects. In SecondPongForOnePing the first pong settles the ping, which leaves
  // the second one unsolicited.
  return {
      FailureCase{"ObservationInsteadOfPong",
                  then(ready_prefix(),
                       {step("read", {{"expect", "host.ping"}}), observation_step("e1", false)}),
                  ConnectorFailure::protocol_violation(
                      "connector did not answer the outstanding health ping"),
                  with_health(200)},
      FailureCase{"WrongNonce",
                  then(ready_prefix(), {step("read", {{"expect", "host.ping"}}),
                                        step("pong", {{"nonce", "ping_wrong"}})}),
                  ConnectorFailure::protocol_violation(
                      "connector did not answer the outstanding health ping"),
                  with_health(200)},
      FailureCase{"PongFromAnotherSession",
                  then(ready_prefix(), {step("read", {{"expect", "host.ping"}}),
                                        step("pong", {{"sessionId", "sidecar_session_other"}})}),
                  ConnectorFailure::protocol_violation(
                      "connector did not answer the outstanding health ping"),
                  with_health(200)},
      FailureCase{"SecondPongForOnePing",
                  then(ready_prefix(),
                       {step("read", {{"expect", "host.ping"}}), step("pong"), step("pong")}),
                  ConnectorFailure::protocol_violation("connector sent an unsolicited pong"),
                  with_health(200)},
      FailureCase{"LatePong",
                  then(ready_prefix(), {step("read", {{"expect", "host.ping"}}),
                                        step("sleep", {{"ms", 1000}}), step("pong")}),
                  ConnectorFailure::lifecycle_timeout("health pong"), with_health(200)},
      FailureCase{"NoPong", then(ready_prefix(), {step("sleep", {{"ms", 3000}})}),
                  ConnectorFailure::lifecycle_timeout("health pong"), with_health(200)}};
}

// Scripts reach the stop by sending as many observations as the default boundary of two, then
// break one rule of the shutdown. ObservationAfterStop does not wait for the receipt of e2, so e3
// follows at once as the late one.
inline std::vector<FailureCase> stop_failures() {
  // The numbers in the exit messages are raw wait statuses, not exit codes. Exit code 1 is stored
  // in the second byte, 1 << 8 = 256, while death by signal 9 is stored in the low bits and reads
  // as 9. Which timeout is expected depends on how far the shutdown got: with no stopped status it
  // is the protocol message, and after one it is the process exit. The readUntil steps keep the
  // stopped status from being sent before host.stop, when it would be a lifecycle violation.
  return {FailureCase{
              "ObservationAfterStop",
              then(ready_prefix(), {observation_step("e1"), observation_step("e2", false),
                                    observation_step("e3", false), step("sleep", {{"ms", 10000}})}),
              ConnectorFailure::protocol_violation(
                  "connector published an undeclared or late observation")},
          FailureCase{"SilentAfterStop",
                      then(ready_prefix(), {observation_step("e1"), observation_step("e2"),
                                            step("sleep", {{"ms", 3000}})}),
                      ConnectorFailure::lifecycle_timeout("protocol message"), with_grace(300)},
          FailureCase{"ReadyAfterStop",
                      then(ready_prefix(),
                           {observation_step("e1"), observation_step("e2"), status("ready")}),
                      ConnectorFailure::protocol_violation(
                          "connector status ready is invalid in the current lifecycle")},
          FailureCase{"ExitCodeOneAfterStopped",
                      join(then(ready_prefix(), {observation_step("e1"), observation_step("e2")}),
                           clean_stop(1)),
                      ConnectorFailure::process_failure("connector exited with 256")},
          FailureCase{"KilledBySignalAfterStopped",
                      then(ready_prefix(), {observation_step("e1"), observation_step("e2"),
                                            step("readUntil", {{"type", "host.stop"}}),
                                            status("stopped"), step("signal", {{"signal", 9}})}),
                      ConnectorFailure::process_failure("connector exited with 9")},
          FailureCase{"NoExitAfterStopped",
                      then(ready_prefix(), {observation_step("e1"), observation_step("e2"),
                                            step("readUntil", {{"type", "host.stop"}}),
                                            status("stopped"), step("sleep", {{"ms", 3000}})}),
                      ConnectorFailure::lifecycle_timeout("process exit"), with_grace(300)}};
}

// A connector that talks without end meets the run's cap on recorded evidence.
inline std::vector<FailureCase> evidence_failures() {
  // The script sends up to 200 health messages against a cap of 40, so the cap is met long before
  // the script runs out. Limits and boundary are repeated at their default values only because the
  // initialiser is positional and the cap comes last.
  return {
      FailureCase{"EvidenceCapReached",
                  then(ready_prefix(),
                       {step("repeat", {{"times", 200}, {"steps", json::array{step("health")}}})}),
                  ConnectorFailure::protocol_violation(
                      "connector sent more messages than one fixture run records"),
                  quick_limits(), 2, 40}};
}

}  // namespace vorhal::supervisor::testing
