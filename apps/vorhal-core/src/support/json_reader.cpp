// The pull cursor: containers, scalar reads and type errors.
#include "support/json_reader.h"

#include <limits>

#include "support/json_writer.h"

namespace vorhal::json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Cursor::Cursor(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

bool Cursor::invalid_type(std::string_view expected) {
  std::string what;
  const std::size_t start = pos_;
  switch (text_[pos_]) {
    case '"': {
      std::string_view s;
      std::string scratch;
      if (!scan_string_view(s, scratch)) return false;
      what = "string ";
      append_quoted_excerpt(what, s);
      break;
    }
    case 't':
      if (!scan_literal("true")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      if (!scan_literal("false")) return false;
      what = "boolean `false`";
      break;
    case 'n':
      if (!scan_literal("null")) return false;
      what = "null";
      break;
    case '[':
      // Containers are not read through: the position given is that of the opening bracket,
      // however long the content.
      return error_after(start + 1, "invalid type: sequence, expected " + std::string(expected));
    case '{':
      return error_after(start + 1, "invalid type: map, expected " + std::string(expected));
    default: {
      if (text_[pos_] != '-' && !is_digit(text_[pos_])) return error_here("expected value");
      Number number;
      if (!scan_number(number)) return false;
      const std::string_view literal = text_.substr(number.begin, number.end - number.begin);
      what = number.integral ? "integer " : "floating point ";
      append_excerpt(what, literal);
    }
  }
  return error_after(pos_, "invalid type: " + what + ", expected " + std::string(expected));
}

// ---- containers ----

bool Cursor::object_begin(std::string_view expected) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  if (text_[pos_] != '{') return invalid_type(expected);
  // `enter` runs while the cursor is still on the bracket, so that a nesting error points at it.
  // It also sets `first_`, which lets the first member come without a comma.
  if (!enter(pos_)) return false;
  ++pos_;
  return true;
}

// Moves to the next member and stops just after its colon, or sets `done` once the closing brace
// is consumed. The caller must read the whole value before the next call, which expects a comma or
// a brace. `key` may point into `scratch`, so reusing that buffer for the value can invalidate the
// key.
bool Cursor::object_next(std::string_view& key, std::string& scratch, bool& done) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing an object");
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    // The container just closed was itself an element of its parent, so the parent's next element
    // needs a comma. This is how one flag serves all nesting levels.
    first_ = false;
    done = true;
    return true;
  }
  if (!first_) {
    if (c != ',') return error_here("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (at_end()) return error_eof("EOF while parsing an object");
    c = text_[pos_];
    // Checked here because the loop would otherwise report a brace after a comma as a bad key.
    if (c == '}') return error_here("trailing comma");
  }
  if (c != '"') return error_here("key must be a string");
  if (!read_key(key, scratch)) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing an object");
  if (text_[pos_] != ':') return error_here("expected `:`");
  ++pos_;
  first_ = false;
  done = false;
  return true;
}

bool Cursor::array_begin(std::string_view expected) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  if (text_[pos_] != '[') return invalid_type(expected);
  if (!enter(pos_)) return false;
  ++pos_;
  return true;
}

// Stops in front of the next element without looking at what it is. For `[,1]` the first call
// succeeds with the cursor on the comma, and the read of the element then fails with "expected
// value".
bool Cursor::array_next(bool& done) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    first_ = false;
    done = true;
    return true;
  }
  if (!first_) {
    if (text_[pos_] != ',') return error_here("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (at_end()) return error_eof("EOF while parsing a list");
    if (text_[pos_] == ']') return error_here("trailing comma");
  }
  first_ = false;
  done = false;
  return true;
}

// ---- document and scalars ----

bool Cursor::begin_document() {
  // Consumes only leading whitespace, so that blank input is reported before a value is asked for.
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  return true;
}

// To be called after the top-level value has been read in full; only whitespace may be left.
bool Cursor::end_document() {
  if (!ok()) return false;
  skip_whitespace();
  if (!at_end()) return error_here("trailing characters");
  return true;
}

// Judges by the first byte alone and consumes nothing but whitespace. `nope` is therefore reported
// as null, and the error comes only when the value is read. An invalid kind records no error
// itself, and is also the answer once the cursor has failed.
Cursor::Kind Cursor::peek() {
  if (!ok()) return Kind::kInvalid;
  skip_whitespace();
  if (at_end()) return Kind::kEnd;
  switch (text_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return text_[pos_] == '-' || is_digit(text_[pos_]) ? Kind::kNumber : Kind::kInvalid;
  }
}

