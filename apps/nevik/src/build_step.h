// The project's build command (nevik.json "build"), run before its fixtures so that a test never
// runs a stale connector.
#pragma once

#include <string>

#include "support/expected.h"

namespace vorhal::nevik {

struct BuildResult {
  bool succeeded = false;
  std::string status;  // "exit status 2", "signal 9 (SIGKILL)"
  std::string output;  // the last part of what it wrote (standard output and error together)
};

// Runs `/bin/sh -c command` in `project_dir` with this process's environment, standard input
// from the null device. Only the last `kOutputKept` bytes of its output are kept. The failure is
// one of starting it at all.
inline constexpr std::size_t kOutputKept = 16 * 1024;
expected<BuildResult, std::string> run_build(const std::string& command,
                                             const std::string& project_dir);

}  // namespace vorhal::nevik
