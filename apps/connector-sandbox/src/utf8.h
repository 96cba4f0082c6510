// Lossy UTF-8 decoding for paths that go into texts: every ill-formed sequence becomes U+FFFD,
// one replacement per maximal ill-formed subpart (the Unicode recommendation).
#pragma once

#include <string>
#include <string_view>

namespace vorhal::sandbox {

std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace vorhal::sandbox
