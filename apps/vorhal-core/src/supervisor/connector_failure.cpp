/*
 * Turns the ways a connector can fail into one value type and then into words. The factories fill
 * a ConnectorFailure with a kind and the strings that kind needs, text() builds the technical
 * wording from them, and describe_failure picks the report's code and user message by kind,
 * calling text() for two of them. normalize_failure_code works apart from these: it filters a code
 * given as a string down to a fixed list.
 */
#include "supervisor/connector_failure.h"

#include <array>
#include <utility>

namespace vorhal::supervisor {

ConnectorFailure ConnectorFailure::executable_unavailable(std::string reason) {
  return {FailureKind::kExecutableUnavailable, std::move(reason), {}};
}
ConnectorFailure ConnectorFailure::digest_mismatch() {
  return {FailureKind::kDigestMismatch, {}, {}};
}
ConnectorFailure ConnectorFailure::target_mismatch(std::string actual, std::string expected) {
  // The order matters, since the first string lands in detail and the second in expected_target:
  // target_mismatch("A", "B") later reads "connector executable targets A, not B".
  return {FailureKind::kTargetMismatch, std::move(actual), std::move(expected)};
}
ConnectorFailure ConnectorFailure::unsupported_grant(std::string grant) {
  return {FailureKind::kUnsupportedGrant, std::move(grant), {}};
}
ConnectorFailure ConnectorFailure::process_failure(std::string reason) {
  return {FailureKind::kProcessFailure, std::move(reason), {}};
}
ConnectorFailure ConnectorFailure::protocol_violation(std::string reason) {
  return {FailureKind::kProtocolViolation, std::move(reason), {}};
}
ConnectorFailure ConnectorFailure::lifecycle_timeout(std::string phase) {
  return {FailureKind::kLifecycleTimeout, std::move(phase), {}};
}
ConnectorFailure ConnectorFailure::sink_rejection(std::string reason) {
  return {FailureKind::kSinkRejection, std::move(reason), {}};
}

std::string ConnectorFailure::text() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added.
  switch (kind) {
    case FailureKind::kExecutableUnavailable:
      return "connector executable is unavailable: " + detail;
    case FailureKind::kDigestMismatch:
      return "connector executable does not match reviewed bytes";
    case FailureKind::kTargetMismatch:
      return "connector executable targets " + detail + ", not " + expected_target;
    case FailureKind::kUnsupportedGrant:
      return "connector resource grant is not supported by this Vorhal host: " + detail;
    case FailureKind::kProcessFailure:
      return "connector process failed: " + detail;
    case FailureKind::kProtocolViolation:
      return "connector protocol failed: " + detail;
    case FailureKind::kLifecycleTimeout:
      return "connector timed out during " + detail;
    case FailureKind::kSinkRejection:
      return "connector sink rejected data: " + detail;
  }
  // Reached only when kind holds a value that is none of the enumerators; the function still has
  // to return a string then.
  return "connector failed";
}

FailureDescription describe_failure(const ConnectorFailure& failure) {
  // Only the two executable mismatches show their technical text; every other detail may carry
  // connector-controlled or host-internal text and stays out of the report.
  switch (failure.kind) {
    case FailureKind::kExecutableUnavailable:
      return {"executable_unavailable", "Connector executable is unavailable."};
    case FailureKind::kDigestMismatch:
      // The wording for this kind is a fixed sentence, as digest_mismatch() leaves detail empty.
      return {"digest_mismatch", failure.text()};
    case FailureKind::kTargetMismatch:
      return {"target_mismatch", failure.text()};
    case FailureKind::kUnsupportedGrant:
      return {"unsupported_grant",
              "Connector requested local authority outside Connector Nevik's supported exact "
              "grant profiles."};
    case FailureKind::kProcessFailure:
      return {"process_failed", "Connector process failed inside the Vorhal sandbox."};
    case FailureKind::kProtocolViolation:
      return {"protocol_failed", "Connector violated the Vorhal protocol."};
    case FailureKind::kLifecycleTimeout:
      return {"timeout", "Connector exceeded a Vorhal lifecycle timeout."};
    case FailureKind::kSinkRejection:
      return {"observation_rejected",
              "Connector evidence was rejected by the selected Nevik or Ombrel Mode contract."};
  }
  // A value outside the enumerators is reported just as kProcessFailure is, so the report still
  // gets a code and a message.
  return {"process_failed", "Connector process failed inside the Vorhal sandbox."};
}

std::string_view normalize_failure_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kBoundedCodes = {
      "source_io_denied",
      "source_io_failed",
      "source_unavailable",
      "configuration_invalid",
      "source_handshake_rejected",
      "network_broker_unavailable",
      "installation_storage_unavailable",
  };
  for (std::string_view known : kBoundedCodes) {
    // Returns the table's entry and not the argument, though both hold the same characters: the
    // table is static, so the result stays valid after the caller's buffer for code is gone.
    if (code == known) return known;
  }
  return kFallbackFailureCode;
}

}  // namespace vorhal::supervisor
