// The subcommands of `nevik`, each given its parsed options; each returns the exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorhal::nevik {

inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;  // a fixture (or the release) failed
inline constexpr int kExitInput = 2;   // no project, no executable, a bad option, a failed build

// The programs a run needs, found beside this one (or where the build put them).
struct Programs {
  std::string trace;  // connector-trace, the launcher every run goes through
};
Programs locate_programs();

struct CheckOptions {
  std::optional<std::string> project;
};

struct RunOptions {
  std::optional<std::string> project;
  std::optional<std::string> executable;
  bool lenient = false;
  bool json = false;
  bool noBuild = false;
  std::optional<std::string> junit;
  std::optional<std::string> html;  // a folder for one page per fixture run
  std::optional<double> timeout;    // seconds per fixture run; 0: none (default 600)
};

struct TestOptions : RunOptions {
  std::vector<std::string> fixtures;  // ids and glob patterns
  std::optional<int> jobs;            // fixtures at once (default: processors, capped by fixtures)
  bool failFast = false;              // stop at the first failing fixture
  bool lastFailed = false;            // only what failed or did not finish last time
  std::optional<std::string> shard;   // "K/N"
  bool watch = false;                 // rerun on every change of the project's files
};

struct ReleaseOptions : RunOptions {
  std::string output;
};

struct ExplainOptions {
  std::optional<std::string> report;
  std::optional<std::string> project;
  bool json = false;
};

struct NewOptions {
  std::string directory;
  std::string language = "c";  // "c", "cpp" or "rust"
  bool network = false;
};

int check_command(const CheckOptions& options);
int test_command(const TestOptions& options);
int release_command(const ReleaseOptions& options);
int explain_command(const ExplainOptions& options);
int new_command(const NewOptions& options);

}  // namespace vorhal::nevik
