#include "cli/command_line.h"

#include "support/utf8.h"

namespace vorhal::cli {
namespace {

constexpr std::string_view kExpectedCommand = "expected status, run, or ready";

std::optional<std::string>* option_field(CommandLineArguments& out, std::string_view name) {
  if (name == "--output") return &out.output;
  if (name == "--project") return &out.project;
  if (name == "--sandbox") return &out.sandbox;
  if (name == "--scenario") return &out.scenario;
  if (name == "--executable") return &out.executable;
  if (name == "--tarsel-url") return &out.tarselUrl;
  return nullptr;
}

}  // namespace

expected<CommandLineArguments, std::string> parse_command_line(
    std::span<const std::string_view> args) {
  // Every word becomes text that is printed, compared and stored; a word that is not UTF-8 is
  // refused outright rather than carried along in a mangled form.
  for (std::string_view arg : args) {
    if (!is_valid_utf8(arg)) {
      return unexpected(std::string("command-line arguments must be valid UTF-8"));
    }
  }
  if (args.empty()) return unexpected(std::string(kExpectedCommand));

  CommandLineArguments out;
  out.command = std::string(args[0]);
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string_view name = args[i];
    // The missing value is reported before the name is looked at.
    if (i + 1 >= args.size()) return unexpected("missing value for " + std::string(name));
    auto* field = option_field(out, name);
    if (field == nullptr) {
      return unexpected("unknown Connector Nevik option: " + std::string(name));
    }
    *field = std::string(args[i + 1]);
  }
  return out;
}

}  // namespace vorhal::cli
