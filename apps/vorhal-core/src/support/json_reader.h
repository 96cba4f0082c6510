// Strict JSON reading: one pull cursor for fixed records and generic values.
//
// Every JSON text the harness reads (descriptor, schema files, connector frames, Tarsel bodies)
// goes through this cursor. Its rules:
//  - RFC 8259 grammar, UTF-8 input (invalid UTF-8 inside strings is an error);
//  - nesting: the outermost array or object is level 1; reaching level 128 is an error, so 127
//    levels are the deepest document accepted;
//  - numbers: integers without fraction or exponent read as u32/u64/i32/i64 only when in range; a
//    generic number outside the double range (1e400) is an error;
//  - records: unknown, repeated and missing members are errors naming the member in backquotes;
//  - generic values: a repeated member keeps the last value;
//  - every error message ends with " at line L column C" (1-based line, column counted in bytes,
//    the position where the fault was found);
//  - a message quotes at most the first kExcerptCharacters characters of the text at fault (a
//    member name, a variant, a string or a number), then kExcerptMark: a long bad input costs
//    what a short one does. That is as much as a printed failure line ever shows, and a cut text
//    that holds a word the redaction hides is followed by that word, so what is printed of a
//    message does not depend on the cut.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/expected.h"

namespace vorhal::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

inline constexpr std::size_t kExcerptCharacters = 160;
inline constexpr std::string_view kExcerptMark = "...";

// The first kExcerptCharacters Unicode characters of `text` (all of it when shorter); `cut` says
// whether anything was left out.
std::string_view excerpt_of(std::string_view text, bool& cut);
// `text` in backquotes, or its excerpt in backquotes followed by kExcerptMark (and the word the
// redaction hides, when the whole text holds one).
void append_excerpt(std::string& out, std::string_view text);
// The same in JSON string quotes, with JSON escapes.
void append_quoted_excerpt(std::string& out, std::string_view text);

struct ReadOptions {
  // Lone UTF-16 surrogate escapes (\uD800 without its pair) are errors unless this is set, in
  // which case they read as U+FFFD. Only test tooling for third-party data sets it.
  bool replace_lone_surrogates = false;
};

// Pull cursor over one JSON text. Reading functions return false on the first error; the error
// text is then available from error() and no further reading succeeds. A Cursor is a cheap value:
// copy it to look ahead and assign it back to rewind.
class Cursor {
 public:
  explicit Cursor(std::string_view text, ReadOptions options = {});

  // Whitespace, then the start of the one value. Fails with an end-of-input error on empty text.
  bool begin_document();
  // After the one value: only whitespace may follow ("trailing characters" otherwise).
  bool end_document();

