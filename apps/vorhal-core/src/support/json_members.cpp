// Member bookkeeping for fixed records.
#include <bit>

#include "support/json_reader.h"

namespace vorhal::json {

int Members::index_or_ignore(std::string_view key) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] != key) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen_ & bit) {
      cursor_.fail_duplicate_field(key);
      return -1;
    }
    seen_ |= bit;
    return static_cast<int>(i);
  }
  return -2;
}

int Members::index(std::string_view key) {
  const int i = index_or_ignore(key);
  if (i == -2) {
    cursor_.fail_unknown_field(key, fields_);
    return -1;
  }
  return i;
}

bool Members::require(std::initializer_list<int> required) {
  std::uint64_t mask = 0;
  for (int i : required) mask |= std::uint64_t{1} << i;
  const std::uint64_t missing = mask & ~seen_;
  if (missing == 0) return true;
  return cursor_.fail_missing_field(fields_[static_cast<std::size_t>(std::countr_zero(missing))]);
}

bool Members::require_all() {
  const std::uint64_t mask =
      fields_.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << fields_.size()) - 1;
  const std::uint64_t missing = mask & ~seen_;
  if (missing == 0) return true;
  return cursor_.fail_missing_field(fields_[static_cast<std::size_t>(std::countr_zero(missing))]);
}

}  // namespace vorhal::json
