// Reads a Nevik report file back into its record, strictly: the members the report writer
// writes, in any order, with their types; nothing else.
#pragma once

#include <string>
#include <string_view>

#include "run/nevik_report.h"
#include "support/expected.h"

namespace vorhal::run {

// The error is the reader's message with its line and column. `compatibility` is checked for
// being an object and otherwise not kept.
expected<NevikReport, std::string> read_nevik_report(std::string_view text);

}  // namespace vorhal::run
