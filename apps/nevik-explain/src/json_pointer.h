// JSON pointers (RFC 6901) as the explainer builds them while it walks a value.
#pragma once

#include <string>
#include <string_view>

namespace vorhal::explain {

// Appends "/" and `token`, with "~" written "~0" and "/" written "~1".
inline void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer += '/';
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

}  // namespace vorhal::explain
