/*
 * Names the state directory of a (mode, fixture) pair by a shortened SHA-256 and clears such a
 * directory on request. The same inputs give the same path each time.
 */
#include "run/state_directory.h"

#include <filesystem>
#include <system_error>

#include "common/state_layout.h"
#include "project/paths.h"
#include "support/digest.h"

namespace vorhal::run {

std::string state_key(std::string_view mode, std::string_view fixtureId) {
  std::string text;
  text.reserve(mode.size() + 1 + fixtureId.size());
  // The colon keeps neighbouring pairs apart: ("a", "bc") hashes a:bc, while ("ab", "c") hashes
  // ab:c.
  text.append(mode).append(":").append(fixtureId);
  return sha256_hex(text).substr(0, layout::kStateKeyDigits);
}

std::string installation_state_directory(const std::string& projectDir, const std::string& mode,
                                         const std::string& fixtureId) {
  return project::join_path(project::join_path(projectDir, layout::kStatePath),
                            state_key(mode, fixtureId));
}

void remove_state_directory(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself; plain status would follow it and hide that it is one.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return;
  if (std::filesystem::is_symlink(status)) {
    std::filesystem::remove(path, ec);
  } else {
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace vorhal::run
