// Lexical path handling for the project directory and the files its descriptor names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorhal::project {

// Ordinary joining: a "/" goes between the two texts unless `directory` is empty or already ends
// in one. `name` is expected to be relative (callers check stays_inside_project first).
std::string join_path(std::string_view directory, std::string_view name);

// The directory holding the last component of `path`, lexically: "proj/orvane.connector.json"
// gives "proj", a bare file name gives "" (the working directory), "/x" gives "/". A path with no
// last component ("" or "/") has no parent.
std::optional<std::string> parent_directory(std::string_view path);

}  // namespace vorhal::project
