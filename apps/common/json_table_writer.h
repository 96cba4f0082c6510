// Compact JSON of a record from its table (common/record_table.h), for programs that link no JSON
// library: members in the table's order, no whitespace, integers in plain decimal, texts quoted by
// common/json_quote.h, an empty std::optional as null.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_quote.h"
#include "common/record_table.h"

namespace vorhal::records {

template <Tabled T>
void append_json(std::string& out, const T& record);

namespace detail {

template <class V>
inline constexpr bool kIsList = false;
template <class V>
inline constexpr bool kIsList<std::vector<V>> = true;

template <class V>
void append_value(std::string& out, const V& value) {
  if constexpr (std::is_same_v<V, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::integral<V>) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  } else if constexpr (std::is_same_v<V, std::string>) {
    append_json_quoted(out, value);
  } else if constexpr (kIsOptional<V>) {
    if (value) {
      append_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (kIsList<V>) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      append_value(out, value[i]);
    }
    out += ']';
  } else {
    static_assert(Tabled<V>, "a member of a kind the table writer does not know");
    append_json(out, value);
  }
}

}  // namespace detail

template <Tabled T>
void append_json(std::string& out, const T& record) {
  static constexpr const auto& t = kTable<T>;
  out += '{';
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](const auto& f, bool first) {
      if (!first) out += ',';
      append_json_quoted(out, f.name);
      out += ':';
      detail::append_value(out, record.*f.pointer);
    };
    (one(std::get<I>(t.fields), I == 0), ...);
  }
  (std::make_index_sequence<kFieldCount<T>>{});
  out += '}';
}

template <Tabled T>
std::string to_json(const T& record) {
  std::string out;
  append_json(out, record);
  return out;
}

}  // namespace vorhal::records
