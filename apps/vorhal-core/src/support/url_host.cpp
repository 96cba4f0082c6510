// The URL host parser: IPv6 and IPv4 literals, domains through IDNA, opaque hosts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/icu_idna.h"
#include "support/url_detail.h"

namespace vorhal::url::detail {

namespace {

// Stands for a read past the end of the input. It lies above U+10FFFF, so no real code point
// equals it and a NUL in the input does not pass for the end.
constexpr char32_t kEnd = 0xFFFFFFFF;

// "%" is absent here, so an opaque host may keep its percent escapes; the domain check below adds
// it.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case U' ':
    case U'#':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'@':
    case U'[':
    case U'\\':
    case U']':
    case U'^':
    case U'|':
      return true;
    default:
      return false;
  }
}

// Applied to the ASCII form after percent-decoding, so "a%2Fb" is refused for its decoded "/", and
// "a%25b" for the "%" that is left after the single decoding pass.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == U'%' || c == 0x7F;
}

// Fills the pieces from the left, notes where "::" stood, and at the end moves the pieces after it
// to the right. The caller has already removed the brackets. Without "::" exactly eight pieces are
// required.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address = {};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEnd; };

  // A leading colon is valid only as half of "::". The pair counts as one zero piece, and compress
  // holds the index just after it.
  if (at(pointer) == U':') {
    if (at(pointer + 1) != U':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEnd) {
    // Keeps the writes to address in bounds, and also refuses a "::" that follows eight pieces.
    if (piece_index == 8) return std::nullopt;
    // The colon after a piece is consumed further down, so one met here completes a "::". A second
    // "::" would make the lengths of the two zero runs ambiguous.
    if (at(pointer) == U':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      const char32_t c = ascii_lower(at(pointer));
      value = value * 16 + (c <= U'9' ? c - U'0' : c - U'a' + 10);
      ++pointer;
      ++length;
    }
    if (at(pointer) == U'.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so step back and read them again as decimal.
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEnd) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == U'.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - U'0';
          // The unset state tells a first digit from a leading zero: "0" is accepted, "01" is not.
          // Checking against 255 after each digit keeps a long number from overflowing.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 192 * 256 + 168 = 0xc0a8. The
        // index therefore moves on only after the second and fourth.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == U':') {
      ++pointer;
      if (at(pointer) == kEnd) return std::nullopt;
    } else if (at(pointer) != kEnd) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// Numbers beyond this cannot be part of an IPv4 address; saturating here keeps the arithmetic
// in range without changing which inputs fail.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// The prefix picks the radix: "0x10" is 16 and "010" is 8. A bare "0x" yields 0, while an empty
// part or a digit outside the radix, as in "08", fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : input) {
    const char32_t c = ascii_lower(static_cast<unsigned char>(ch));
    unsigned digit = 0;
    if (is_ascii_digit(c)) {
      digit = c - U'0';
    } else if (c >= U'a' && c <= U'f') {
      digit = c - U'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > kIpv4NumberCap) value = kIpv4NumberCap;
  }
  return value;
}

// The last dot-separated part, ignoring one trailing empty part ("1.2.3." ends in "3").
std::string_view last_part(std::string_view input) {
  if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
  const std::size_t dot = input.rfind('.');
  return dot == std::string_view::npos ? input : input.substr(dot + 1);
}

bool ends_in_a_number(std::string_view input) {
  const std::string_view last = last_part(input);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers = {};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    if (count == numbers.size()) return std::nullopt;  // more than four parts
    const std::size_t dot = input.find('.', start);
    const auto number = parse_ipv4_number(input.substr(start, dot - start));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the others leave. "127.1" has count 2, so the limit is 1 <<
  // 24 and the address is (127 << 24) + 1, or 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

bool has_ace_label(std::u32string_view domain) {
  for (std::size_t start = 0; start <= domain.size();) {
    // Without a further dot the label runs to the end of the domain, and start then becomes size()
    // + 1, which ends the loop.
    const std::size_t dot = std::min(domain.find(U'.', start), domain.size());
    const std::u32string_view label = domain.substr(start, dot - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == U'x' && ascii_lower(label[1]) == U'n' &&
        label[2] == U'-' && label[3] == U'-') {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

// UTS #46 ToASCII of the whole domain. An ASCII domain without a Punycode label comes out of it
// lower-cased and otherwise unchanged, so that case skips ICU.
std::optional<std::string> uts46_to_ascii(std::u32string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; });
  std::string out;
  if (ascii && !has_ace_label(domain)) {
    for (const char32_t c : domain) out.push_back(static_cast<char>(ascii_lower(c)));
    return out;
  }
  std::string utf8;
  for (const char32_t c : domain) append_utf8(utf8, c);
  return icu::domain_to_ascii(utf8);
}

std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
  auto result = uts46_to_ascii(domain);
  // An empty domain fails here, whereas an empty opaque host is accepted as kEmpty.
  if (!result || result->empty()) return std::nullopt;
  for (const char ch : *result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return result;
}

// Works on UTF-8 bytes because an escape stands for a byte: a literal U+00E9 and "%C3%A9" both
// yield C3 A9. A "%" without two hexadecimal digits after it is kept as it is.
std::string percent_decode(std::u32string_view input) {
  std::string bytes;
  for (const char32_t c : input) append_utf8(bytes, c);
  std::string out;
  out.reserve(bytes.size());
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() &&
        is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
      out.push_back(static_cast<char>(hex(bytes[i + 1]) * 16 + hex(bytes[i + 2])));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

std::optional<Host> parse_opaque_host(std::u32string_view input) {
  Host host;
  for (const char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    append_percent_encoded(host.text, c, EncodeSet::kC0Control);
  }
  host.kind = host.text.empty() ? HostKind::kEmpty : HostKind::kOpaque;
  return host;
}

}  // namespace

}  // namespace vorhal::url::detail

namespace vorhal::url {

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before the run has already written one colon, so only a run at the very start
      // needs both: 1:0:0:0:0:0:0:1 is built as "1:", ":" and "1".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char digits[4];
    int count = 0;
    unsigned value = pieces[i];
    // Digits come out lowest first and are then written in reverse. The body runs once even for
    // zero, so a lone zero piece prints "0".
    do {
      digits[count++] = kHex[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (count > 0) out.push_back(digits[--count]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace vorhal::url

namespace vorhal::url::detail {

std::optional<Host> parse_host(std::u32string_view input, bool is_opaque) {
  Host host;
  // Tested before is_opaque, so IPv6 literals are parsed alike for both kinds of URL.
  if (!input.empty() && input.front() == U'[') {
    if (input.back() != U']' || input.size() < 2) return std::nullopt;
    const auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    host.kind = HostKind::kIpv6;
    host.ipv6 = *pieces;
    host.text.push_back('[');
    host.text += serialize_ipv6(*pieces);
    host.text.push_back(']');
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  const bool plain =
      std::all_of(input.begin(), input.end(), [](char32_t c) { return c < 0x80 && c != U'%'; });
  // The decoded string is a temporary that lives until the end of this statement, and the argument
  // only views it. Storing that argument in a variable first would leave the view dangling.
  auto ascii_domain = domain_to_ascii(plain ? input : decode_utf8(percent_decode(input)));
  if (!ascii_domain) return std::nullopt;
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    host.kind = HostKind::kIpv4;
    host.ipv4 = *address;
    host.text = serialize_ipv4(*address);
    return host;
  }
  host.kind = HostKind::kDomain;
  host.text = std::move(*ascii_domain);
  return host;
}

}  // namespace vorhal::url::detail
