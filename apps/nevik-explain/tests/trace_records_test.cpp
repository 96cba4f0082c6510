// The trace's JSON records written by the tracer's writer and read by the explainer's reader from
// the same tables: what is written reads back as it was, and what the reader refuses it refuses
// with its own error, while members it does not know and members older tracers did not write
// leave a trace readable.
#include "common/trace_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json_table_writer.h"
#include "common/trace_format.h"
#include "test_support.h"
#include "trace_location.h"
#include "trace_reader.h"
#include "trace_writer.h"

namespace vorhal::explain {
namespace {

namespace fs = std::filesystem;
using vorhal::testing::TempDir;

// Each member gets a value that differs from an empty one, because the tests compare whole
// records: a member lost on the way would go unnoticed if it held its default on both sides. A
// member added to BeginRecord needs a telling value here too.
trace::BeginRecord full_begin() {
  trace::BeginRecord begin;
  begin.attempt = 3;
  // Holds what JSON text has to escape (quotes, a backslash, a control byte, a line feed) and one
  // two-byte UTF-8 character, which must come back as the same two bytes.
  begin.projectDir = "/p/\"quoted\"\\ \x01\n\xc3\xa9";
  begin.stateKey = "2df23da8b4a9f75c036d";
  begin.stateDir = "/p/.orvane/nevik-state/2df23da8b4a9f75c036d";
  begin.stateDirIdentity = "254:0:10953465:1797328677.112600223";
  begin.sandbox = "/usr/bin/connector-sandbox";
  begin.arguments = {"--workdir", "/p/.orvane/nevik-state/2df23da8b4a9f75c036d", "--", "a\tb"};
  begin.startedAtUnixMs = 1797328677142;
  // Taken from the tracer's own limits, so a changed limit needs no edit here.
  begin.limits = trace::limits_in_force();
  // The numbers fit together: an attempt keeps three segments, its first and its latest, so at
  // segment 9 the kept ones are 1, 8 and 9, and the dropped range runs from 2 to 7.
  begin.segment = 9;
  begin.droppedSegments = std::vector<std::uint32_t>{2, 7};
  return begin;
}

// Describes a run that writes one named report, so reportPath is set and reportDirectory stays
// unset. Tests that need another kind of run clear or replace members of this one.
trace::RunDescription full_run() {
  trace::RunDescription run;
  run.projectDir = "/p";
  run.stateKey = "2df23da8b4a9f75c036d";
  run.stateDir = "/p/.orvane/nevik-state/2df23da8b4a9f75c036d";
  run.stateDirIdentity = "254:0:10953465:1797328677.112600223";
  run.startedAtUnixMs = 1797328677142;
  run.harness = {4242, "123456", "ov-vorhal-connector-nevik"};
  run.command = "run";
  run.mode = "run";
  run.reportPath = "/p/artifacts/connector-nevik-report.json";
  return run;
}

TEST(TraceRecordReading, WhatTheTracerWritesReadsBack) {
  // A first segment has no dropped range before it. The unset member must read back as unset, not
  // as an empty list.
  trace::BeginRecord first = full_begin();
  first.segment = 1;
  first.droppedSegments.reset();
  trace::BeginRecord nothing_known;
  // Cleared by hand, so that an unknown start time has to come back as unknown and not as zero.
  nothing_known.startedAtUnixMs.reset();
  for (const trace::BeginRecord& begin : {full_begin(), first, nothing_known}) {
    const std::string written = records::to_json(begin);
    const auto read = read_begin_record(written);
    // Stops before the record is dereferenced, which is only valid when reading succeeded.
    ASSERT_TRUE(read) << read.error() << "\n" << written;
    EXPECT_EQ(*read, begin) << written;
  }
  // The other shape of a description: a report directory in place of a report path, and no mode.
  trace::RunDescription ready = full_run();
  ready.command = "ready";
  ready.mode.reset();
  ready.reportPath.reset();
  ready.reportDirectory = "/out";
  trace::RunDescription unknown_harness = full_run();
  unknown_harness.harness = {};
  unknown_harness.command.reset();
  unknown_harness.mode.reset();
  unknown_harness.reportPath.reset();
  for (const trace::RunDescription& run : {full_run(), ready, unknown_harness}) {
    // The line feed stands for the end of a run.json file, so the reader has to accept white space
    // after the object. A begin record above gets none, since its payload is framed by a byte
    // count.
    const std::string written = records::to_json(run) + "\n";
    const auto read = read_run_description(written);
    ASSERT_TRUE(read) << read.error() << "\n" << written;
    EXPECT_EQ(*read, run) << written;
  }
}

TEST(TraceRecordReading, EachFaultGivesTheReadersError) {
  // A row fills either begin or run. An empty begin sends the row to the run description's reader,
  // so an empty text cannot itself be tested as a begin record.
  struct Row {
    const char* what;
    std::string begin;  // a begin record's payload, or empty
    std::string run;    // a run.json, or empty
    std::string error;
  };
  // Columns count from 1 and show where reading stopped: a wrong scalar at its last character, a
  // wrong list at its opening bracket, a repeated member at the closing quote of its second name,
  // before its value is read. A missing format is known only at the closing brace, column 25 in
  // the first row. Editing a row's JSON therefore moves the column in its error.
  const Row rows[] = {
      {"begin without its format", R"({"version":1,"attempt":1})", "",
       "missing field `format` at line 1 column 25"},
      {"begin of another format", R"({"format":"nevik-trace-run"})", "",
       R"(its format is "nevik-trace-run", not "nevik-trace")"},
      {"attempt as a text", R"({"format":"nevik-trace","attempt":"7"})", "",
       "invalid type: string \"7\", expected u32 at line 1 column 37"},
      {"limits as a list", R"({"format":"nevik-trace","limits":[1]})", "",
       "invalid type: sequence, expected struct TraceLimits at line 1 column 34"},
      {"a limit as a fraction", R"({"format":"nevik-trace","limits":{"runsKept":1.5}})", "",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 48"},
      {"start time past 64 bits",
       R"({"format":"nevik-trace","startedAtUnixMs":9223372036854775808})", "",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 61"},
      {"text member null", R"({"format":"nevik-trace","stateKey":null})", "",
       "invalid type: null, expected a string at line 1 column 39"},
      {"begin member twice", R"({"format":"nevik-trace","segment":1,"segment":2})", "",
       "duplicate field `segment` at line 1 column 45"},
      {"begin not an object", "[]", "",
       "invalid type: sequence, expected struct BeginRecord at line 1 column 1"},
      {"harness pid as a text", "", R"({"harness":{"pid":"4242"}})",
       "invalid type: string \"4242\", expected i64 at line 1 column 24"},
      {"report path as a number", "", R"({"reportPath":1})",
       "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"run member twice", "", R"({"mode":"run","mode":"ready"})",
       "duplicate field `mode` at line 1 column 20"},
      {"run description cut short", "", R"({"stateKey":"k")",
       "EOF while parsing an object at line 1 column 15"},
  };
  for (const Row& row : rows) {
    if (!row.begin.empty()) {
      const auto read = read_begin_record(row.begin);
      // Ends the whole test at the first row that reads without error, since there is no error to
      // compare; a differing message lets the later rows run.
      ASSERT_FALSE(read) << row.what;
      EXPECT_EQ(read.error(), row.error) << row.what;
    } else {
      const auto read = read_run_description(row.run);
      ASSERT_FALSE(read) << row.what;
      EXPECT_EQ(read.error(), row.error) << row.what;
    }
  }
}

// Members a newer tracer may add are skipped; members an older one did not write (the runs kept,
// added with run folders) are not required, and what is unknown stays unknown.
TEST(TraceRecordReading, UnknownAndOlderRecordsStillRead) {
  // The unknown members sit at both levels, and one holds a list inside an object, so skipping has
  // to pass over a whole nested value and not just one token.
  const auto begin = read_begin_record(
      R"({"format":"nevik-trace","version":1,"attempt":1,"limits":{"segmentBytes":4194304,)"
      R"("attemptsKept":16,"futureLimit":{"x":[1]}},"segment":1,"droppedSegments":null,)"
      R"("futureMember":"x"})");
  ASSERT_TRUE(begin) << begin.error();
  EXPECT_EQ(begin->attempt, 1u);
  EXPECT_EQ(begin->limits.segmentBytes, 4194304u);
  EXPECT_EQ(begin->limits.attemptsKept, 16);
  // Zero means the trace does not say; the reader does not fill in the limit in force today.
  EXPECT_EQ(begin->limits.runsKept, 0);
  EXPECT_FALSE(begin->startedAtUnixMs);
  // An explicit null counts as absent for this optional member, whereas a null stateKey is refused
  // in the table above.
  EXPECT_FALSE(begin->droppedSegments);

  // A begin record must name its format, but a run description has no required member, so an empty
  // object is enough.
  const auto run = read_run_description("{}\n");
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->harness.pid);
  EXPECT_FALSE(run->startedAtUnixMs);
  EXPECT_FALSE(run->mode);
}

// The whole way: the tracer's own classes write a run folder, the explainer's folder reader reads
// it; a damaged begin record makes the folder unreadable with the reader's error, a damaged run
// description leaves the run undescribed.
TEST(TraceRecordReading, ARunFolderReadsBackThroughTheFiles) {
  TempDir tmp;
  const fs::path project = tmp.path() / "p";
  fs::create_directories(project);
  // Only the project folder exists on disk. The project and the key are expected back from this
  // path alone: key1 is its last part.
  const std::string state_dir = (project / ".orvane" / "nevik-state" / "key1").string();
  const auto location = trace::locate_trace(state_dir);
  ASSERT_TRUE(location);
  trace::Harness harness;
  harness.pid = 4242;
  harness.start_ticks = "123456";
  harness.program = "ov-vorhal-connector-nevik";
  harness.cwd = "/";
  harness.arguments = {"run", "--project", project.string()};
  // Has to come before the writer, which takes its folder and attempt number from the result. It
  // also leaves the run description there that is read back below.
  const auto prepared = trace::prepare_run_folder(*location, "1:2:3", harness);
  ASSERT_TRUE(prepared);
  trace::BeginRecord begin = full_begin();
  {
    trace::TraceWriter writer(prepared->folder, prepared->attempt, begin);
    ASSERT_TRUE(writer.open());
    writer.record(trace::kNote, 1, "hello", 0);
    writer.flush();
  }
  const auto set = read_trace_folder(prepared->folder);
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(set->run);
  EXPECT_EQ(set->run->stateKey, "key1");
  EXPECT_EQ(set->run->projectDir, project.string());
  EXPECT_EQ(set->run->stateDirIdentity, "1:2:3");
  EXPECT_EQ(set->run->harness, (trace::RunHarness{4242, "123456", "ov-vorhal-connector-nevik"}));
  EXPECT_EQ(set->run->command, "run");
  EXPECT_EQ(set->run->mode, "run");
  // The arguments name no output, so this is the default report path, resolved against the project
  // and not against the harness's working directory.
  EXPECT_EQ(set->run->reportPath, (project / "artifacts/connector-nevik-report.json").string());
  EXPECT_FALSE(set->run->reportDirectory);
  ASSERT_EQ(set->attempts.size(), 1u);
  // The segment number 9 and the range 2 to 7 handed to the writer do not reach the file: it puts
  // in its own count, here a first segment with nothing dropped. The other members come back as
  // given.
  begin.segment = 1;
  begin.droppedSegments.reset();
  EXPECT_EQ(set->attempts.front().begin, begin);

  const fs::path run_json = fs::path(prepared->folder) / std::string(trace::kRunDescription);
  // Well-formed JSON with a list where a text belongs, so the refusal comes from the member's
  // type.
  vorhal::testing::write_file(run_json, R"({"stateKey":["key1"]})");
  const auto undescribed = read_trace_folder(prepared->folder);
  ASSERT_TRUE(undescribed) << undescribed.error();
  EXPECT_FALSE(undescribed->run);
  EXPECT_EQ(undescribed->attempts.size(), 1u);

  const fs::path segment = fs::path(prepared->folder) / trace::segment_file_name(1, 1);
  const std::string payload = R"({"format":"nevik-trace","attempt":-1})";
  // The header's third number is the payload's length in bytes, giving "begin 1 1 37 0" here. It
  // is computed so that the framing stays right and only the JSON inside is at fault.
  vorhal::testing::write_file(
      segment, "begin 1 1 " + std::to_string(payload.size()) + " 0\n" + payload + "\n");
  const auto damaged = read_trace_folder(prepared->folder);
  ASSERT_FALSE(damaged);
  // The folder reader puts the file's path before the record reader's message. Line and column
  // count from the start of the payload, not of the file: column 36 is the 1 of -1.
  EXPECT_EQ(damaged.error(), "the file " + segment.string() +
                                 " is not a connector-trace file: invalid value: integer `-1`, "
                                 "expected u32 at line 1 column 36");
}

}  // namespace
}  // namespace vorhal::explain
