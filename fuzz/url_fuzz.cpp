// URL parser: any bytes must parse or fail without crashing or hanging, and a parsed URL's
// serialization must parse again to the same serialization.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = vorhal::url::parse(input);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = vorhal::url::parse(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
