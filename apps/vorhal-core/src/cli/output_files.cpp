#include "cli/output_files.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <system_error>

#include "support/file_io.h"

namespace vorhal::cli {
namespace {

// The directory part of `path`, or nothing for a path without one ("report.json", "/").
// Trailing separators do not count as a last component, so "out/" has no parent and "a/b/" has
// "a".
std::optional<std::string_view> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string_view("/");
  return parent;
}

bool create_parent_directories(const std::string& path) {
  const auto parent = parent_of(path);
  if (!parent) return true;
  std::error_code error;
  const std::filesystem::path directory(*parent);
  // New directories get 0777 less the umask (mkdir's own rule).
  std::filesystem::create_directories(directory, error);
  if (error) return false;
  return std::filesystem::is_directory(directory, error);
}

bool all_numbers_finite(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(value.get_double());
    case boost::json::kind::array:
      for (const auto& element : value.get_array()) {
        if (!all_numbers_finite(element)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!all_numbers_finite(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

expected<void, std::string> write_output_with(const std::string& path,
                                              const std::function<void(json::Writer&)>& write) {
  if (!create_parent_directories(path)) return unexpected(std::string(kOutputDirectoryFailure));
  // The text goes to the file as it is produced, in large pieces: a long run's report is never
  // held whole beside the records it is written from.
  const auto written = write_file_with(path, [&](const FileAppender& append) {
    bool appended = true;
    json::Writer writer(json::Style::kPretty, 1 << 16);
    writer.set_sink([&](std::string_view chunk) { appended = appended && append(chunk); });
    write(writer);
    return appended && append(writer.text());
  });
  if (!written) return unexpected(std::string(kOutputWriteFailure));
  return {};
}

expected<void, std::string> write_json_file(const std::string& path, const json::Value& value) {
  if (!create_parent_directories(path)) return unexpected(std::string(kOutputDirectoryFailure));
  if (!all_numbers_finite(value)) return unexpected(std::string(kOutputEncodeFailure));
  if (!write_file(path, json::to_pretty(value))) {
    return unexpected(std::string(kOutputWriteFailure));
  }
  return {};
}

}  // namespace vorhal::cli
