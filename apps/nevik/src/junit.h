// JUnit XML for CI: one test suite, one test case per fixture run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.h"

namespace vorhal::nevik {

struct JUnitCase {
  std::string name;       // the fixture id, with the run's mode for a release
  std::string classname;  // the project
  double seconds = 0;
  std::optional<std::string> failureType;  // the failure code; nothing when it passed
  std::string failureMessage;              // the cause
  std::string output;                      // the explanation, as the case's system-out
};

// Text made fit for an XML attribute or element: markup characters escaped, and characters XML
// 1.0 cannot hold (most control characters, bytes that are not UTF-8) written as visible escapes.
std::string xml_text(std::string_view text);

std::string junit_document(std::string_view suite, const std::vector<JUnitCase>& cases);

// Writes the document to `path` (its folder must exist); the failure is a sentence.
expected<void, std::string> write_junit(const std::string& path, std::string_view suite,
                                        const std::vector<JUnitCase>& cases);

}  // namespace vorhal::nevik
