// The pieces of nevik that decide what reaches a person or a file: printable text, XML text,
// the settings file and the protocol-mix check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "junit.h"
#include "project_settings.h"
#include "run/nevik_report.h"
#include "terminal.h"
#include "test_support.h"
#include "verdict.h"

namespace vorhal::nevik {
namespace {

using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// The input goes through printable one byte sequence at a time: valid UTF-8 and tabs stay, while
// control bytes and malformed UTF-8 turn into a backslash, an x and two lowercase hex digits.
TEST(Printable, ControlSequencesAndBadBytesBecomeVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the offending byte is replaced, so ESC [2J becomes \x1b[2J with its tail still readable.
  // The C1 row is valid UTF-8 (c2 9b is U+009B) yet must be escaped, both bytes separately. Its
  // literal is split in two because a hex escape would otherwise swallow the digits 31 that
  // follow.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"tab\tkept", "tab\tkept"},
      {"line\nfeed", "line\\x0afeed"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},                // CSI as a C1 control
      {"cut \xe2\x82", "cut \\xe2\\x82"},  // a sequence cut short
      {"bad \xff\xfe", "bad \\xff\\xfe"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
  // With true as the second argument a line feed passes through; the table above shows the default
  // turning it into \x0a.
  EXPECT_EQ(printable("two\nlines", true), "two\nlines");
}

TEST(XmlText, EscapesMarkupAndWhatXmlCannotHold) {
  EXPECT_EQ(xml_text("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  // The explicit length of 9 carries the embedded NUL into the string; without it the constructor
  // would stop after "nul".
  EXPECT_EQ(xml_text(std::string("nul\0 esc\x1b", 9)), "nul\\x00 esc\\x1b");
  using Outcome = JUnitCase::Outcome;
  // One case per outcome, so each of the three counters in the header must come out as 1 and the
  // total as 4. The failed case also puts markup into its name and message and a control byte into
  // its output.
  const std::string doc = junit_document(
      "suite",
      {{"ok", "p", 0.5, Outcome::kPassed, "", "", ""},
       {"bad<1>", "p", 1.25, Outcome::kFailed, "protocol_failed", "rule: \"x\" & y", "text\x01"},
       {"later", "p", 0, Outcome::kSkipped, "", "not run", ""},
       {"build", "p", 0, Outcome::kError, "build_failed", "exit status 3", ""}});
  EXPECT_NE(doc.find("tests=\"4\" failures=\"1\" errors=\"1\" skipped=\"1\""), std::string::npos)
      << doc;
  // A skipped case carries a message but no type attribute.
  EXPECT_NE(doc.find("<skipped message=\"not run\"/>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<error message=\"exit status 3\" type=\"build_failed\">"), std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<testcase name=\"ok\" classname=\"p\" time=\"0.500\"/>"), std::string::npos);
  EXPECT_NE(doc.find("name=\"bad&lt;1&gt;\""), std::string::npos);
  EXPECT_NE(doc.find("message=\"rule: &quot;x&quot; &amp; y\" type=\"protocol_failed\""),
            std::string::npos);
  // XML 1.0 cannot hold U+0001 even as a character reference, so it appears as visible text.
  EXPECT_NE(doc.find("<system-out>text\\x01</system-out>"), std::string::npos);
}

TEST(ProjectSettings, ReadsTheTwoMembersAndRefusesTheRest) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // No settings file has been written yet: that counts as success with both members unset, not as
  // an error.
  auto none = read_settings(dir);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->executable);
  EXPECT_FALSE(none->build);

  struct Case {
    std::string file;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"executable": "bin/c", "build": "make"})", ""},
      {R"({})", ""},
      {R"({"executabel": "bin/c"})", "unknown member \"executabel\""},
      {R"({"build": 3})", "\"build\" must be a non-empty string"},
      {R"({"executable": ""})", "\"executable\" must be a non-empty string"},
      {R"([])", "must hold a JSON object"},
      {R"({"build": "make",})", "is not valid JSON"},
  };
  // Each round overwrites the same nevik.json, so a case sees its own content alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(tmp.path() / "nevik.json", c.file);
    auto settings = read_settings(dir);
    if (c.error.empty()) {
      // The streamed error() is evaluated just when the expectation fails, so it is not called on
      // a result that holds settings.
      EXPECT_TRUE(settings.has_value()) << settings.error();
    } else {
      // ASSERT leaves the test here, because the next line may read error() only if there is one.
      ASSERT_FALSE(settings.has_value());
      EXPECT_NE(settings.error().find(c.error), std::string::npos) << settings.error();
    }
  }
  write_file(tmp.path() / "nevik.json", R"({"executable": "bin/../bin/c"})");
  const auto settings = read_settings(dir);
  ASSERT_TRUE(settings.has_value());
  // A relative path from the settings is joined to the project directory and normalised:
  // bin/../bin/c ends as bin/c.
  EXPECT_EQ(resolve_executable(std::nullopt, *settings, dir), dir + "/bin/c");
  // An executable given by the caller wins over the settings, and an absolute path is returned
  // unchanged.
  EXPECT_EQ(resolve_executable(std::string("/opt/x"), *settings, dir), "/opt/x");
}

TEST(ProtocolCounts, ComparesEachTypeWithTheFixturesList) {
  project::ConnectorScenario fixture;
  fixture.expectedProtocolTypes = {"a", "b"};
  auto report_of = [](std::vector<std::string> types) {
    run::NevikReport report;
    for (std::size_t i = 0; i < types.size(); ++i) {
      supervisor::ConnectorObservation o;
      // Distinct ids e0, e1 and so on keep the observations apart even where their types repeat.
      o.sourceEventId = "e" + std::to_string(i);
      o.protocol.type = types[i];
      o.sourceId = "s";
      o.payload = json::Object{};
      report.evidence.observations.push_back(o);
    }
    return report;
  };
  // Order does not matter, just the count per type.
  EXPECT_EQ(protocol_count_difference(fixture, report_of({"b", "a"})), "");
  EXPECT_EQ(protocol_count_difference(fixture, report_of({"a", "a"})),
            "observations by protocol type: a 2, b 0; the fixture expects a 1, b 1");
  // A type the fixture does not list is still named, with an expected count of 0, so both halves
  // of the message cover the same types.
  EXPECT_EQ(protocol_count_difference(fixture, report_of({"a", "b", "c"})),
            "observations by protocol type: a 1, b 1, c 1; the fixture expects a 1, b 1, c 0");
}

// The same source event twice in one attempt is a mistake; a repeat after a restart is the
// lawful way to send an event again.
TEST(DuplicateEvents, OnlyARepeatWithinOneAttemptIsNamed) {
  auto report_of = [](std::vector<std::string> ids) {
    run::NevikReport report;
    for (const auto& id : ids) report.evidence.receipts.push_back(id, "nevik_accepted");
    return report;
  };
  EXPECT_EQ(duplicate_event_difference(report_of({"a", "b", "c"})), "");
  EXPECT_EQ(duplicate_event_difference(report_of({"a", "b", "a"})),
            "source event id \"a\" repeated within attempt 1");

  // The accepted counts cut the flat receipt list into attempts: 2 and 2 split a, b, a, b into two
  // runs of a, b, and neither repeats an id.
  supervisor::SupervisionRecord record;
  record.attempts.resize(2);
  record.attempts[0].accepted = 2;
  record.attempts[1].accepted = 2;
  run::NevikReport across = report_of({"a", "b", "a", "b"});
  across.status = "passed";
  project::LoadedProject project;
  project::ConnectorScenario fixture;
  const FixtureVerdict lawful =
      judge_fixture({&project, &fixture, &across, &record, false, std::nullopt});
  EXPECT_TRUE(lawful.passed) << lawful.failureCode;

  // The same four receipts now belong to one attempt, so the second a is a repeat. The count must
  // rise to 4 along with the resize, or the last two receipts would belong to no attempt.
  record.attempts.resize(1);
  record.attempts[0].accepted = 4;
  const FixtureVerdict repeated =
      judge_fixture({&project, &fixture, &across, &record, false, std::nullopt});
  EXPECT_FALSE(repeated.passed);
  EXPECT_EQ(repeated.failureCode, "strict_duplicate_events");
  // The verdict also marks the failure as strict, although the report itself says "passed".
  EXPECT_TRUE(repeated.strict);
}

TEST(FailureCatalogue, EveryRowHasItsTextsAndCodesAreTheReportsOwn) {
  // Walking the table itself means a newly added row is checked without touching this test.
  for (const auto& row : supervisor::kRuleCatalogue) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_FALSE(row.hint.empty());
    EXPECT_FALSE(row.summary.empty());
    // A code is snake_case: it goes into files and CI reports as it is.
    for (const char c : row.code) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << row.code;
  }
}

}  // namespace
}  // namespace vorhal::nevik
