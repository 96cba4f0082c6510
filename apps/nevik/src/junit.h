// JUnit XML for CI: one test suite, one test case per fixture run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.h"

namespace vorhal::nevik {

struct JUnitCase {
  enum class Outcome {
    kPassed,
    kFailed,   // the fixture failed: a <failure>
    kSkipped,  // never run (an earlier fixture ended the release): a <skipped>
    kError,    // nothing could run (a failed build, a refused project): an <error>
  };
  std::string name;       // the fixture id, with the run's mode for a release
  std::string classname;  // the project
  double seconds = 0;
  Outcome outcome = Outcome::kPassed;
  std::string failureType;     // the failure code
  std::string failureMessage;  // the cause, or why it was skipped
  std::string output;          // more for the reader, as the case's system-out
};

// Text made fit for an XML attribute or element: markup characters escaped, and characters XML
// 1.0 cannot hold (most control characters, bytes that are not UTF-8) written as visible escapes.
std::string xml_text(std::string_view text);

std::string junit_document(std::string_view suite, const std::vector<JUnitCase>& cases);

// Writes the document to `path` (its folder must exist); the failure is a sentence.
expected<void, std::string> write_junit(const std::string& path, std::string_view suite,
                                        const std::vector<JUnitCase>& cases);

}  // namespace vorhal::nevik
