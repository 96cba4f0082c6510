// Whole-file reads.
#pragma once

#include <string>

#include "support/expected.h"

namespace vorhal {

// The file's bytes, or the errno of the first failing call (a directory gives EISDIR). No size
// limit: callers read small project files and executables they are about to digest.
expected<std::string, int> read_file(const std::string& path);

}  // namespace vorhal
