// Pieces of the URL parser shared between its translation units: code point handling,
// percent-encoding and the host parser. Not for use outside support/url*.cpp and their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/url.h"
#include "support/utf8.h"

namespace vorhal::url::detail {

// Decodes UTF-8 the way the Encoding Standard does: every maximal ill-formed subsequence becomes
// one U+FFFD. No byte order mark is stripped.
std::u32string decode_utf8(std::string_view bytes);

enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
};

// UTF-8 percent-encodes one code point with `set` and appends the result.
void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set);

inline bool is_ascii_alpha(char32_t c) {
  return (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
}
inline bool is_ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || ((c | 0x20) >= U'a' && (c | 0x20) <= U'f');
}
inline bool is_ascii_alphanumeric(char32_t c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
inline char32_t ascii_lower(char32_t c) {
  return c >= U'A' && c <= U'Z' ? c + 0x20 : c;
}

// The host parser. `is_opaque` is set for hosts of non-special URLs.
std::optional<Host> parse_host(std::u32string_view input, bool is_opaque);

}  // namespace vorhal::url::detail
