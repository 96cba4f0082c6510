/*
 * Checks the wording that operators and users get for a connector failure. Each failure is built
 * through its factory, rendered once as technical text and once through describe_failure() as a
 * stable code with a user message. A separate table feeds codes reported by a connector through
 * normalize_failure_code(), which lets a fixed set pass and folds the rest into one general code.
 * The strings are compared in full, so rewording any of them means changing the tables here too.
 */
#include "supervisor/connector_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorhal::supervisor {
namespace {

// One row of the table: `text` is what the failure itself renders, while `code` and `message` come
// from describe_failure().
struct CatalogueCase {
  ConnectorFailure failure;
  std::string text;
  std::string code;
  std::string message;
};

TEST(ConnectorFailureTest, EveryKindHasItsTextCodeAndMessage) {
  // Only the digest and target mismatches repeat their technical text as the user message. The
  // other rows drop the detail given to the factory, for example the path in "storage.read:/etc".
  const std::vector<CatalogueCase> cases = {
      {ConnectorFailure::executable_unavailable("No such file or directory (os error 2)"),
       "connector executable is unavailable: No such file or directory (os error 2)",
       "executable_unavailable", "Connector executable is unavailable."},
      {ConnectorFailure::digest_mismatch(), "connector executable does not match reviewed bytes",
       "digest_mismatch", "connector executable does not match reviewed bytes"},
      {ConnectorFailure::target_mismatch("x86_64-linux", "aarch64-macos"),
       "connector executable targets x86_64-linux, not aarch64-macos", "target_mismatch",
       "connector executable targets x86_64-linux, not aarch64-macos"},
      {ConnectorFailure::unsupported_grant("storage.read:/etc"),
       "connector resource grant is not supported by this Vorhal host: storage.read:/etc",
       "unsupported_grant",
       "Connector requested local authority outside Connector Nevik's supported exact grant "
       "profiles."},
      {ConnectorFailure::process_failure("connector exited with 256"),
       "connector process failed: connector exited with 256", "process_failed",
       "Connector process failed inside the Vorhal sandbox."},
      {ConnectorFailure::protocol_violation("connector sent an unsolicited pong"),
       "connector protocol failed: connector sent an unsolicited pong", "protocol_failed",
       "Connector violated the Vorhal protocol."},
      {ConnectorFailure::lifecycle_timeout("identity handshake"),
       "connector timed out during identity handshake", "timeout",
       "Connector exceeded a Vorhal lifecycle timeout."},
      {ConnectorFailure::sink_rejection(
           "Connector published a source outside the selected fixture"),
       "connector sink rejected data: Connector published a source outside the selected fixture",
       "observation_rejected",
       "Connector evidence was rejected by the selected Nevik or Ombrel Mode contract."},
  };
  for (const auto& c : cases) {
    // Names the row in the failure output, since all rows share the same expectation lines.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.failure.text(), c.text);
    const FailureDescription description = describe_failure(c.failure);
    EXPECT_EQ(description.code, c.code);
    EXPECT_EQ(description.message, c.message);
  }
}

TEST(ConnectorFailureTest, TimeoutPhaseStaysOutOfTheUserMessage) {
  // The phase is in the technical text of the same failure, so its absence here shows that
  // describe_failure() does not simply pass that text on.
  const auto description =
      describe_failure(ConnectorFailure::lifecycle_timeout("identity handshake"));
  EXPECT_EQ(description.message.find("identity handshake"), std::string::npos);
}

TEST(ConnectorFailureTest, NormalizesConnectorFailureCodes) {
  // The match is exact: a change of case, a leading space, a trailing line feed or a mere prefix
  // such as "source_io" all give "connector_failed", as does the empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"source_io_denied", "source_io_denied"},
      {"source_io_failed", "source_io_failed"},
      {"source_unavailable", "source_unavailable"},
      {"configuration_invalid", "configuration_invalid"},
      {"source_handshake_rejected", "source_handshake_rejected"},
      {"network_broker_unavailable", "network_broker_unavailable"},
      {"installation_storage_unavailable", "installation_storage_unavailable"},
      {"SOURCE_IO_DENIED", "connector_failed"},
      {"Source_io_denied", "connector_failed"},
      {" source_io_denied", "connector_failed"},
      {"source_io_denied\n", "connector_failed"},
      {"source_io", "connector_failed"},
      {"disk_on_fire", "connector_failed"},
      {"", "connector_failed"},
  };
  for (const auto& [input, expected] : cases) {
    // The quotes make leading spaces and line feeds in a failing input visible.
    EXPECT_EQ(normalize_failure_code(input), expected) << "input: \"" << input << '"';
  }
}

}  // namespace
}  // namespace vorhal::supervisor
