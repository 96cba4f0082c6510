// Redaction of free text before it is printed or stored.
#pragma once

#include <string>
#include <string_view>

namespace vorhal {

// "[redacted]" when the text, with ASCII capitals lowered, contains "secret", "token",
// "password", "credential" or "authorization" anywhere; otherwise its first 160 Unicode scalar
// values (the text unchanged when shorter).
std::string redactText(std::string_view text);

// The first of those words the text holds (in lower case), or an empty view: a message that
// quotes only an excerpt of a text names the word, so that the message is redacted as the whole
// text would have been.
std::string_view sensitive_word_in(std::string_view text);

}  // namespace vorhal
