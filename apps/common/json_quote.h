// JSON string literals of arbitrary bytes, for the records the tracer writes and the explainer
// shows: control characters escaped as \u00XX, every byte that does not start a well-formed UTF-8
// sequence replaced by U+FFFD, everything else as it is.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.h"

namespace vorhal {

inline void append_json_quoted(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c >= 0x80) {
      const char* bad = nullptr;
      if (const std::size_t n = utf8_sequence_length(p, end, bad); n != 0) {
        out.append(p, n);
        p += n;
        continue;
      }
      out += kReplacementCharacter;
    } else {
      out += static_cast<char>(c);
    }
    ++p;
  }
  out += '"';
}

inline std::string json_quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  append_json_quoted(out, bytes);
  return out;
}

}  // namespace vorhal
