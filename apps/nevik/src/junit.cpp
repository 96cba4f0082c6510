/*
 * Builds the whole report as one string and then writes it in one go. junit_document passes over
 * the cases twice: first to total the outcomes and times, because these stand as attributes in the
 * opening tags, then to write one testcase element per case. Caller text reaches the document
 * through xml_text, while numbers and element names go in directly.
 */
#include "junit.h"

#include <cstdio>

#include "common/markup_escape.h"
#include "support/file_io.h"
#include "support/os_error.h"
#include "terminal.h"

namespace vorhal::nevik {

std::string xml_text(std::string_view text) {
  // printable() leaves tab and (here) line feed, and escapes every other control character and
  // every byte that is not UTF-8, which is exactly what XML 1.0 cannot carry.
  return markup::escape(printable(text, true), "&apos;");
}

std::string junit_document(std::string_view suite, const std::vector<JUnitCase>& cases) {
  using Outcome = JUnitCase::Outcome;
  std::size_t failures = 0, errors = 0, skipped = 0;
  // The sum of the cases' own times, so cases that ran side by side add up to more than the time
  // that passed.
  double total = 0;
  for (const auto& c : cases) {
    // A comparison adds 1 or 0, so a case raises at most one counter; passed cases show only in
    // the tests total.
    failures += c.outcome == Outcome::kFailed;
    errors += c.outcome == Outcome::kError;
    skipped += c.outcome == Outcome::kSkipped;
    total += c.seconds;
  }
  auto seconds = [](double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return std::string(buf);
  };
  // Shared by both opening tags, so their numbers cannot differ; the skipped count is added to the
  // inner testsuite alone.
  const std::string counts = "tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"" + xml_text(suite) + "\" " + counts + " time=\"" + seconds(total) +
         "\">\n";
  out += "  <testsuite name=\"" + xml_text(suite) + "\" " + counts + " skipped=\"" +
         std::to_string(skipped) + "\" time=\"" + seconds(total) + "\">\n";
  for (const auto& c : cases) {
    out += "    <testcase name=\"" + xml_text(c.name) + "\" classname=\"" + xml_text(c.classname) +
           "\" time=\"" + seconds(c.seconds) + "\"";
    // Only a passed case without output has no child element and closes itself; a passed one with
    // output takes the long form below.
    if (c.outcome == Outcome::kPassed && c.output.empty()) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    switch (c.outcome) {
      case Outcome::kPassed:
        break;
      case Outcome::kFailed:
      case Outcome::kError: {
        const char* element = c.outcome == Outcome::kFailed ? "failure" : "error";
        // The message is written twice, as the attribute and as the element's body.
        out += std::string("      <") + element + " message=\"" + xml_text(c.failureMessage) +
               "\" type=\"" + xml_text(c.failureType) + "\">" + xml_text(c.failureMessage) + "</" +
               element + ">\n";
        break;
      }
      case Outcome::kSkipped:
        out += "      <skipped message=\"" + xml_text(c.failureMessage) + "\"/>\n";
        break;
    }
    if (!c.output.empty()) out += "      <system-out>" + xml_text(c.output) + "</system-out>\n";
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

expected<void, std::string> write_junit(const std::string& path, std::string_view suite,
                                        const std::vector<JUnitCase>& cases) {
  // The error is turned into text here, so callers get a sentence with the path and never an error
  // number.
  if (auto written = write_file(path, junit_document(suite, cases)); !written) {
    return unexpected("cannot write " + path + ": " + os_error_text(written.error()));
  }
  return {};
}

}  // namespace vorhal::nevik
