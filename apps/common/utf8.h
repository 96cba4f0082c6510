// The one UTF-8 check of every program (RFC 3629: overlong forms, encoded surrogates and code
// points above U+10FFFF are ill-formed), and what is built on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorhal {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence starting at the lead byte p[0] (>= 0x80), or 0 with
// `bad` set to the first offending byte (`end` when the sequence is cut short).
inline std::size_t utf8_sequence_length(const char* p, const char* end, const char*& bad) {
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
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      bad = p + i;
      return 0;
    }
  }
  return len;
}

// Well-formed UTF-8 throughout.
inline bool is_valid_utf8(std::string_view bytes) {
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

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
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

// Lossy decoding for bytes that go into texts (paths in the launcher's messages): every
// ill-formed sequence becomes U+FFFD, one replacement per maximal ill-formed subpart (the Unicode
// recommendation).
inline std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      out.push_back(*p++);
      continue;
    }
    const char* bad = nullptr;
    if (const std::size_t len = utf8_sequence_length(p, end, bad); len != 0) {
      out.append(p, len);
      p += len;
      continue;
    }
    out += kReplacementCharacter;
    p = bad == p ? p + 1 : bad;
  }
  return out;
}

}  // namespace vorhal
