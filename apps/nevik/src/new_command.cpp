/*
 * Turns the parsed options of the subcommand into a project request, has write_new_project carry
 * it out, and reports the result: a refusal on standard error, or the created folder and the next
 * step on standard output.
 */
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "new_project.h"
#include "terminal.h"

namespace vorhal::nevik {

int new_command(const NewOptions& options) {
  NewProjectOptions request;
  request.directory = options.directory;
  // Any word other than "cpp" or "rust" becomes C here; main's option check is what turns other
  // words away.
  request.language = options.language == "cpp"    ? KitLanguage::cpp
                     : options.language == "rust" ? KitLanguage::rust
                                                  : KitLanguage::c;
  request.network = options.network;
  if (auto written = write_new_project(request); !written) {
    std::fprintf(stderr, "nevik: %s\n", printable(written.error()).c_str());
    return kExitInput;
  }
  Terminal out(stdout);
  out.line(out.paint(Colour::kGreen, "CREATED") + "  " + printable(options.directory) + " (" +
           options.language + (options.network ? ", with a network grant" : "") + ")");
  out.line("  next: cd " + printable(options.directory) + " && nevik test");
  return kExitPassed;
}

}  // namespace vorhal::nevik
