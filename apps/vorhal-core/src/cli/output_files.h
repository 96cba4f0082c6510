// Writing records and generic JSON values to files, pretty-printed with no final line feed.
//
// Missing parent directories are created (mode 0777 less the umask) and the target is
// overwritten in one write; there is no temporary file, so a failed write can leave part of a
// file behind. Failures are one of three fixed texts; the operating-system error is not kept.
#pragma once

#include <functional>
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

// A generic value: members sorted by key at every depth. Numbers that JSON cannot carry
// (infinities, NaN) fail with the encode text.
expected<void, std::string> write_json_file(const std::string& path, const json::Value& value);

// Creates the parent directories, then writes what `write` produces in pretty form to `path`.
expected<void, std::string> write_output_with(const std::string& path,
                                              const std::function<void(json::Writer&)>& write);

// A record in its declared member order, through its write_record overload.
template <class Record>
expected<void, std::string> write_record_file(const std::string& path, const Record& record) {
  return write_output_with(path, [&](json::Writer& writer) { write_record(writer, record); });
}

// A record with the members of every object in byte order of their names, as write_json_file
// writes a generic value.
template <class Record>
expected<void, std::string> write_sorted_record_file(const std::string& path,
                                                     const Record& record) {
  return write_output_with(path, [&](json::Writer& writer) {
    writer.set_sorted_members(true);
    write_record(writer, record);
  });
}

}  // namespace vorhal::cli
