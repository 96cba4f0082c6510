/*
 * Finds the project folder, reads its optional settings and works out the executable's path, in
 * that order, since the later two need the folder that find_project returns. Failures to find or
 * read come back as sentences. Nothing here checks that the executable exists or runs the build
 * command.
 */
#include "project_settings.h"

#include <filesystem>
#include <system_error>

#include "project/model.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "support/os_error.h"

namespace vorhal::nevik {
namespace {

namespace fs = std::filesystem;

// With the error code overload, a folder that cannot be examined counts as one without a
// descriptor and does not throw.
bool holds_descriptor(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / project::kDescriptorFileName, ec);
}

}  // namespace

expected<std::string, std::string> find_project(const std::optional<std::string>& named) {
  std::error_code ec;
  // A named folder is tested alone; its parents are not searched.
  if (named) {
    const fs::path dir = fs::absolute(*named, ec);
    if (ec || !holds_descriptor(dir)) {
      return unexpected("no " + std::string(project::kDescriptorFileName) + " in " + *named);
    }
    return dir.lexically_normal().string();
  }
  const fs::path start = fs::current_path(ec);
  if (ec) return unexpected("cannot read the working directory: " + ec.message());
  // From /a/b this tries /a/b, /a and /, so the nearest project wins. The root is its own parent,
  // which ends the walk after the root too has been tested.
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (holds_descriptor(dir)) return dir.string();
    if (dir == dir.parent_path()) break;
  }
  return unexpected("no connector project here: no " + std::string(project::kDescriptorFileName) +
                    " in " + start.string() + " or a folder above it (give --project DIR)");
}

expected<ProjectSettings, std::string> read_settings(const std::string& project_dir) {
  const std::string path = (fs::path(project_dir) / kSettingsFileName).string();
  auto bytes = read_file(path);
  if (!bytes) {
    // Only a missing file means empty settings; one that exists but cannot be read is an error, so
    // its settings are not silently ignored.
    if (bytes.error() == ENOENT) return ProjectSettings{};
    return unexpected("cannot read " + path + ": " + os_error_text(bytes.error()));
  }
  auto value = json::parse(*bytes);
  if (!value) return unexpected(path + " is not valid JSON");
  if (!value->is_object()) return unexpected(path + " must hold a JSON object");
  ProjectSettings settings;
  for (const auto& [key, member] : value->as_object()) {
    // Points at the setting the key names, so that one type check and one assignment below serve
    // both members.
    std::optional<std::string>* field = nullptr;
    if (key == "executable") {
      field = &settings.executable;
    } else if (key == "build") {
      field = &settings.build;
    } else {
      return unexpected(path + ": unknown member \"" + std::string(key) +
                        "\" (known: \"executable\", \"build\")");
    }
    if (!member.is_string() || member.as_string().empty()) {
      return unexpected(path + ": \"" + std::string(key) + "\" must be a non-empty string");
    }
    *field = std::string(member.as_string());
  }
  return settings;
}

std::optional<std::string> resolve_executable(const std::optional<std::string>& given,
                                              const ProjectSettings& settings,
                                              const std::string& project_dir) {
  std::error_code ec;
  // The given path wins over the settings and is taken from the working directory, as a path typed
  // in a shell would be.
  if (given) return fs::absolute(*given, ec).lexically_normal().string();
  if (settings.executable) {
    // With project /p, "build/../bin/c" gives /p/bin/c; a setting that is itself absolute replaces
    // the project folder when joined.
    return (fs::path(project_dir) / *settings.executable).lexically_normal().string();
  }
  return std::nullopt;
}

}  // namespace vorhal::nevik