  // Kind of the next value, without consuming it (after skipping whitespace).
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };
  Kind peek();

  // Objects: calls on_member(key) once per member with the cursor positioned at the member's
  // value; on_member must consume the value (or fail) and return false on failure. Returning false
  // without recording an error just stops early (a look-ahead on a copy does this); the cursor is
  // then in the middle of the container and only good for error().
  // `expected` names the record in type errors ("struct ProjectIdentity", "a map", ...).
  template <class F>
  bool object(std::string_view expected, F&& on_member);
  // Arrays: calls on_element() once per element; it must consume the element.
  template <class F>
  bool array(std::string_view expected, F&& on_element);

  bool string(std::string& out);
  bool optional_string(std::optional<std::string>& out);  // null reads as absent
  // A string as a view: into the text when it has no escapes, otherwise into scratch.
  bool string_ref(std::string_view& out, std::string& scratch);
  bool boolean(bool& out);
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  bool i32(std::int32_t& out);
  bool i64(std::int64_t& out);
  bool optional_u64(std::optional<std::uint64_t>& out);  // null reads as absent
  // Any generic value. Numbers: an integer literal that fits int64 reads as int64, a larger
  // non-negative one that fits uint64 as uint64, anything else (fraction, exponent, larger
  // magnitude) as the correctly rounded double; "-0" is the integer 0.
  bool value(Value& out);
  // A generic value that must be an object, read into `out` in place of what it held (on failure
  // `out` holds part of it).
  bool object_value(Object& out);
  bool skip();  // consume one value of any kind, checking its grammar

  // Record-level errors; each records the message with the current position and returns false.
  bool fail_unknown_field(std::string_view key, std::span<const std::string_view> fields);
  bool fail_duplicate_field(std::string_view key);
  bool fail_missing_field(std::string_view key);
  bool fail_unknown_variant(std::string_view tag, std::span<const std::string_view> variants);
  bool fail(std::string_view message);  // any other message, position appended

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t offset() const { return pos_; }

 private:
  // One number token as it appears in the text.
  struct Number {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool negative = false;
    bool integral = true;         // no fraction, no exponent
    bool overflow = false;        // integral digits exceed 64 bits
    std::uint64_t magnitude = 0;  // digits without the sign, when integral and not overflow
  };

  bool object_begin(std::string_view expected);
  // The next member's name: a view into the text, or into scratch when it holds escapes.
  bool object_next(std::string_view& key, std::string& scratch, bool& done);
  bool array_begin(std::string_view expected);
  bool array_next(bool& done);
  void leave() { --depth_; }
  bool read_key(std::string_view& key, std::string& scratch);

  void skip_whitespace() {
    // Compact JSON rarely has any: one comparison in the common case.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    skip_whitespace_slow();
  }
  void skip_whitespace_slow();
  bool at_end() const { return pos_ >= text_.size(); }
  bool enter(std::size_t bracket);
  // Reads a string starting at the opening quote; out may be null to only check it.
  bool scan_string(std::string* out);
  // Same, without copying when the string has no escapes: out views the text, or scratch.
  bool scan_string_view(std::string_view& out, std::string& scratch);
  bool scan_hex4(const char*& p, unsigned& code);
  bool scan_number(Number& number);
  bool scan_literal(std::string_view word);
  bool number_to_double(const Number& number, double& out);
  // The next value is not of the kind the caller wants: consume it and report an invalid type.
  bool invalid_type(std::string_view expected);
  // "invalid type: floating point " or "invalid value: integer ", the literal's excerpt, and
  // what was expected.
  bool number_error(std::string_view what, std::string_view literal, std::string_view expected);
  bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  // An integer of at most `max` above zero and `max` + 1 below.
  bool signed_integer(std::int64_t& out, std::uint64_t max, std::string_view expected);
  bool generic_value(Value& out);
  bool object_members(Object& out);  // the members of an object at the cursor, added to out
  // Records `message` with the position after the first `consumed` bytes of the text.
  bool error_after(std::size_t consumed, std::string_view message);
  bool error_here(std::string_view message);  // at the byte under the cursor (or at the end)
  bool error_eof(std::string_view message);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t key_end_ = 0;  // just after the closing quote of the last member name
  bool first_ = true;        // first member/element of the innermost open container
  ReadOptions options_;
  std::string error_;
};

// Tracks which members of a fixed record were seen and reports unknown, repeated and missing
// ones. `fields` lists the record's member names in declaration order (at most 64).
class Members {
 public:
  Members(Cursor& cursor, std::span<const std::string_view> fields)
      : cursor_(cursor), fields_(fields) {}
  // Index of `key` in fields, or -1 after reporting an unknown or repeated member.
  int index(std::string_view key);
  // Index of `key`, -2 for a member not in fields (no error: the caller ignores it), or -1
  // after reporting a repeated member.
  int index_or_ignore(std::string_view key);
  bool seen(int index) const { return (seen_ >> index) & 1u; }
  // Reports the first field (in fields order) whose bit is set in `required` and was not seen.
  bool require_mask(std::uint64_t required);

 private:
  Cursor& cursor_;
  std::span<const std::string_view> fields_;
  std::uint64_t seen_ = 0;
  std::size_t next_ = 0;  // the field after the last one found
};

// Whole-document helpers.
expected<Value, std::string> parse(std::string_view text, ReadOptions options = {});

template <class F>
bool Cursor::object(std::string_view expected, F&& on_member) {
  if (!object_begin(expected)) return false;
  std::string scratch;
  for (;;) {
    bool done = false;
    std::string_view key;
    if (!object_next(key, scratch, done)) return false;
    if (done) break;
    if (!on_member(key)) return false;
  }
  leave();
  return true;
}

template <class F>
bool Cursor::array(std::string_view expected, F&& on_element) {
  if (!array_begin(expected)) return false;
  for (;;) {
    bool done = false;
    if (!array_next(done)) return false;
    if (done) break;
    if (!on_element()) return false;
  }
  leave();
  return true;
}

}  // namespace vorhal::json
