/*
 * Answers yes or no about a text without allocating or keeping state. The blank test decodes UTF-8
 * by hand and stops at the first code point that is malformed or not white space. The identifier
 * and path tests compare raw bytes, which is enough because the characters they look for are
 * ASCII.
 */
#include "project/predicates.h"

#include <cstddef>
#include <cstdint>

namespace vorhal::project {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at text[pos] and advances pos. Returns false on malformed
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  // Smallest value that needs this length. The bytes C0 A0 would decode to 0x20, a space, but fall
  // below 0x80 and are refused.
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // The caller keeps pos below text.size(), so the subtraction cannot wrap; this check keeps the
  // reads below in bounds.
  if (text.size() - pos < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return false;
    // C2 A0 starts as 0x02 and becomes 0x02 << 6 | 0x20 = 0xA0, the no-break space.
    c = (c << 6) | (b & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  out = c;
  pos += length;
  return true;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '/' || c == '-';
}

}  // namespace

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!next_code_point(text, pos, c) || !is_white_space(c)) return false;
  }
  return true;
}

bool is_namespaced_identifier(std::string_view text) {
  // Only the first separator's position matters: "a..b" passes, ".a" does not.
  const std::size_t separator = text.find_first_of("./");
  if (separator == std::string_view::npos || separator == 0) return false;
  if (text.size() > 128) return false;
  for (char c : text) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

bool stays_inside_project(std::string_view path) {
  if (path.starts_with('/')) return false;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    // With no slash left this takes the whole remainder, so a final ".." is still caught.
    const std::string_view component = path.substr(0, slash);
    if (component == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace vorhal::project
