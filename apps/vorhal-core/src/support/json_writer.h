// JSON text output: the compact and pretty forms, and a streaming writer for records that keep
// their declared member order.
//
// Generic values are always written with object members in ascending byte order of their keys,
// at every depth. Strings escape quotation mark and backslash; \n \r \t \b \f; every other
// control character below 0x20 as \u00XX with lower-case hex; everything else (including "/",
// U+007F and non-ASCII) as its UTF-8 bytes.
//
// Numbers: integers in plain decimal, doubles as Writer::f64 describes.
//
// Pretty form: two-space indentation, one member or element per line, "key": value, empty
// containers as [] and {}, no line feed after the final closing bracket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_reader.h"

namespace vorhal::json {

enum class Style { kCompact, kPretty };

class Writer {
 public:
  explicit Writer(Style style, std::size_t reserve = 128);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);  // inside an object, before each member's value
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  // Shortest text that reads back as the same double, with ".0" added when it would otherwise
  // read as an integer; a non-finite value (only possible for values built in memory) as null.
  void f64(double d);
  void value(const Value& v);  // generic value, members sorted

  // Hands the text written so far to `sink` whenever it has grown past `threshold` bytes (checked
  // as each value or member starts) and goes on from an empty buffer, so a large document never
  // sits in memory whole. text() then holds only what was not handed over yet.
  void set_sink(std::function<void(std::string_view)> sink, std::size_t threshold = 1 << 20);

  // Writes the members of every object in ascending byte order of their keys, whatever order the
  // caller gives them in: a record written this way prints like the generic value it stands for.
  // Each object's members are held until it closes, so a sink only receives text outside objects.
  void set_sorted_members(bool sorted) { sorted_ = sorted; }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void maybe_hand_over();
  struct Frame {
    bool empty = true;
    // Sorted mode, objects only: the text before the object, and each member's own text.
    bool sorting = false;
    std::string before;
    std::string key;
    std::vector<std::pair<std::string, std::string>> members;
  };
  void close_sorted_object(Frame& frame);
  Style style_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::function<void(std::string_view)> sink_;
  std::size_t threshold_ = 0;
  bool sorted_ = false;
  std::size_t sorting_depth_ = 0;
};

// Appends `s` as a quoted JSON string with the escapes above.
void append_quoted(std::string& out, std::string_view s);

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace vorhal::json
