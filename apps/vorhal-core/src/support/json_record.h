// Records described once: a record's members are listed in one table next to its struct, and the
// one strict reader and the one writer here work from that table.
//
// A description is a `describe(std::type_identity<T>)` function in T's namespace returning
// json::record<T>(...) or json::message<T>(...):
//
//   constexpr auto describe(std::type_identity<ConnectorSource>) {
//     return json::record<ConnectorSource>("struct ConnectorSource", json::kStrict,
//                                          json::member("sourceId", &ConnectorSource::sourceId),
//                                          ...);
//   }
//
// Members are written in the table's order (or in byte order of their names when the writer sorts
// members) and may come in any order when read. A std::optional member is left out when empty and
// is not required, unless json::kNullable has it written as null and required; json::kOptional
// marks any other member as not required. The reader reports an
// unknown, repeated or missing member, or a value of the wrong type, through json::Members and the
// cursor, so its texts are the ones every hand-written reader gave.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/record_table.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace vorhal::json {

// What a record does with a member its table does not list: the one choice that the trace's
// tables (common/record_table.h) make too.
using Unknown = records::Unknown;
inline constexpr Unknown kStrict = Unknown::kError;
inline constexpr Unknown kLenient = Unknown::kIgnore;

// Member flags.
inline constexpr unsigned kOptional = 1;    // need not be present when read
inline constexpr unsigned kNullAbsent = 2;  // std::optional: null reads as absent
// std::optional in a record that always carries the member: written as null when empty, and so
// required when read, where null reads as empty.
inline constexpr unsigned kNullable = 4;

// One member: its name, where it lives, and, where the value's usual form does not fit, the
// functions that read and write it instead.
template <class T, class M>
struct Member {
  using Record = T;
  using Type = M;
  std::string_view name;
  M T::*pointer;
  unsigned flags = 0;
  bool (*read)(Cursor&, M&) = nullptr;
  void (*write)(Writer&, const M&) = nullptr;
};

template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*pointer, unsigned flags = 0) {
  return {name, pointer, flags};
}

// A member with a reader and writer of its own (a compact list, a value kept under another name).
// Either may be nullptr for the value's usual form.
template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*pointer,
                              bool (*read)(Cursor&, std::type_identity_t<M>&),
                              void (*write)(Writer&, const std::type_identity_t<M>&),
                              unsigned flags = 0) {
  return {name, pointer, flags, read, write};
}

using records::kIsOptional;

template <class T, class... Ms>
struct RecordDescription {
  static constexpr std::size_t kTagged = 0;
  static constexpr std::size_t kFields = sizeof...(Ms);
  std::string_view name;
  Unknown unknown;
  std::tuple<Ms...> members;
  std::array<std::string_view, sizeof...(Ms)> names;
  RecordShape<sizeof...(Ms)> shape;
  std::uint64_t required = 0;
};

// A protocol message: a record whose first member is its `type` tag, T::kType. The tag is written
// first; when read it is only checked for being there once (the message was chosen by it).
template <class T, class... Ms>
struct MessageDescription {
  static constexpr std::size_t kTagged = 1;
  static constexpr std::size_t kFields = sizeof...(Ms) + 1;
  std::string_view name;
  Unknown unknown;
  std::tuple<Ms...> members;
  std::array<std::string_view, sizeof...(Ms) + 1> names;
  RecordShape<sizeof...(Ms) + 1> shape;
  std::uint64_t required = 0;
};

namespace detail {

template <class M>
constexpr bool required(const M& m) {
  return (!kIsOptional<typename M::Type> || (m.flags & kNullable) != 0) &&
         (m.flags & kOptional) == 0;
}

template <std::size_t Offset, class... Ms>
constexpr std::uint64_t required_mask(const std::tuple<Ms...>& members) {
  std::uint64_t mask = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((mask |= required(std::get<I>(members)) ? std::uint64_t{1} << (I + Offset) : 0), ...);
  }
  (std::index_sequence_for<Ms...>{});
  return mask;
}

// Calls f(member) for the member at `index` of the table.
template <class Tuple, class F>
constexpr void visit_member(const Tuple& members, std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (f(std::get<I>(members)), true) : false) || ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

