#include "support/redact.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace vorhal {
namespace {

constexpr std::array<std::string_view, 5> kSensitiveWords = {"secret", "token", "password",
                                                             "credential", "authorization"};
constexpr std::size_t kMaxScalars = 160;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view sensitive_word_in(std::string_view text) {
  // Each word is looked for at the places its first letter appears, in either case, which memchr
  // finds without a step per byte: a connector's long text costs a few passes over memory.
  for (std::string_view word : kSensitiveWords) {
    for (const char first : {word[0], static_cast<char>(word[0] - 'a' + 'A')}) {
      const char* p = text.data();
      const char* const end = text.data() + text.size();
      while (end - p >= static_cast<std::ptrdiff_t>(word.size())) {
        p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(end - p)));
        if (p == nullptr || end - p < static_cast<std::ptrdiff_t>(word.size())) break;
        std::size_t j = 1;
        while (j < word.size() && ascii_lower(p[j]) == word[j]) ++j;
        if (j == word.size()) return word;
        ++p;
      }
    }
  }
  return {};
}

std::string redactText(std::string_view text) {
  if (!sensitive_word_in(text).empty()) return "[redacted]";
  // Cut after 160 scalar values: count lead bytes, so a multi-byte character is never split.
  // Texts that reach here are UTF-8 (arguments and connector strings are validated on entry);
  // a stray continuation byte simply counts with the character before it.
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (scalars == kMaxScalars) return std::string(text.substr(0, i));
      ++scalars;
    }
  }
  return std::string(text);
}

}  // namespace vorhal
