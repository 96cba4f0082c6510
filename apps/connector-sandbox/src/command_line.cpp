/*
 * Turns the argument words into a SandboxRequest, or into a message about the first word that does
 * not fit. One cursor moves left to right: the workdir and memory limit come first, in that order,
 * then storage and network options in any order up to the separator, then exactly one executable.
 * The two number parsers differ in sign and range but share one digit loop, so both reject empty
 * text, blanks and overflow alike.
 */
#include "command_line.h"

#include <limits>

#include "common/launcher_contract.h"

namespace vorhal::sandbox {
namespace {

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value at
    // 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and passes, while digit 6
    // gives 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // At most one sign is removed: "++5" then fails on its second plus, and a lone "+" fails as
  // empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<std::int32_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (negative) {
    // The negative side reaches one further, so 2147483648 is accepted only after a minus. It is
    // negated in 64 bits because the positive value does not fit in 32.
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int32_t>(*magnitude);
}

vorhal::expected<SandboxRequest, std::string> parse_command_line(
    std::span<const std::string_view> words) {
  using vorhal::unexpected;
  std::size_t at = 1;  // the program name is skipped
  const auto next = [&]() -> std::optional<std::string_view> {
    if (at >= words.size()) return std::nullopt;
    return words[at++];
  };

  SandboxRequest request;
  // An absent word is an empty optional, which never equals the option, so it gives the same
  // message as a wrong word.
  if (next() != std::optional<std::string_view>(launcher::kWorkdirOption)) {
    return unexpected(std::string("expected --workdir"));
  }
  const auto workdir = next();
  if (!workdir) return unexpected(std::string("missing workdir"));
  request.workdir = std::string(*workdir);
  if (next() != std::optional<std::string_view>(launcher::kMemoryOption)) {
    return unexpected(std::string("expected --memory-mib"));
  }
  // Only ASCII digits are accepted, so a word that is not valid UTF-8 fails here as well.
  const auto limit_word = next();
  const auto limit = limit_word ? parse_unsigned_decimal(*limit_word) : std::nullopt;
  if (!limit) return unexpected(std::string("invalid memory limit"));
  request.memoryMiB = *limit;

  for (;;) {
    const auto word = next();
    if (!word) return unexpected(std::string("expected command separator"));
    if (*word == launcher::kStorageWriteOption) {
      if (request.storageWrite) {
        return unexpected(std::string("storage-write may only be declared once"));
      }
      request.storageWrite = true;
    } else if (*word == launcher::kNetworkFdOption) {
      const auto value_word = next();
      const auto fd = value_word ? parse_signed_decimal(*value_word) : std::nullopt;
      if (!fd || *fd < kMinNetworkDescriptor || *fd > kMaxNetworkDescriptor) {
        return unexpected(std::string("invalid network broker descriptor"));
      }
      // Duplicates are found by number, not spelling: "3" followed by "+3" is refused.
      if (!request.networkDescriptors.insert(*fd).second) {
        return unexpected(std::string("network broker descriptor may only be declared once"));
      }
    } else if (*word == launcher::kEndOfOptions) {
      break;
    } else {
      return unexpected(std::string("unsupported sandbox option"));
    }
  }

  const auto executable = next();
  if (!executable) return unexpected(std::string("missing executable"));
  request.executable = std::string(*executable);
  if (at < words.size()) return unexpected(std::string("connector arguments are not supported"));
  return request;
}

}  // namespace vorhal::sandbox
