// Generic values through the cursor: any value, skipping, and whole documents.
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cstdint>
#include <limits>

#include "support/json_reader.h"

namespace vorhal::json {

// Numbers: an integer literal that fits int64 reads as int64, a larger non-negative one that
// fits uint64 as uint64; everything else (fraction, exponent, larger magnitude) as the correctly
// rounded double. "-0" is the integer zero.
bool Cursor::generic_value(Value& out) {
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{':
      return object_members(out.emplace_object());
    case '[': {
      Array& array = out.emplace_array();
      return this->array("a sequence", [&] {
        // The element is appended as null first and then parsed in place, so nothing is moved
        // afterwards. The nested read touches only that element, so the reference from back()
        // stays good until it returns.
        array.emplace_back(nullptr);
        return generic_value(array.back());
      });
    }
    case '"': {
      std::string scratch;
      std::string_view s;
      if (!scan_string_view(s, scratch)) return false;
      out.emplace_string().assign(s.data(), s.size());
      return true;
    }
    case 't':
      // Set before the word is checked: a misspelt "trux" fails with `out` already true, so only
      // the return value counts.
      out = true;
      return scan_literal("true");
    case 'f':
      out = false;
      return scan_literal("false");
    case 'n':
      out = nullptr;
      return scan_literal("null");
    default: {
      const char c = text_[pos_];
      // A sign or a digit is the only way into a number, so "+1" and ".5" stop here.
      if (c != '-' && (c < '0' || c > '9')) return error_here("expected value");
      Number number;
      if (!scan_number(number)) return false;
      constexpr auto kMaxInt64 =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (number.integral && !number.overflow) {
        if (!number.negative) {
          if (number.magnitude <= kMaxInt64) {
            out = static_cast<std::int64_t>(number.magnitude);
          } else {
            out = number.magnitude;
          }
          return true;
        }
        // One more than the positive limit is allowed: -9223372036854775808 has magnitude 2^63.
        // The subtraction wraps in unsigned arithmetic, where negating an int64 would overflow.
        // One further, -9223372036854775809, falls through to the double.
        if (number.magnitude <= kMaxInt64 + 1) {
          out = static_cast<std::int64_t>(0 - number.magnitude);
          return true;
        }
      }
      // 1.0, 1e2 and 18446744073709551616 all arrive here; 1e400 fails.
      double d = 0;
      if (!number_to_double(number, d)) return false;
      out = d;
      return true;
    }
  }
}

bool Cursor::value(Value& out) {
  // generic_value does not look for an earlier error itself, so this check keeps a failed cursor
  // from reading on.
  if (!ok()) return false;
  return generic_value(out);
}

bool Cursor::object_members(Object& out) {
  return object("a map", [&](std::string_view key) {
    // A repeated member keeps the last value.
    Value& slot = out[key];
    // Drops the earlier value before reading, so {"a":1,"a":x} fails with "a" null, not 1.
    slot = nullptr;
    return generic_value(slot);
  });
}

bool Cursor::object_value(Object& out) {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  // Tested before the clear, so a value of another kind leaves `out` as it was.
  if (text_[pos_] != '{') return invalid_type("a map");
  out.clear();  // an object read over keeps its table
  return object_members(out);
}

bool Cursor::skip() {
  if (!ok()) return false;
  skip_whitespace();
  if (at_end()) return error_eof("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{':
      // Names are not compared, so a repeated member passes.
      return object("a map", [&](std::string_view) { return skip(); });
    case '[':
      return array("a sequence", [&] { return skip(); });
    case '"':
      return scan_string(nullptr);
    case 't':
      return scan_literal("true");
    case 'f':
      return scan_literal("false");
    case 'n':
      return scan_literal("null");
    default: {
      const char c = text_[pos_];
      if (c != '-' && (c < '0' || c > '9')) return error_here("expected value");
      Number number;
      if (!scan_number(number)) return false;
      // Other numbers are converted only for the range check, so skipping rejects 1e400 as reading
      // does.
      if (number.integral && !number.overflow) return true;
      double d = 0;
      return number_to_double(number, d);
    }
  }
}

expected<Value, std::string> parse(std::string_view text, ReadOptions options) {
  Cursor cursor(text, options);
  Value v;
  if (!cursor.begin_document() || !cursor.value(v) || !cursor.end_document()) {
    return unexpected(cursor.error());
  }
  return v;
}

}  // namespace vorhal::json