bool Cursor::string(std::string& out) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  if (text_[pos_] != '"') return invalid_type("a string");
  return scan_string(&out);
}

// Without escapes or non-ASCII bytes the view points into the text; otherwise it points into
// `scratch` and lasts only until that buffer is changed or destroyed.
bool Cursor::string_ref(std::string_view& out, std::string& scratch) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  if (text_[pos_] != '"') return invalid_type("a string");
  return scan_string_view(out, scratch);
}

bool Cursor::optional_string(std::optional<std::string>& out) {
  if (!ok()) return false;
  skip_whitespace();
  // No string starts with `n`, so one byte decides between null and a string. The end of the text
  // is left to `string`, which reports it.
  if (!at_end() && text_[pos_] == 'n') {
    if (!scan_literal("null")) return false;
    out.reset();
    return true;
  }
  // Read into a local first, so a failed read leaves `out` as it was.
  std::string s;
  if (!string(s)) return false;
  out = std::move(s);
  return true;
}

bool Cursor::boolean(bool& out) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  if (text_[pos_] == 't') {
    // Set before the rest of the word is checked: `trux` returns false but has already changed
    // `out`.
    out = true;
    return scan_literal("true");
  }
  if (text_[pos_] == 'f') {
    out = false;
    return scan_literal("false");
  }
  return invalid_type("a boolean");
}

// Expects the number to have been scanned already, so the position reported is that of its last
// character. Always returns false.
bool Cursor::number_error(std::string_view what, std::string_view literal,
                          std::string_view expected) {
  std::string message(what);
  append_excerpt(message, literal);
  message += ", expected ";
  message.append(expected);
  return error_after(pos_, message);
}

// `max` is inclusive. For a u32, 4294967295 is accepted and 4294967296 is refused as an invalid
// value.
bool Cursor::unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  const char c = text_[pos_];
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  Number number;
  if (!scan_number(number)) return false;
  const std::string_view literal = text_.substr(number.begin, number.end - number.begin);
  // This test must come before the range test: `scan_number` sets the magnitude to 0 for fractions
  // and exponents, so `1.5` would otherwise pass as zero. Whole values written as `1.0` or `1e3`
  // are refused too. Overflow also clears the magnitude, which is why its flag is tested
  // separately below.
  if (!number.integral) return number_error("invalid type: floating point ", literal, expected);
  // "-0" is the integer zero.
  if (number.overflow || number.magnitude > max || (number.negative && number.magnitude != 0)) {
    return number_error("invalid value: integer ", literal, expected);
  }
  out = number.magnitude;
  return true;
}

bool Cursor::u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!unsigned_integer(v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
  // The limit passed above makes this narrowing lossless, and `out` is written only on success.
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Cursor::u64(std::uint64_t& out) {
  return unsigned_integer(out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

bool Cursor::optional_u64(std::optional<std::uint64_t>& out) {
  if (!ok()) return false;
  skip_whitespace();
  if (!at_end() && text_[pos_] == 'n') {
    if (!scan_literal("null")) return false;
    out.reset();
    return true;
  }
  std::uint64_t v = 0;
  if (!u64(v)) return false;
  out = v;
  return true;
}

// `max` is the largest positive value; the negative limit is derived from it. For an i32,
// 2147483647 and -2147483648 pass, while 2147483648 does not.
bool Cursor::signed_integer(std::int64_t& out, std::uint64_t max, std::string_view expected) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  const char c = text_[pos_];
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  Number number;
  if (!scan_number(number)) return false;
  const std::string_view literal = text_.substr(number.begin, number.end - number.begin);
  if (!number.integral) return number_error("invalid type: floating point ", literal, expected);
  // Two's complement: one more below zero than above.
  const std::uint64_t limit = number.negative ? max + 1 : max;
  if (number.overflow || number.magnitude > limit) {
    return number_error("invalid value: integer ", literal, expected);
  }
  // Subtracting in unsigned arithmetic wraps instead of overflowing. For the lowest i64 the
  // magnitude is 2^63, which has no positive int64 to negate; 0 - 2^63 wraps to 2^63, and the cast
  // turns that into the minimum.
  out = number.negative ? static_cast<std::int64_t>(0 - number.magnitude)
                        : static_cast<std::int64_t>(number.magnitude);
  return true;
}

bool Cursor::i32(std::int32_t& out) {
  std::int64_t v = 0;
  if (!signed_integer(v, std::numeric_limits<std::int32_t>::max(), "i32")) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

bool Cursor::i64(std::int64_t& out) {
  return signed_integer(out, std::numeric_limits<std::int64_t>::max(), "i64");
}

}  // namespace vorhal::json
