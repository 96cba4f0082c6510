#include "support/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace vorhal {
namespace {

TEST(RedactText, SensitiveWordsAnywhereInAnyAsciiCase) {
  for (const char* text : {"my secret", "AUTHORIZATION failed", "xTokenx", "Password",
                           "credentials", "preauthorizationpost"}) {
    EXPECT_EQ(redactText(text), "[redacted]") << text;
  }
  // Only ASCII capitals are folded: the Kelvin sign is not a K, dotted capital I is not an i.
  EXPECT_EQ(redactText("TO\u212AEN"), "TO\u212AEN");
  EXPECT_EQ(redactText("secr\u0130t"), "secr\u0130t");
}

TEST(RedactText, CutsAfter160ScalarValues) {
  const std::string exact(160, 'a');
  EXPECT_EQ(redactText(exact), exact);
  EXPECT_EQ(redactText(exact + "b"), exact);
  EXPECT_EQ(redactText(""), "");

  // Two-byte and four-byte characters count once each and are never split.
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "\u00e9";
  const std::string cut = redactText(wide);
  EXPECT_EQ(cut.size(), 320u);
  EXPECT_EQ(cut, wide.substr(0, 320));

  std::string mixed = std::string(159, 'x') + "\U0001F600" + "tail";
  EXPECT_EQ(redactText(mixed), std::string(159, 'x') + "\U0001F600");
}

}  // namespace
}  // namespace vorhal
