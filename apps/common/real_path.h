// The canonical absolute path of an existing file, with symbolic links, "." and ".." resolved.
// realpath rather than std::filesystem::canonical, so that a failure reads as the system's own
// error ("No such file or directory (os error 2)").
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "common/expected.h"
#include "common/os_error.h"

namespace vorhal {

inline expected<std::string, std::string> canonical_path(const char* path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  if (!resolved) return unexpected(last_os_error_text());
  return std::string(resolved.get());
}

}  // namespace vorhal
