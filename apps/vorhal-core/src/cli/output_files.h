// Writing records and generic JSON values to files, pretty-printed with no final line feed.
//
// Missing parent directories are created (mode 0777 less the umask) and the target is
// overwritten in one write; there is no temporary file, so a failed write can leave part of a
// file behind. Failures are one of three fixed texts; the operating-system error is not kept.
#pragma once

#include <string>
#include <string_view>

#include "support/expected.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace vorhal::cli {

inline constexpr std::string_view kOutputDirectoryFailure =
    "Could not create Connector Nevik output directory";
inline constexpr std::string_view kOutputEncodeFailure = "Could not encode Connector Nevik output";
inline constexpr std::string_view kOutputWriteFailure = "Could not write Connector Nevik output";

// Writes `text` (already pretty JSON) to `path` after creating its parent directories.
expected<void, std::string> write_output_text(const std::string& path, std::string_view text);

// A generic value: members sorted by key at every depth. Numbers that JSON cannot carry
// (infinities, NaN) fail with the encode text.
expected<void, std::string> write_json_file(const std::string& path, const json::Value& value);

// A record in its declared member order, through its write_record overload.
template <class Record>
expected<void, std::string> write_record_file(const std::string& path, const Record& record) {
  json::Writer writer(json::Style::kPretty, 4096);
  write_record(writer, record);
  return write_output_text(path, std::move(writer).text());
}

}  // namespace vorhal::cli
