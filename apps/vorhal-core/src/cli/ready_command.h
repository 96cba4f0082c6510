// The `ready` command: every fixture run twice and compared, then the release directory with the
// connector artifact, the canonical schemas and the submission record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "cli/nevik_report.h"
#include "project/model.h"
#include "support/expected.h"
#include "support/json_reader.h"

namespace vorhal::cli {

// Fixture ids and the binary name become file names directly inside the release directory; a
// name that could lead elsewhere (a "/" or NUL, ".", "..", or empty) is refused before anything
// runs or is written.
expected<void, std::string> check_release_file_names(const project::ConnectorProject& project);

// The drift labels of two reports ("sources,receipts,payload", or "none").
std::string describe_drift(const RunEvidenceRecord& first, const RunEvidenceRecord& replay);
bool evidence_equal(const RunEvidenceRecord& first, const RunEvidenceRecord& replay);

// UTC time in RFC 3339 with the fewest of 0, 3, 6 or 9 fraction digits that keep the exact
// nanoseconds, and "+00:00".
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);

boost::asio::awaitable<expected<json::Value, std::string>> ready_command(
    const CommandLineArguments& arguments, const project::LoadedProject& project);

}  // namespace vorhal::cli
