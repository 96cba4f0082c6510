// Loading a connector project: read, parse, validate, build every artifact, or fail with one
// message. Nothing is partially loaded and nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "project/model.h"
#include "support/expected.h"

namespace vorhal::project {

// `project_dir` is the --project value, absent when it was not given. On a failure, `concerns`
// (when given) receives the project file the failing step was reading, relative to the project
// (the descriptor for its own rules), so a tool for people can point at it; the message itself
// stays as it is.
expected<LoadedProject, std::string> load_project(const std::optional<std::string>& project_dir,
                                                  std::string* concerns = nullptr);

// The descriptor steps that need no file system: parse the bytes as a ConnectorProject, then
// apply the descriptor rules.
expected<ConnectorProject, std::string> parse_and_validate_descriptor(std::string_view bytes);

// The project directory joined with orvane.connector.json.
std::string descriptor_path(std::string_view project_dir);

}  // namespace vorhal::project
