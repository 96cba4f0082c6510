/*
 * Pure text operations on slash-separated paths: one function glues a name onto a directory, the
 * other strips the last component.
 */
#include "project/paths.h"

namespace vorhal::project {

std::string join_path(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (!joined.empty() && !joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

std::optional<std::string> parent_directory(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so "///" has shrunk to "/" and is refused as well.
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

}  // namespace vorhal::project
