/*
 * Checks how a NevikReport is turned into JSON, in three forms: the indented file, compact text in
 * declared order, and compact text with sorted members handed out in pieces. failed_report()
 * builds a report with sources, events, an observation and an error code, and three of the tests
 * start from it. The file form is compared with stored golden files. The streamed form is compared
 * with whole_value_print(), which reaches the same text by another route, through a parsed value.
 */
#include "run/nevik_report.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cli/output_files.h"
#include "test_support.h"

namespace vorhal::cli {
namespace {

using run::NevikReport;
using run::RunEvidenceRecord;

std::string golden(std::string_view name) {
  return vorhal::testing::read_file(std::filesystem::path(VORHAL_SOURCE_DIR) /
                                    "apps/vorhal-core/tests/cli/golden" / name);
}

// Events, sources and observations are collected in a RunEvidence first, and copy_evidence() fills
// the report from what take() hands over, so everything has to be recorded before that call. The
// status is left at its default; the tests that need "passed" set it themselves.
NevikReport failed_report() {
  NevikReport report;
  report.mode = "run";
  report.project = "Weather station";
  report.scenario = "smoke";
  report.zeroGrantProfile = true;
  report.compatibility.activityContributionId = "acme.monitor";
  report.compatibility.connectorProtocols = {{"acme.reading", 1, "sha256:11"}};
  report.compatibility.tarselConnected = true;

  run::RunEvidence evidence;
  record_event(evidence, "host.initialize", std::nullopt);
  record_event(evidence, "host.restart", "1");
  // The quote, tab and non-ASCII letter make the display name exercise string escaping. The
  // objects here and in the observation below list their keys out of order (z before a, b before
  // a, d before c), so output that kept the given order would show up.
  supervisor::ConnectorSource source{"station-1", "acme.station", "Station \"1\"\t/\u00e9",
                                     boost::json::parse(R"({"z":{},"a":[]})").as_object()};
  evidence.append_sources(std::span(&source, 1));
  supervisor::ConnectorObservation observation{
      "e1",
      {"acme.reading", 1, "sha256:11"},
      "station-1",
      "2026-01-01T00:00:00Z",
      "2026-01-01T00:00:01Z",
      boost::json::parse(R"({"b":1,"a":{"d":true,"c":null}})").as_object()};
  evidence.record_new(observation, run::kDispositionEngineAccepted);
  copy_evidence(report, evidence.take());
  report.diagnostics.push_back(
      "Connector completed but its evidence did not match the selected fixture.");
  report.errorCode = "fixture_mismatch";
  return report;
}

TEST(NevikReport, FileMatchesTheGoldenLayoutByteForByte) {
  vorhal::testing::TempDir dir;
  const auto path = dir.path() / "report.json";
  ASSERT_TRUE(write_record_file(path.string(), failed_report()));
  EXPECT_EQ(vorhal::testing::read_file(path), golden("nevik_report_failed.json"));
}

// An unset errorCode must leave its key out altogether, not print it as null, and the file must
// end at the closing brace.
TEST(NevikReport, EmptyPassedReportHasOneLineArraysAndNoErrorCode) {
  NevikReport report;
  report.mode = "replay";
  report.status = "passed";
  report.project = "P";
  report.scenario = "s";
  vorhal::testing::TempDir dir;
  const auto path = dir.path() / "report.json";
  ASSERT_TRUE(write_record_file(path.string(), report));
  const std::string text = vorhal::testing::read_file(path);
  EXPECT_EQ(text, golden("nevik_report_empty.json"));
  EXPECT_EQ(text.find("errorCode"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(NevikReport, CompactFormKeepsDeclaredOrderWithErrorCodeLast) {
  json::Writer writer(json::Style::kCompact);
  write_record(writer, failed_report());
  const std::string text = std::move(writer).text();
  // "Weather" has 7 letters, so the first space or line feed of the whole text must be the one
  // inside the project name. A separator with padding anywhere earlier would be found first.
  EXPECT_EQ(text.find_first_of(" \n"), text.find("Weather station") + 7);  // only inside strings
  // The searched text includes the closing brace, so a match that ends where the text ends makes
  // errorCode the last member of the outermost object.
  EXPECT_EQ(text.rfind(R"(,"errorCode":"fixture_mismatch"})"),
            text.size() - std::string_view(R"(,"errorCode":"fixture_mismatch"})").size());
  // Sequence numbers start at 1, and an event recorded with std::nullopt has no detail member.
  EXPECT_NE(text.find(R"({"sequence":1,"event":"host.initialize"},{"sequence":2,)"),
            std::string::npos);
  // The payload was given as b, a with d, c inside. It comes out sorted at both depths although
  // this writer was never told to sort, so declared order applies to the report's own members but
  // not to a payload.
  EXPECT_NE(text.find(R"("payload":{"a":{"c":null,"d":true},"b":1})"), std::string::npos);
  // Same content as the pretty file.
  EXPECT_EQ(boost::json::parse(text), boost::json::parse(golden("nevik_report_failed.json")));
}

// What printing gave when a passed report was first turned into a generic value: members sorted
// at every depth, compact.
std::string whole_value_print(const NevikReport& report) {
  // Any member order would do for this first pass, since the text is parsed again and to_compact()
  // does the sorting. That makes it a reference that does not depend on set_sorted_members().
  json::Writer declared(json::Style::kCompact);
  write_record(declared, report);
  return json::to_compact(boost::json::parse(declared.text()));
}

TEST(NevikReport, StreamedResultEqualsTheWholeValuePrint) {
  NevikReport report = failed_report();
  report.status = "passed";
  report.errorCode.reset();
  // More observations with nested payloads, escapes and non-ASCII text, and events with and
  // without detail.
  run::RunEvidence evidence;
  for (int i = 0; i < 3; ++i) {
    supervisor::ConnectorObservation observation{
        "\u00e9v\"" + std::to_string(i),
        {"acme.reading", 1, "sha256:11"},
        "station-\u00e9",
        "2026-01-01T00:00:00Z",
        "2026-01-01T00:00:01Z",
        boost::json::parse(
            R"({"z":[{"y":"\u00e9\"\\","x":[]},{}],"\u00e9":1.5,"A":{"q\n":null,"p":-3},"":"\u0001"})")
            .as_object()};
    evidence.record_new(observation, run::kDispositionNevikAccepted);
    record_event(evidence, "connector.observation", "\u00e9\t\"" + std::to_string(i));
    record_event(evidence, "host.stop", std::nullopt);
  }
  copy_evidence(report, evidence.take());

  // Streamed as the program prints: sorted members, handed to the output in small pieces.
  for (const std::size_t threshold : {std::size_t{1}, std::size_t{64}, std::size_t{1} << 20}) {
    // The thresholds run from 1 through 64 to 1,048,576, the last far larger than this report, so
    // the text must not depend on where it is cut into chunks.
    json::Writer printer(json::Style::kCompact);
    printer.set_sorted_members(true);
    std::string printed;
    printer.set_sink([&](std::string_view chunk) { printed += chunk; }, threshold);
    write_record(printer, report);
    // Whatever the sink has not received yet is still in the writer; without this the end of the
    // text would be missing from the comparison.
    printed += printer.text();
    EXPECT_EQ(printed, whole_value_print(report)) << "threshold " << threshold;
  }
}

}  // namespace
}  // namespace vorhal::cli
