#include "support/redact.h"

#include <array>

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
  // One pass without a lower-case copy: only bytes that can start a word are looked at closer.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char first = ascii_lower(text[i]);
    for (std::string_view word : kSensitiveWords) {
      if (word[0] != first || text.size() - i < word.size()) continue;
      std::size_t j = 1;
      while (j < word.size() && ascii_lower(text[i + j]) == word[j]) ++j;
      if (j == word.size()) return word;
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
