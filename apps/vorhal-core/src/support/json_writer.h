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

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_reader.h"

namespace vorhal::json {

enum class Style { kCompact, kPretty };

// The members of a record, named once in declared order, with the order a sorted-members writer
// takes them in worked out at compile time: a record is then written in either order straight
// away, and nothing already written has to be moved.
template <std::size_t N>
struct RecordShape {
  std::array<std::string_view, N> names;
  std::array<std::uint8_t, N> declared{};
  std::array<std::uint8_t, N> sorted{};

  consteval explicit RecordShape(const std::array<std::string_view, N>& member_names)
      : names(member_names) {
    static_assert(N <= 64, "absent members are given as a 64-bit mask");
    // Member names are written as they stand, without escaping.
    for (const std::string_view name : names) {
      for (const char c : name) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
          throw "a member name of a record shape needs escaping";
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i) declared[i] = sorted[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 1; i < N; ++i) {
      for (std::size_t j = i; j > 0 && names[sorted[j]] < names[sorted[j - 1]]; --j) {
        const std::uint8_t t = sorted[j];
        sorted[j] = sorted[j - 1];
        sorted[j - 1] = t;
      }
    }
  }
};

class Writer {
 public:
  explicit Writer(Style style, std::size_t reserve = 128);
  // Goes on after `text`, in its storage (text() hands it back with the document appended).
  Writer(Style style, std::string&& text);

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
  void value(const Value& v);               // generic value, members sorted
  void object_value(const Object& object);  // the same for an object held as such

  // A record of `shape`: for each member, in declared order or (sorted-members mode) in byte
  // order of the names, its key and then write(i) for its value. Members whose bit is set in
  // `absent` are left out, key and all.
  template <std::size_t N, class Write>
  void record(const RecordShape<N>& shape, Write&& write, std::uint64_t absent = 0) {
    begin_object_in_order();
    for (const std::uint8_t i : sorted_ ? shape.sorted : shape.declared) {
      if ((absent >> i) & 1u) continue;
      plain_key(shape.names[i]);
      write(std::size_t{i});
    }
    end_object();
  }

  // A value given as compact JSON text with members sorted at every depth (as value() writes it
  // in compact style): copied in compact style, laid out in pretty style.
  void compact_value(std::string_view text);

  // Hands the text written so far to `sink` whenever it has grown past `threshold` bytes (checked
  // as each value or member starts) and goes on from an empty buffer, so a large document never
  // sits in memory whole. text() then holds only what was not handed over yet.
  void set_sink(std::function<void(std::string_view)> sink, std::size_t threshold = 1 << 20);

  // Writes the members of every object in ascending byte order of their keys, whatever order the
  // caller gives them in: a record written this way prints like the generic value it stands for.
  // Each object's members are held until it closes, so a sink only receives text outside objects.
  void set_sorted_members(bool sorted) { sorted_ = sorted; }

  // Empties the writer for another document (settings such as the style stay).
  void reset();

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();
  // key() for a name that needs no escaping, in an object that is not being sorted (a record's).
  void plain_key(std::string_view k);
  // An object whose members the caller gives in the order this writer needs.
  void begin_object_in_order();
  void newline_indent();
  void maybe_hand_over();
  struct Frame {
    bool empty = true;
    bool sorting = false;  // sorted mode, an object whose members come in any order
  };
  // The held text of a sorting object: what came before it, and each member's own text.
  struct SortingObject {
    std::string before;
    std::string key;
    std::vector<std::pair<std::string, std::string>> members;
  };
  void close_sorted_object(bool empty);
  Style style_;
  std::string out_;
  std::vector<Frame> stack_;
  std::vector<SortingObject> sorting_;
  bool after_key_ = false;
  std::function<void(std::string_view)> sink_;
  std::size_t threshold_ = 0;
  bool sorted_ = false;
  std::size_t sorting_depth_ = 0;
};

// Appends `s` as a quoted JSON string with the escapes above.
void append_quoted(std::string& out, std::string_view s);

// Appends compact JSON text (no whitespace outside strings) in pretty form, as if it stood
// `depth` levels deep.
void append_pretty_from_compact(std::string& out, std::string_view compact, std::size_t depth);

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace vorhal::json
