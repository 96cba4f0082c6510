/*
 * Walks the input one sequence at a time, copying well-formed ones and replacing the rest. The
 * lead byte sets the length and the range allowed for the second byte; later bytes need only be
 * continuations.
 */
#include "utf8.h"

namespace vorhal::sandbox {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) {
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the last branch together with
    // stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;  // overlong
      if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;  // overlong
      if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= second_min &&
                 static_cast<unsigned char>(bytes[j]) <= second_max;
    if (valid) {
      ++j;
      while (j < i + length) {
        if (j >= bytes.size() || !is_continuation(static_cast<unsigned char>(bytes[j]))) {
          valid = false;
          break;
        }
        ++j;
      }
    }
    if (valid) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // j stops at the first byte that did not fit, which is then judged afresh as a lead. E2 82 41
    // gives one replacement and then "A"; E0 80 gives two, since 80 is refused as second byte and
    // again as lead.
    i = j;
  }
  return out;
}

}  // namespace vorhal::sandbox
