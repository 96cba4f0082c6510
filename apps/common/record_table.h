// A record's members listed once, in a table next to its struct, for records that programs
// without the harness's JSON layer write (connector-trace) and the harness's programs read:
// common/json_table_writer.h writes a record from its table with nothing but common/json_quote.h,
// and a reader adapts the same table to its own strict record reader. A table needs no JSON
// library, so every program can include it.
//
// A table is a `record_table(std::type_identity<T>)` function in T's namespace:
//
//   constexpr auto record_table(std::type_identity<Limits>) {
//     return records::table<Limits>("struct Limits", records::kIgnoreUnknown,
//                                   records::field("segmentBytes", &Limits::segmentBytes), ...);
//   }
//
// Members are written in the table's order. A std::optional member is written as null when empty
// and reads null or absence as empty. A member is not required when read (records written by an
// older program lack the members added since) unless its table entry says records::kRequired.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vorhal::records {

// What a reader does with a member the table does not list.
enum class Unknown { kError, kIgnore };
inline constexpr Unknown kRejectUnknown = Unknown::kError;
inline constexpr Unknown kIgnoreUnknown = Unknown::kIgnore;

// Field flags.
inline constexpr unsigned kRequired = 1;  // a record without it is not one of its kind

// A member that may be empty: written as null when it is.
template <class V>
inline constexpr bool kIsOptional = false;
template <class V>
inline constexpr bool kIsOptional<std::optional<V>> = true;

template <class T, class M>
struct Field {
  using Record = T;
  using Type = M;
  std::string_view name;
  M T::*pointer;
  unsigned flags = 0;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*pointer, unsigned flags = 0) {
  return {name, pointer, flags};
}

template <class T, class... Fs>
struct Table {
  std::string_view name;  // how readers' type errors name the record
  Unknown unknown;
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr Table<T, Fs...> table(std::string_view name, Unknown unknown, Fs... fs) {
  static_assert((std::is_same_v<typename Fs::Record, T> && ...));
  return {name, unknown, std::tuple<Fs...>{fs...}};
}

template <class T>
concept Tabled = requires {
  record_table(std::type_identity<T>{});
};

template <Tabled T>
inline constexpr auto kTable = record_table(std::type_identity<T>{});

template <Tabled T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kTable<T>.fields)>;

}  // namespace vorhal::records
