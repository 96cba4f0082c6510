// Whole-file reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/expected.h"

namespace vorhal {

// The file's bytes, or the errno of the first failing call (a directory gives EISDIR). No size
// limit: callers read small project files and executables they are about to digest.
expected<std::string, int> read_file(const std::string& path);

// The file's bytes handed to `consume` in pieces as they are read, for files too large to hold
// (a long run's report that is only digested).
expected<void, int> read_file_with(const std::string& path,
                                   const std::function<void(std::string_view)>& consume);

// Creates or truncates `path` (mode 0666 less the umask) and writes `bytes`; no temporary file,
// so a failure can leave part of the file. The errno of the failing call.
expected<void, int> write_file(const std::string& path, std::string_view bytes);

// The same for text produced piece by piece: `produce` gets an appender (false once a write
// failed) and returns false to report a failure of its own (errno 0 then, unless a write failed).
using FileAppender = std::function<bool(std::string_view)>;
expected<void, int> write_file_with(const std::string& path,
                                    const std::function<bool(const FileAppender&)>& produce);

}  // namespace vorhal
