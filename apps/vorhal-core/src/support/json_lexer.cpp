// The cursor's lexical layer: whitespace, strings with their escapes and UTF-8 checks, numbers,
// literals, nesting depth, and the diagnostics with their line and column.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/redact.h"
#include "support/utf8.h"

namespace vorhal::json {
namespace {

// Deepest nesting accepted: the outermost container is level 1.
constexpr std::size_t kMaxDepth = 127;

// Bytes a string may hold without any further look: printable ASCII except '"' and '\'.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// Skips plain string bytes from p and returns the first byte that is not plain (or end): sixteen
// at a time with SSE2, then eight at a time in a 64-bit word, then one by one. In the word test a
// byte is flagged when it is below 0x20, at or above 0x80, or a quote or backslash; the lowest
// flag of each test is exact (a borrow only ever flags bytes above a real hit), so the lowest
// flag overall is the first byte that is not plain.
[[gnu::always_inline]] inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed comparison: bytes 0x80 and above are negative, so one test covers both ends.
      const __m128i hits =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      if (mask != 0) return p + std::countr_zero(mask);
      p += 16;
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      const std::uint64_t flags = ((word - kOnes * 0x20) & ~word & kHigh)  // below 0x20
                                  | (word & kHigh)                         // 0x80 and above
                                  | zero_byte(word ^ (kOnes * '"')) |
                                  zero_byte(word ^ (kOnes * '\\'));
      if (flags != 0) return p + std::countr_zero(flags) / 8;
      p += 8;
    }
  }
  while (p < end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- diagnostics ----

bool Cursor::error_after(std::size_t consumed, std::string_view message) {
  if (!error_.empty()) return false;
  consumed = std::min(consumed, text_.size());
  const std::string_view seen = text_.substr(0, consumed);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  const std::size_t last_lf = seen.rfind('\n');
  const std::size_t column = last_lf == std::string_view::npos ? consumed : consumed - last_lf - 1;
  error_.reserve(message.size() + 32);
  error_.append(message);
  error_ += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return false;
}

bool Cursor::error_here(std::string_view message) {
  return error_after(pos_ + 1, message);
}

bool Cursor::error_eof(std::string_view message) {
  return error_after(text_.size(), message);
}

bool Cursor::fail(std::string_view message) {
  return error_after(pos_, message);
}

std::string_view excerpt_of(std::string_view text, bool& cut) {
  // Count lead bytes, as the redaction's cut does: the text is UTF-8 (strings are checked as
  // they are read, a number's literal is ASCII), and a character is never split.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kExcerptCharacters) {
      cut = true;
      return text.substr(0, i);
    }
    ++characters;
  }
  cut = false;
  return text;
}

namespace {

// After a cut excerpt: the mark, and the word the redaction looks for when the whole text holds
// one, so that a message is redacted exactly when it would have been with the whole text in it.
void append_cut(std::string& out, std::string_view text) {
  out.append(kExcerptMark);
  const std::string_view word = sensitive_word_in(text);
  if (!word.empty()) {
    out += " (it holds the word ";
    out.append(word);
    out += ')';
  }
}

}  // namespace

void append_excerpt(std::string& out, std::string_view text) {
  bool cut = false;
  const std::string_view head = excerpt_of(text, cut);
  out += '`';
  out.append(head);
  out += '`';
  if (cut) append_cut(out, text);
}

void append_quoted_excerpt(std::string& out, std::string_view text) {
  bool cut = false;
  const std::string_view head = excerpt_of(text, cut);
  append_quoted(out, head);
  if (cut) append_cut(out, text);
}

namespace {
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are none";
  std::string out = names.size() == 1 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}
}  // namespace

bool Cursor::fail_unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (!ok()) return false;
  std::string message = "unknown field ";
  append_excerpt(message, key);
  message += ", ";
  message += fields.empty() ? std::string("there are no fields") : one_of(fields);
  return error_after(key_end_, message);
}

bool Cursor::fail_duplicate_field(std::string_view key) {
  if (!ok()) return false;
  std::string message = "duplicate field ";
  append_excerpt(message, key);
  return error_after(key_end_, message);
}

bool Cursor::fail_missing_field(std::string_view key) {
  // The name is the record's own, never the text's.
  return error_after(pos_, "missing field `" + std::string(key) + "`");
}

bool Cursor::fail_unknown_variant(std::string_view tag,
                                  std::span<const std::string_view> variants) {
  if (!ok()) return false;
  std::string message = "unknown variant ";
  append_excerpt(message, tag);
  message += ", ";
  message += one_of(variants);
  return error_after(pos_, message);
}

// ---- tokens ----

void Cursor::skip_whitespace_slow() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

bool Cursor::enter(std::size_t bracket) {
  if (++depth_ > kMaxDepth) {
    --depth_;
    return error_after(bracket + 1, "recursion limit exceeded");
  }
  first_ = true;
  return true;
}

bool Cursor::scan_hex4(const char*& p, unsigned& code) {
  const char* end = text_.data() + text_.size();
  code = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    if (p >= end) {
      pos_ = text_.size();
      return error_eof("EOF while parsing a string");
    }
    const int h = hex_value(*p);
    if (h < 0) {
      pos_ = static_cast<std::size_t>(p - text_.data());
      return error_here("invalid escape");
    }
    code = code * 16 + static_cast<unsigned>(h);
  }
  return true;
}

