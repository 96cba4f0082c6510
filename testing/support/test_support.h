// Helpers for tests that drive real programs and files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorhal::testing {

struct ProgramResult {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `program` with `args` (argv[0] is the program path), an empty standard input and the
// given environment (none by default), and collects both output streams.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Path of a program built in this build tree, from the VORHAL_BINARY_DIR environment variable
// that CTest sets (or the compile-time default).
std::string built_program(std::string_view relative_path);

}  // namespace vorhal::testing
