// The launcher's command line from arbitrary bytes: the input is the argument vector after the
// program name, words separated by NUL bytes. Parsing is pure, so a parsed request also goes
// through the profile builder, whose path escaping sees the same raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> words{"connector-sandbox"};
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) {
      words.push_back(input.substr(start));
      break;
    }
    words.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const auto request = vorhal::sandbox::parse_command_line(words);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  for (const int fd : request->networkDescriptors) {
    if (fd < vorhal::sandbox::kMinNetworkDescriptor ||
        fd > vorhal::sandbox::kMaxNetworkDescriptor) {
      std::abort();
    }
  }
  const auto profile =
      vorhal::sandbox::buildProfile(request->executable, request->workdir, request->storageWrite);
  if (!profile.starts_with("(version 1)\n") || !profile.ends_with("\n")) std::abort();
  return 0;
}
