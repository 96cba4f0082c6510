// The ways a supervised connector fails, and how each one is reported.
//
// A launch attempt, a connector session and a supervised run end with at most one
// ConnectorFailure. Its technical text is the failure's own wording; describe_failure turns it into
// the failure code and the user message that a Nevik report carries.
#pragma once

#include <string>
#include <string_view>

namespace vorhal::supervisor {

enum class FailureKind {
  kExecutableUnavailable,
  kDigestMismatch,
  kTargetMismatch,
  kUnsupportedGrant,
  kProcessFailure,
  kProtocolViolation,
  kLifecycleTimeout,
  kSinkRejection,
};

struct ConnectorFailure {
  FailureKind kind = FailureKind::kProcessFailure;
  // The reason, grant or phase; for a target mismatch the executable's own target.
  std::string detail;
  // Target mismatch only: the target the host expected.
  std::string expected_target;

  static ConnectorFailure executable_unavailable(std::string reason);
  static ConnectorFailure digest_mismatch();
  static ConnectorFailure target_mismatch(std::string actual, std::string expected);
  static ConnectorFailure unsupported_grant(std::string grant);
  static ConnectorFailure process_failure(std::string reason);
  static ConnectorFailure protocol_violation(std::string reason);
  static ConnectorFailure lifecycle_timeout(std::string phase);
  static ConnectorFailure sink_rejection(std::string reason);

  // The technical text, e.g. "connector timed out during identity handshake".
  std::string text() const;

  bool operator==(const ConnectorFailure&) const = default;
};

struct FailureDescription {
  std::string_view code;  // snake_case failure code for the report's errorCode
  std::string message;    // user message appended to the report's diagnostics
};

FailureDescription describe_failure(const ConnectorFailure& failure);

// The connector's own failure code when it is one of the bounded codes the host knows (compared
// exactly), "connector_failed" otherwise.
std::string_view normalize_failure_code(std::string_view code);

inline constexpr std::string_view kFallbackFailureCode = "connector_failed";

}  // namespace vorhal::supervisor
