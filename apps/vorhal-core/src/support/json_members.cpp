// Member bookkeeping for fixed records.
#include <bit>

#include "support/json_reader.h"

namespace vorhal::json {

int Members::index_or_ignore(std::string_view key) {
  // Writers mostly follow the declaration order, so the member after the last one found is
  // tried first.
  std::size_t i = next_;
  if (i >= fields_.size() || fields_[i] != key) {
    i = 0;
    while (i < fields_.size() && fields_[i] != key) ++i;
    if (i == fields_.size()) return -2;
  }
  const std::uint64_t bit = std::uint64_t{1} << i;
  if (seen_ & bit) {
    cursor_.fail_duplicate_field(key);
    return -1;
  }
  seen_ |= bit;
  next_ = i + 1;
  return static_cast<int>(i);
}

int Members::index(std::string_view key) {
  const int i = index_or_ignore(key);
  if (i == -2) {
    cursor_.fail_unknown_field(key, fields_);
    return -1;
  }
  return i;
}

bool Members::require_mask(std::uint64_t required) {
  const std::uint64_t missing = required & ~seen_;
  if (missing == 0) return true;
  return cursor_.fail_missing_field(fields_[static_cast<std::size_t>(std::countr_zero(missing))]);
}

}  // namespace vorhal::json
