// UTF-8 and percent-encoding for the URL parser.
#include <cstdint>

#include "support/url_detail.h"

namespace vorhal::url::detail {

// Converts between bytes and code points at the two ends of the parser: decoding on the way in,
// percent-encoding on the way out. The decoder keeps a partial character and the range allowed for
// its next byte, and never fails, since ill-formed input becomes U+FFFD. For E2 82 AC it collects
// 0x2, 0x82 and then 0x20AC. The encoder writes a code point as UTF-8 and escapes the bytes its
// set names.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  // The index moves inside the body because a byte that breaks a sequence is read twice: E2 82 41
  // gives U+FFFD and then "A".
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (byte <= 0x7F) {
        out.push_back(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // The narrowed ranges for the second byte reject overlong forms after E0 and F0,
        // surrogates after ED, and values above U+10FFFF after F4.
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        code_point = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = byte & 0x07;
      } else {
        out.push_back(0xFFFD);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The ill-formed prefix becomes one replacement character; this byte starts afresh.
      needed = seen = 0;
      code_point = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(0xFFFD);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++seen == needed) {
      out.push_back(code_point);
      needed = seen = 0;
      code_point = 0;
    }
  }
  // Input that stops inside a character yields one U+FFFD for the whole unfinished prefix.
  if (needed != 0) out.push_back(0xFFFD);
  return out;
}

namespace {

// Each set includes the ones it is built on, as the standard defines them.
bool in_set(unsigned char byte, EncodeSet set) {
  // Non-ASCII bytes are in all sets, so U+00E9 becomes "%C3%A9". "%" itself is in none, which
  // leaves escapes already present in the input unchanged.
  if (byte < 0x20 || byte > 0x7E) return true;
  const char c = static_cast<char>(byte);
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      // The range from "[" to "^" also covers the backslash and "]".
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

}  // namespace

void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char bytes[4];
  std::string utf8;
  std::size_t count = 0;
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    count = 1;
  } else {
    append_utf8(utf8, code_point);
    count = utf8.size();
    for (std::size_t i = 0; i < count; ++i) bytes[i] = utf8[i];
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (in_set(byte, set)) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
}

}  // namespace vorhal::url::detail
