// The trace's JSON records (common/trace_records.h) read by the harness's one strict record reader
// (support/json_record.h): each record's table, the one connector-trace writes from, becomes its
// record description here, so no member is named a second time. A member the table does not
// require is optional when read; an empty-able one (std::optional) also reads null as empty, the
// form the tracer writes it in.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/record_table.h"
#include "common/trace_records.h"
#include "support/json_record.h"

namespace vorhal::explain::detail {

template <class M>
constexpr unsigned json_member_flags(unsigned table_flags) {
  unsigned flags = (table_flags & records::kRequired) != 0 ? 0 : json::kOptional;
  if constexpr (json::kIsOptional<M>) flags |= json::kNullAbsent;
  return flags;
}

template <records::Tabled T, std::size_t... I>
consteval auto json_description(std::index_sequence<I...>) {
  constexpr const auto& t = records::kTable<T>;
  using Fields = std::remove_cvref_t<decltype(t.fields)>;
  return json::record<T>(
      t.name, t.unknown,
      json::member(std::get<I>(t.fields).name, std::get<I>(t.fields).pointer,
                   json_member_flags<typename std::tuple_element_t<I, Fields>::Type>(
                       std::get<I>(t.fields).flags))...);
}

}  // namespace vorhal::explain::detail

namespace vorhal::trace {

// Found by json_record through the record's namespace.
template <records::Tabled T>
constexpr auto describe(std::type_identity<T>) {
  return explain::detail::json_description<T>(std::make_index_sequence<records::kFieldCount<T>>{});
}

}  // namespace vorhal::trace