template <class T, class... Ms>
consteval RecordDescription<T, Ms...> record(std::string_view name, Unknown unknown, Ms... ms) {
  static_assert((std::is_same_v<typename Ms::Record, T> && ...));
  const std::array<std::string_view, sizeof...(Ms)> names{ms.name...};
  std::tuple<Ms...> members{ms...};
  return {name,
          unknown,
          members,
          names,
          RecordShape<sizeof...(Ms)>(names),
          detail::required_mask<0>(members)};
}

template <class T, class... Ms>
consteval MessageDescription<T, Ms...> message(std::string_view name, Unknown unknown, Ms... ms) {
  static_assert((std::is_same_v<typename Ms::Record, T> && ...));
  const std::array<std::string_view, sizeof...(Ms) + 1> names{std::string_view("type"), ms.name...};
  std::tuple<Ms...> members{ms...};
  return {name,
          unknown,
          members,
          names,
          RecordShape<sizeof...(Ms) + 1>(names),
          detail::required_mask<1>(members)};
}

template <class T>
concept Described = requires {
  describe(std::type_identity<T>{});
};

template <Described T>
inline constexpr auto kDescription = describe(std::type_identity<T>{});

// Values in their usual JSON form. Described records, lists and optional values compose these.

inline bool read_value(Cursor& c, std::string& out) {
  return c.string(out);
}
inline bool read_value(Cursor& c, bool& out) {
  return c.boolean(out);
}
inline bool read_value(Cursor& c, std::uint32_t& out) {
  return c.u32(out);
}
inline bool read_value(Cursor& c, std::uint64_t& out) {
  return c.u64(out);
}
inline bool read_value(Cursor& c, std::int32_t& out) {
  return c.i32(out);
}
inline bool read_value(Cursor& c, std::int64_t& out) {
  return c.i64(out);
}
inline bool read_value(Cursor& c, Object& out) {
  return c.object_value(out);
}
inline bool read_value(Cursor& c, Array& out) {
  return c.array("a sequence", [&] {
    Value element;
    if (!c.value(element)) return false;
    out.push_back(std::move(element));
    return true;
  });
}

inline void write_value(Writer& w, const std::string& v) {
  w.string(v);
}
inline void write_value(Writer& w, bool v) {
  w.boolean(v);
}
inline void write_value(Writer& w, std::uint32_t v) {
  w.u64(v);
}
inline void write_value(Writer& w, std::uint64_t v) {
  w.u64(v);
}
inline void write_value(Writer& w, std::int32_t v) {
  w.i64(v);
}
inline void write_value(Writer& w, std::int64_t v) {
  w.i64(v);
}
inline void write_value(Writer& w, const Object& v) {
  w.object_value(v);
}
inline void write_value(Writer& w, const Array& v) {
  w.begin_array();
  for (const Value& element : v) w.value(element);
  w.end_array();
}

template <Described T>
bool read_record(Cursor& cursor, T& out);
template <Described T>
void write_record(Writer& writer, const T& value);

template <Described T>
bool read_value(Cursor& c, T& out) {
  return read_record(c, out);
}
template <Described T>
void write_value(Writer& w, const T& v) {
  write_record(w, v);
}

template <class E>
bool read_value(Cursor& c, std::vector<E>& out) {
  return c.array("a sequence", [&] { return read_value(c, out.emplace_back()); });
}
template <class E>
void write_value(Writer& w, const std::vector<E>& v) {
  w.begin_array();
  for (const E& element : v) write_value(w, element);
  w.end_array();
}

namespace detail {

// A value with no usual form (a compact list) is read and written only by its member's own
// functions, which its description then gives.
template <class V>
bool read_usual(Cursor& c, V& field) {
  if constexpr (requires { read_value(c, field); }) {
    return read_value(c, field);
  } else {
    return c.fail("a member without a reader");
  }
}

template <class V>
void write_usual(Writer& w, const V& field) {
  if constexpr (requires { write_value(w, field); }) write_value(w, field);
}

template <class T, class M>
bool read_member(Cursor& c, T& out, const M& m) {
  auto& field = out.*m.pointer;
  if constexpr (kIsOptional<typename M::Type>) {
    if ((m.flags & (kNullAbsent | kNullable)) != 0) {
      if constexpr (std::is_same_v<typename M::Type, std::optional<std::string>>) {
        return c.optional_string(field);
      } else if constexpr (std::is_same_v<typename M::Type, std::optional<std::uint64_t>>) {
        return c.optional_u64(field);
      } else if (c.peek() == Cursor::Kind::kNull) {
        field.reset();
        return c.skip();
      }
    }
    if (m.read) return m.read(c, field);
    return read_usual(c, field.emplace());
  } else {
    if (m.read) return m.read(c, field);
    return read_usual(c, field);
  }
}

template <class T, class M>
void write_member(Writer& w, const T& value, const M& m) {
  const auto& field = value.*m.pointer;
  if (m.write) return m.write(w, field);
  if constexpr (kIsOptional<typename M::Type>) {
    if (!field) return w.null();  // only a kNullable member is written when empty
    write_usual(w, *field);
  } else {
    write_usual(w, field);
  }
}

}  // namespace detail

