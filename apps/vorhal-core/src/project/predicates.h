// The three text predicates the descriptor rules are built from.
#pragma once

#include <string_view>

namespace vorhal::project {

// Empty, or only Unicode White_Space characters. Text that is not valid UTF-8 is never blank.
bool is_blank(std::string_view text);

// Contains "." or "/" (the first of them not at the start), at most 128 bytes, and only ASCII
// letters, digits and ". _ / -". Examples: "acme.weather", "acme/weather-sensor_2", "a.".
bool is_namespaced_identifier(std::string_view text);

// A relative path that neither starts with "/" nor has a ".." component. Purely lexical: a
// symbolic link inside the project may still point elsewhere, and is followed when read.
bool stays_inside_project(std::string_view path);

}  // namespace vorhal::project
