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

TEST(Printable, ControlSequencesAndBadBytesBecomeVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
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
  EXPECT_EQ(printable("two\nlines", true), "two\nlines");
}

TEST(XmlText, EscapesMarkupAndWhatXmlCannotHold) {
  EXPECT_EQ(xml_text("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(xml_text(std::string("nul\0 esc\x1b", 9)), "nul\\x00 esc\\x1b");
  const std::string doc = junit_document(
      "suite", {{"ok", "p", 0.5, std::nullopt, "", ""},
                {"bad<1>", "p", 1.25, "protocol_failed", "rule: \"x\" & y", "text\x01"}});
  EXPECT_NE(doc.find("tests=\"2\" failures=\"1\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("<testcase name=\"ok\" classname=\"p\" time=\"0.500\"/>"), std::string::npos);
  EXPECT_NE(doc.find("name=\"bad&lt;1&gt;\""), std::string::npos);
  EXPECT_NE(doc.find("message=\"rule: &quot;x&quot; &amp; y\" type=\"protocol_failed\""),
            std::string::npos);
  EXPECT_NE(doc.find("<system-out>text\\x01</system-out>"), std::string::npos);
}

TEST(ProjectSettings, ReadsTheTwoMembersAndRefusesTheRest) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(tmp.path() / "nevik.json", c.file);
    auto settings = read_settings(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(settings.has_value()) << settings.error();
    } else {
      ASSERT_FALSE(settings.has_value());
      EXPECT_NE(settings.error().find(c.error), std::string::npos) << settings.error();
    }
  }
  write_file(tmp.path() / "nevik.json", R"({"executable": "bin/../bin/c"})");
  const auto settings = read_settings(dir);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(resolve_executable(std::nullopt, *settings, dir), dir + "/bin/c");
  EXPECT_EQ(resolve_executable(std::string("/opt/x"), *settings, dir), "/opt/x");
}

TEST(ProtocolCounts, ComparesEachTypeWithTheFixturesList) {
  project::ConnectorScenario fixture;
  fixture.expectedProtocolTypes = {"a", "b"};
  auto report_of = [](std::vector<std::string> types) {
    run::NevikReport report;
    for (std::size_t i = 0; i < types.size(); ++i) {
      supervisor::ConnectorObservation o;
      o.sourceEventId = "e" + std::to_string(i);
      o.protocol.type = types[i];
      o.sourceId = "s";
      o.payload = json::Object{};
      report.evidence.observations.push_back(o);
    }
    return report;
  };
  EXPECT_EQ(protocol_count_difference(fixture, report_of({"b", "a"})), "");
  EXPECT_EQ(protocol_count_difference(fixture, report_of({"a", "a"})),
            "observations by protocol type: a 2, b 0; the fixture expects a 1, b 1");
  EXPECT_EQ(protocol_count_difference(fixture, report_of({"a", "b", "c"})),
            "observations by protocol type: a 1, b 1, c 1; the fixture expects a 1, b 1, c 0");
}

}  // namespace
}  // namespace vorhal::nevik
