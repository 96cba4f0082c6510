// Where a fixture run keeps its connector's working directory: one state directory per (mode,
// fixture) below the project, named by a key that the tracer and the explainer find it by (the
// folder names themselves are in common/state_layout.h).
#pragma once

#include <string>
#include <string_view>

namespace vorhal::run {

// The first 20 hex digits of sha256(mode ":" fixtureId).
std::string state_key(std::string_view mode, std::string_view fixtureId);

// `<projectDir>/.orvane/nevik-state/<state key>`.
std::string installation_state_directory(const std::string& projectDir, const std::string& mode,
                                         const std::string& fixtureId);

// Empties a state directory before its run. A symbolic link there goes as a link: its target is
// never entered. Failures do not matter; a path that is not there is fine.
void remove_state_directory(const std::string& path);

}  // namespace vorhal::run
