/*
 * Prints the usage text when called bare or with a lone --help, and otherwise passes the untouched
 * arguments to run_tracer.
 */
#include <unistd.h>

#include <string>
#include <string_view>

#include "tracer.h"

namespace {

// The host always starts a launcher with --workdir first, so a bare `connector-trace` or
// `connector-trace --help` is a person asking what this is; anything else is a launch.
bool asks_for_usage(int argc, char** argv) {
  // Only a lone --help counts: `connector-trace --help --workdir DIR` has four arguments and goes
  // to the tracer as a launch.
  return argc == 1 || (argc == 2 && std::string_view(argv[1]) == "--help");
}

int print_usage() {
  std::string text =
      "usage: connector-trace --workdir DIR --memory-mib MIB [--storage-write] [--network-fd FD]..."
      " -- EXECUTABLE\n"
      "       connector-trace --help\n"
      "\n"
      "A launcher for the --sandbox option of ov-vorhal-connector-nevik. It starts\n"
      "connector-sandbox with the same arguments, passes the connector's input and output\n"
      "through unchanged, records the conversation, the connector's standard error and the\n"
      "launcher's end below the project's .orvane/nevik-trace folder, and exits with\n"
      "connector-sandbox's own status. Name it where you would name connector-sandbox, as\n"
      "in --sandbox \"$(command -v connector-trace)\", and read a recording with\n"
      "nevik-explain.\n"
      "\n"
      "The connector-sandbox it starts: ";
  text.append(vorhal::trace::real_sandbox_path())
      .append("\nSee connector-trace(1), connector-sandbox(1) and nevik-explain(1).\n");
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may accept only part of the text, for instance on a pipe, so the loop drops what was
    // taken and sends the rest. An error or a write of nothing ends it with exit status 1.
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) return 1;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_for_usage(argc, argv)) return print_usage();
  vorhal::trace::run_tracer(argc, argv);
}
