// The launcher's command line:
//   connector-sandbox --workdir <dir> --memory-mib <mib> [--storage-write] [--network-fd <fd>]...
//                     -- <executable>
// Words are compared byte for byte; there are no short forms, no "--name=value" and no help.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace vorhal::sandbox {

struct SandboxRequest {
  std::string workdir;  // raw bytes as given
  std::uint64_t memoryMiB = 0;
  bool storageWrite = false;
  std::set<int> networkDescriptors;  // each within kMinNetworkDescriptor..kMaxNetworkDescriptor
  std::string executable;            // raw bytes as given
};

inline constexpr int kMinNetworkDescriptor = 3;
inline constexpr int kMaxNetworkDescriptor = 128;

// `words` is the whole argument vector, program name first. The error is the failure message.
vorhal::expected<SandboxRequest, std::string> parse_command_line(
    std::span<const std::string_view> words);

// Unsigned decimal that fits in 64 bits, one leading "+" allowed.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// Signed decimal that fits in 32 bits, one leading "+" or "-" allowed.
std::optional<std::int32_t> parse_signed_decimal(std::string_view text);

}  // namespace vorhal::sandbox
