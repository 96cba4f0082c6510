// Generic JSON reading, then every writer on what was read: the canonical form must read back to
// the same canonical bytes, and the compact and pretty forms must read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/canonical_json.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vorhal::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both surrogate modes: the replacing one accepts a superset of the strict one.
  const auto strict = json::parse(text);
  const auto replaced = json::parse(text, {.replace_lone_surrogates = true});
  if (strict) check(replaced.has_value() && *replaced == *strict);
  // Skipping checks the same grammar and limits as reading, and fails with the same message.
  json::Cursor skipper(text);
  const bool skipped = skipper.begin_document() && skipper.skip() && skipper.end_document();
  check(skipped == strict.has_value());
  if (!skipped) check(skipper.error() == strict.error());
  if (!replaced) return 0;
  const json::Value& value = *replaced;

  // Values read from text are finite, so canonicalization cannot fail.
  const auto canonical = json::canonicalize(value);
  check(canonical.has_value());
  const auto reread = json::parse(*canonical);
  check(reread.has_value());
  const auto again = json::canonicalize(*reread);
  check(again.has_value() && *again == *canonical);

  for (const std::string& written : {json::to_compact(value), json::to_pretty(value)}) {
    const auto back = json::parse(written);
    check(back.has_value() && *back == value);
  }
  return 0;
}
