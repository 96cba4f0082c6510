// Turning a record into the generic value that the program prints (members sorted at every depth).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/expected.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace vorhal::cli {

// Writes the record compactly through `write` and reads it back as a generic value; a record
// that does not read back fails with `failure_text`.
expected<json::Value, std::string> record_value(const std::function<void(json::Writer&)>& write,
                                                std::string_view failure_text);

}  // namespace vorhal::cli
