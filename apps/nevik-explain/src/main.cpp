// nevik-explain REPORT [--project DIR] [--trace DIR] [--json] [--html FILE]
// nevik-explain --help
//
// Says why a fixture run ended as it did. Exit status 0 when the report passed and nothing was
// found, 1 otherwise, 2 when the input cannot be used (nothing is printed on standard output then).
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "explain.h"
#include "page.h"

namespace {

constexpr int kInputError = 2;
constexpr char kUsage[] =
    "usage: nevik-explain REPORT [--project DIR] [--trace DIR] [--json] [--html FILE]";
// Asked for, the usage is the program's output: standard output and status 0.
constexpr char kHelp[] =
    "usage: nevik-explain REPORT [--project DIR] [--trace DIR] [--json] [--html FILE]\n"
    "       nevik-explain --help\n"
    "\n"
    "Says why a fixture run of ov-vorhal-connector-nevik ended as it did: the rule that ended\n"
    "it, each launch attempt, the evidence against the fixture, and what the payload schemas\n"
    "say about every observation. REPORT is the run's report file.\n"
    "\n"
    "  --project DIR  the connector project (found by itself when REPORT is inside it or the\n"
    "                 current directory is the project)\n"
    "  --trace DIR    a trace folder recorded by connector-trace (found by itself in the\n"
    "                 project: the trace of exactly the report's run)\n"
    "  --json         one JSON object instead of text\n"
    "  --html FILE    also write the run's timeline page, one self-contained HTML file\n"
    "  --help         this text\n"
    "\n"
    "Exit status: 0 when the run passed and nothing was found, 1 otherwise, 2 when the input\n"
    "cannot be used (one line on standard error then).\n"
    "See nevik-explain(1).\n";

// Returns the exit status as well as printing, so that callers can report and leave in one
// statement.
int input_error(const std::string& message) {
  std::fprintf(stderr, "nevik-explain: %s\n", message.c_str());
  return kInputError;
}

// write may accept only part of the text, so the loop drops what was taken and sends the rest.
// Going straight to the descriptor, without a stdio buffer, makes a failure known before the exit
// status is chosen. Empty text succeeds without a call.
bool write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vorhal::explain::ExplainRequest request;
  std::optional<std::string> report;
  bool as_json = false;
  std::optional<std::string> page;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--help") {
      // Acts as soon as it is reached, so a wrong argument before it still ends with status 2,
      // while anything after it is not looked at.
      return write_all(kHelp) ? 0 : input_error("cannot write to standard output");
    }
    if (word == "--json") {
      as_json = true;
    } else if (word == "--html") {
      if (i + 1 >= argc) return input_error(std::string("--html needs a file; ") + kUsage);
      // The next word is taken as the value whatever it looks like, and the increment keeps the
      // loop from reading it again. When an option is repeated, the last value wins.
      page = std::string(argv[++i]);
    } else if (word == "--project" || word == "--trace") {
      if (i + 1 >= argc) return input_error(std::string(word) + " needs a directory; " + kUsage);
      (word == "--project" ? request.project : request.trace) = std::string(argv[++i]);
    } else if (word.starts_with("--") || report) {
      // Reached by an unknown option or by a second report. A word with a single dash is not
      // caught as an option and counts as the report.
      return input_error("unexpected argument " + std::string(word) + "; " + kUsage);
    } else {
      report = std::string(word);
    }
  }
  if (!report) return input_error(std::string("no report given; ") + kUsage);
  request.report = *report;
  auto explanation = vorhal::explain::explain(request);
  // Leaves before the page or standard output is touched, so unusable input produces neither.
  if (!explanation) return input_error(explanation.error());
  // The timeline page is written beside the explanation printed as usual.
  if (page) {
    // A returned value is the error message, and an empty optional means success. Writing the page
    // before the text means that a page failure leaves standard output empty.
    if (const auto failed = vorhal::explain::write_page(*explanation, *page)) {
      return input_error(*failed);
    }
  }
  const std::string text = as_json ? vorhal::explain::render_json(*explanation)
                                   : vorhal::explain::render_text(*explanation);
  if (!write_all(text)) return input_error("cannot write to standard output");
  // A passed report can still give 1: one payload finding is enough, as is a harness verdict that
  // did not pass.
  return explanation->clean() ? 0 : 1;
}