bool Cursor::scan_string(std::string* out) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  const char* p = base + pos_ + 1;  // past the opening quote
  if (out) out->clear();
  for (;;) {
    const char* run = p;
    p = skip_plain(p, end);
    if (out) out->append(run, p);
    if (p == end) {
      pos_ = text_.size();
      return error_eof("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      pos_ = static_cast<std::size_t>(p + 1 - base);
      return true;
    }
    if (c < 0x20) {
      pos_ = static_cast<std::size_t>(p - base);
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      const char* bad = nullptr;
      const std::size_t len = utf8_sequence_length(p, end, bad);
      if (len == 0) {
        pos_ = static_cast<std::size_t>(bad - base);
        return bad == end ? error_eof("EOF while parsing a string") : error_here("invalid UTF-8");
      }
      if (out) out->append(p, len);
      p += len;
      continue;
    }
    // Backslash escape.
    ++p;
    if (p == end) {
      pos_ = text_.size();
      return error_eof("EOF while parsing a string");
    }
    char simple = 0;
    switch (*p) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        pos_ = static_cast<std::size_t>(p - base);
        return error_here("invalid escape");
    }
    if (simple) {
      if (out) out->push_back(simple);
      ++p;
      continue;
    }
    ++p;
    unsigned code = 0;
    if (!scan_hex4(p, code)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A leading surrogate must be followed at once by an escaped trailing one.
      unsigned low = 0;
      const char* q = p;
      if (end - q >= 2 && q[0] == '\\' && q[1] == 'u') {
        q += 2;
        if (!scan_hex4(q, low)) return false;
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        p = q;
      } else if (options_.replace_lone_surrogates) {
        code = 0xFFFD;
      } else {
        pos_ = static_cast<std::size_t>(p - 1 - base);
        return error_here("lone leading surrogate in hex escape");
      }
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      if (options_.replace_lone_surrogates) {
        code = 0xFFFD;
      } else {
        pos_ = static_cast<std::size_t>(p - 1 - base);
        return error_here("lone trailing surrogate in hex escape");
      }
    }
    if (out) append_utf8(*out, code);
  }
}

bool Cursor::scan_string_view(std::string_view& out, std::string& scratch) {
  const char* const base = text_.data();
  const char* const start = base + pos_ + 1;  // past the opening quote
  const char* const p = skip_plain(start, base + text_.size());
  if (p < base + text_.size() && *p == '"') {
    // No escape and nothing to check byte by byte: the text itself holds the value.
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    pos_ = static_cast<std::size_t>(p + 1 - base);
    return true;
  }
  if (!scan_string(&scratch)) return false;
  out = scratch;
  return true;
}

bool Cursor::read_key(std::string_view& key, std::string& scratch) {
  if (!scan_string_view(key, scratch)) return false;
  key_end_ = pos_;
  return true;
}

bool Cursor::scan_number(Number& number) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  const char* p = base + pos_;
  number = Number{};
  number.begin = pos_;
  auto fail_at = [&](const char* q) {
    pos_ = static_cast<std::size_t>(q - base);
    return q == end ? error_eof("EOF while parsing a value") : error_here("invalid number");
  };
  if (*p == '-') {
    number.negative = true;
    ++p;
  }
  if (p == end || !is_digit(*p)) return fail_at(p);
  if (*p == '0') {
    ++p;
    if (p < end && is_digit(*p)) return fail_at(p);
  } else {
    std::uint64_t m = 0;
    for (; p < end && is_digit(*p); ++p) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      if (m > (std::numeric_limits<std::uint64_t>::max() - d) / 10) number.overflow = true;
      m = m * 10 + d;
    }
    number.magnitude = m;
  }
  if (p < end && *p == '.') {
    number.integral = false;
    ++p;
    if (p == end || !is_digit(*p)) return fail_at(p);
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    number.integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return fail_at(p);
    while (p < end && is_digit(*p)) ++p;
  }
  if (!number.integral || number.overflow) number.magnitude = 0;
  pos_ = number.end = static_cast<std::size_t>(p - base);
  return true;
}

bool Cursor::number_to_double(const Number& number, double& out) {
  const char* first = text_.data() + number.begin;
  const char* last = text_.data() + number.end;
  const auto result = std::from_chars(first, last, out);
  if (result.ec == std::errc() && std::isfinite(out)) return true;
  if (result.ec == std::errc::result_out_of_range) {
    // The result rounds to zero or to infinity; the power of ten of the first non-zero digit
    // tells which. Tiny numbers read as a zero of their sign.
    const char* p = first + (number.negative ? 1 : 0);
    long long power = 0;
    bool found = false;
    long long int_digits = 0;
    for (; p < last && is_digit(*p); ++p, ++int_digits) {
      if (!found && *p != '0') {
        found = true;
        power = -int_digits;
      }
    }
    if (found) power += int_digits - 1;
    if (p < last && *p == '.') {
      ++p;
      for (long long i = 1; p < last && is_digit(*p); ++p, ++i) {
        if (!found && *p != '0') {
          found = true;
          power = -i;
        }
      }
    }
    long long exponent = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool negative_exponent = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p < last; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1LL << 40);
      if (negative_exponent) exponent = -exponent;
    }
    if (found && power + exponent < 0) {
      out = number.negative ? -0.0 : 0.0;
      return true;
    }
  }
  pos_ = number.end;
  return error_after(number.end, "number out of range");
}

bool Cursor::scan_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return error_eof("EOF while parsing a value");
    if (text_[pos_] != c) return error_here("expected ident");
    ++pos_;
  }
  return true;
}

}  // namespace vorhal::json
