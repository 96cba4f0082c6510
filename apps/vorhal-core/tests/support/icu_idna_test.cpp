#include "support/icu_idna.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorhal::icu {
namespace {

struct Case {
  const char* input;
  std::optional<std::string> ascii;
};

// ICU is loaded on first use; these cases go through the loaded library, so they fail if the
// library or one of its functions cannot be found.
TEST(IcuIdna, ConvertsThroughTheLoadedLibrary) {
  const Case cases[] = {
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.jp", "xn--wgv71a.jp"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"EXAMPLE.com", "example.com"},
      // An empty label is a VerifyDnsLength error, which the URL Standard does not check.
      {"b\xC3\xBC"
       "cher..example",
       "xn--bcher-kva..example"},
      // Bidi and joiner rules stay on; an invalid Punycode label is refused.
      {"1\xD7\x90.example", std::nullopt},
      {"a\xE2\x80\x8D"
       "b.example",
       std::nullopt},
      {"xn--a.example", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domain_to_ascii(c.input), c.ascii) << c.input;
  }
}

TEST(IcuIdna, NamesTheVersionedLibrary) {
  EXPECT_EQ(library_name().substr(0, 12), "libicuuc.so.");
  EXPECT_GT(library_name().size(), 12u);
}

}  // namespace
}  // namespace vorhal::icu
