// Whole-file reads.
#pragma once

#include <string>
#include <string_view>

#include "support/expected.h"

namespace vorhal {

// The file's bytes, or the errno of the first failing call (a directory gives EISDIR). No size
// limit: callers read small project files and executables they are about to digest.
expected<std::string, int> read_file(const std::string& path);

// Creates or truncates `path` (mode 0666 less the umask) and writes `bytes` in one pass; no
// temporary file, so a failure can leave part of the file. The errno of the failing call.
expected<void, int> write_file(const std::string& path, std::string_view bytes);

}  // namespace vorhal