// Empties what a reader may leave untouched (optional members, members not required, lists it
// appends to), keeping the storage of texts and lists: a record read over an earlier one of its
// kind then holds exactly what was read.
template <Described T>
void prepare_read(T& out);

namespace detail {

template <class V>
void clear_value(V& v) {
  if constexpr (kIsOptional<V>) {
    v.reset();
  } else if constexpr (Described<V>) {
    prepare_read(v);
  } else if constexpr (requires { v.clear(); }) {
    v.clear();
  } else {
    v = V{};
  }
}

}  // namespace detail

template <Described T>
void prepare_read(T& out) {
  static constexpr const auto& d = kDescription<T>;
  std::apply([&](const auto&... m) { (detail::clear_value(out.*m.pointer), ...); }, d.members);
}

// Strict reader: the object's members in any order; per the description, a member it does not
// list is an error or skipped; a repeated member is an error; every required member must be
// there. Lists are appended to and optional members set, so `out` starts out empty.
template <Described T>
bool read_record(Cursor& cursor, T& out) {
  static constexpr const auto& d = kDescription<T>;
  constexpr std::size_t tagged = std::remove_cvref_t<decltype(d)>::kTagged;
  Members members(cursor, d.names);
  return cursor.object(d.name, [&](std::string_view key) {
    const int index =
        d.unknown == Unknown::kIgnore ? members.index_or_ignore(key) : members.index(key);
    if (index == -1) return false;
    if (index == -2) return cursor.skip();
    if (tagged && index == 0) return cursor.skip();
    bool read = false;
    detail::visit_member(d.members, static_cast<std::size_t>(index) - tagged,
                         [&](const auto& m) { read = detail::read_member(cursor, out, m); });
    return read;
  }) && members.require_mask(d.required);
}

// Writer: the members in the table's order (byte order of names when the writer sorts members),
// empty optional members left out (written as null when kNullable).
template <Described T>
void write_record(Writer& writer, const T& value) {
  static constexpr const auto& d = kDescription<T>;
  constexpr std::size_t tagged = std::remove_cvref_t<decltype(d)>::kTagged;
  std::uint64_t absent = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto bit = [&](const auto& m, std::size_t i) -> std::uint64_t {
      if constexpr (kIsOptional<typename std::remove_cvref_t<decltype(m)>::Type>) {
        if (!(value.*m.pointer) && (m.flags & kNullable) == 0) {
          return std::uint64_t{1} << (i + tagged);
        }
      }
      return 0;
    };
    ((absent |= bit(std::get<I>(d.members), I)), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(d.members)>>{});
  writer.record(
      d.shape,
      [&](std::size_t i) {
        if constexpr (tagged != 0) {
          if (i == 0) return writer.string(T::kType);
        }
        detail::visit_member(d.members, i - tagged,
                             [&](const auto& m) { detail::write_member(writer, value, m); });
      },
      absent);
}

// A record of T's shape whose values are kept elsewhere (a row of a compact list): for each member,
// in the writer's order, put(member pointer) writes the value. Overloaded helps tell members of
// different types apart.
template <Described T, class Put>
void write_record_with(Writer& writer, Put&& put) {
  static constexpr const auto& d = kDescription<T>;
  static_assert(std::remove_cvref_t<decltype(d)>::kTagged == 0);
  writer.record(d.shape, [&](std::size_t i) {
    detail::visit_member(d.members, i, [&](const auto& m) { put(m.pointer); });
  });
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One whole document holding one record, nothing after it. The error is the reader's message with
// its line and column.
template <Described T>
expected<T, std::string> read_document(std::string_view text) {
  T value;
  Cursor cursor(text);
  if (!cursor.begin_document() || !read_record(cursor, value) || !cursor.end_document()) {
    return unexpected(cursor.error());
  }
  return value;
}

}  // namespace vorhal::json
