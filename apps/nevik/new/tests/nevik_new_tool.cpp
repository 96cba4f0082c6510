// Runs write_new_project for the tests: nevik_new_tool DIR c|cpp|rust [--network]. Prints the
// failure text on standard error and exits 1 when the generator refuses.
#include <cstdio>
#include <string_view>

#include "new_project.h"

int main(int argc, char** argv) {
  using vorhal::nevik::KitLanguage;
  if (argc < 3) {
    std::fputs("usage: nevik_new_tool DIR c|cpp|rust [--network]\n", stderr);
    return 2;
  }
  vorhal::nevik::NewProjectOptions options;
  options.directory = argv[1];
  const std::string_view language = argv[2];
  options.language = language == "cpp"    ? KitLanguage::cpp
                     : language == "rust" ? KitLanguage::rust
                                          : KitLanguage::c;
  options.network = argc > 3 && std::string_view(argv[3]) == "--network";
  const auto written = vorhal::nevik::write_new_project(options);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
