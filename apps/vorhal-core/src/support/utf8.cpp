/*
 * Checks and writes UTF-8. is_valid_utf8 steps over ASCII itself and hands any other lead byte to
 * utf8_sequence_length, which measures one multi-byte sequence; append_utf8 goes the other way,
 * from a code point to bytes.
 */
#include "support/utf8.h"

namespace vorhal {

// Needs p < end. A failure returns 0 and points bad at the lead byte, at the offending
// continuation byte, or at end when the input stops short. ASCII bytes fail too, so the caller
// must handle them first.
std::size_t utf8_sequence_length(const char* p, const char* end, const char*& bad) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    bad = p;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (p + i >= end) {
      bad = end;
      return 0;
    }
    const auto b = static_cast<unsigned char>(p[i]);
    // Only the second byte has the narrowed range: E0 80 80 fails because 80 is below A0.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      bad = p + i;
      return 0;
    }
  }
  return len;
}

bool is_valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const char* bad = nullptr;
    const std::size_t len = utf8_sequence_length(p, end, bad);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace vorhal
