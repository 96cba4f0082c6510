// Where `nevik` finds what it works on: the project (the folder holding orvane.connector.json,
// found by walking up from the working directory unless named) and its settings file, nevik.json,
// which may name the connector executable and a command that builds it.
#pragma once

#include <optional>
#include <string>

#include "support/expected.h"

namespace vorhal::nevik {

inline constexpr char kSettingsFileName[] = "nevik.json";

// nevik.json: {"executable": "build/connector", "build": "make"}; both members optional.
// The executable is relative to the project folder; the build command runs with /bin/sh -c in
// the project folder.
struct ProjectSettings {
  std::optional<std::string> executable;
  std::optional<std::string> build;
};

// The project folder: `named` when given (it must hold a descriptor), else the nearest folder
// from the working directory upwards that holds one. The failure is a sentence for the user.
expected<std::string, std::string> find_project(const std::optional<std::string>& named);

// No settings file gives empty settings; a file that is not JSON, not an object, or has a member
// that is unknown or not a non-empty string is refused with a sentence naming the file.
expected<ProjectSettings, std::string> read_settings(const std::string& project_dir);

// The connector executable: `given` (relative to the working directory) or the settings' one
// (relative to the project), as an absolute path. Nothing when neither names one.
std::optional<std::string> resolve_executable(const std::optional<std::string>& given,
                                              const ProjectSettings& settings,
                                              const std::string& project_dir);

}  // namespace vorhal::nevik
