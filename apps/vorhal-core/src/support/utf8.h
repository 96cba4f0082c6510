// UTF-8 helpers shared by the readers of outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorhal {

// Length of the well-formed UTF-8 sequence starting at the lead byte p[0] (>= 0x80), or 0 with
// `bad` set to the first offending byte (`end` when the sequence is cut short). Overlong forms,
// encoded surrogates and code points above U+10FFFF are ill-formed (RFC 3629).
std::size_t utf8_sequence_length(const char* p, const char* end, const char*& bad);

// Well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace vorhal
