// The trace's JSON records as connector-trace writes them from their tables: the bytes are the
// ones the tracer wrote when it composed each record by hand (member order, number forms, null
// for what is unknown, quoting of hostile bytes), so traces written before and after read alike.
#include "common/trace_records.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_table_writer.h"

namespace vorhal::trace {
namespace {

// Quotes, a backslash, control characters, a two-byte character and a stray byte.
const std::string kHostileDir = "/p/\"q\"\\r\x01\n\xc3\xa9\xff";
const std::string kHostileDirJson = R"("/p/\"q\"\\r\u0001\u000a)"
                                    "\xc3\xa9\xef\xbf\xbd"
                                    R"(")";

// droppedSegments stays empty and is written as null unless a test sets it. format and version are
// not assigned either: the values in the expected JSON are the record's own initial ones.
BeginRecord sample_begin() {
  BeginRecord begin;
  begin.attempt = 7;
  begin.projectDir = kHostileDir;
  begin.stateKey = "k";
  begin.stateDir = "/p/.orvane/nevik-state/k";
  begin.stateDirIdentity = "254:0:1:2.3";
  begin.sandbox = "/bin/sb";
  // A tab, and a three-byte character cut after two bytes.
  begin.arguments = {"--workdir", "/p/x", "--", "a\tb", "\xe2\x82"};
  begin.startedAtUnixMs = 1797328677142;
  // kBeginJson holds these limits as plain numbers, so changing a limit means changing the
  // expected text too.
  begin.limits = limits_in_force();
  begin.segment = 1;
  return begin;
}

// Ends right after the "segment" key, so each row adds its own number and droppedSegments. The cut
// character gives two U+FFFD, one per byte, because the writer moves on by a single byte after
// each replacement. This string is built from kHostileDirJson at start-up, so it must stay below
// it in the file.
const std::string kBeginJson =
    R"({"format":"nevik-trace","version":1,"attempt":7,"projectDir":)" + kHostileDirJson +
    R"(,"stateKey":"k","stateDir":"/p/.orvane/nevik-state/k","stateDirIdentity":"254:0:1:2.3",)"
    R"("sandbox":"/bin/sb","arguments":["--workdir","/p/x","--","a\u0009b",)"
    "\"\xef\xbf\xbd\xef\xbf\xbd\""
    R"(],"startedAtUnixMs":1797328677142,"limits":{"segmentBytes":4194304,)"
    R"("segmentsKeptAtEnd":2,"frameRecordBytes":65537,"stderrBytes":1048576,"attemptsKept":16,)"
    R"("runsKept":5},"segment":)";

// Within harness only pid is set; startTicks and program, like command, mode and both report
// members, stay empty until a test fills them.
RunDescription sample_run() {
  RunDescription run;
  run.projectDir = kHostileDir;
  run.stateKey = "k";
  run.stateDir = "/p/.orvane/nevik-state/k";
  run.stateDirIdentity = "254:0:1:2.3";
  run.startedAtUnixMs = 1797328677142;
  run.harness.pid = 4242;
  return run;
}

// Stops inside the open harness object, so a row that uses it must supply startTicks, program and
// the closing brace before command.
const std::string kRunJsonHead =
    R"({"format":"nevik-trace-run","version":1,"projectDir":)" + kHostileDirJson +
    R"(,"stateKey":"k","stateDir":"/p/.orvane/nevik-state/k","stateDirIdentity":"254:0:1:2.3",)"
    R"("startedAtUnixMs":1797328677142,"harness":{"pid":4242,)";

// Whole strings are compared, so a reordered table entry, an added space or another form of escape
// fails a row.
TEST(TraceRecords, WrittenAsTheTracerAlwaysWroteThem) {
  struct Row {
    const char* what;
    std::string written;
    std::string expected;
  };
  BeginRecord first = sample_begin();
  BeginRecord later = sample_begin();
  later.segment = 5;
  // An optional list passes through append_value twice, first to unwrap the optional and then to
  // write the elements as [2,3].
  later.droppedSegments = std::vector<std::uint32_t>{2, 3};
  // Apart from a negative time, the record keeps its initial values: numbers are written as 0,
  // texts as "", the list as [], and only the optional member as null.
  BeginRecord bare;
  bare.startedAtUnixMs = -5;
  RunDescription run = sample_run();
  run.harness.startTicks = "123456";
  run.harness.program = "ov-vorhal-connector-nevik";
  run.command = "run";
  run.mode = "run";
  run.reportPath = "/p/artifacts/r\"1.json";
  RunDescription ready = sample_run();
  ready.harness.startTicks = "123456";
  ready.harness.program = "x";
  ready.command = "ready";
  ready.reportDirectory = "/out";
  const Row rows[] = {
      {"first segment", records::to_json(first), kBeginJson + R"(1,"droppedSegments":null})"},
      {"segments dropped", records::to_json(later), kBeginJson + R"(5,"droppedSegments":[2,3]})"},
      {"nothing known", records::to_json(bare),
       R"({"format":"nevik-trace","version":1,"attempt":0,"projectDir":"","stateKey":"",)"
       R"("stateDir":"","stateDirIdentity":"","sandbox":"","arguments":[],)"
       R"("startedAtUnixMs":-5,"limits":{"segmentBytes":0,"segmentsKeptAtEnd":0,)"
       R"("frameRecordBytes":0,"stderrBytes":0,"attemptsKept":0,"runsKept":0},"segment":0,)"
       R"("droppedSegments":null})"},
      {"run", records::to_json(run),
       kRunJsonHead +
           R"("startTicks":"123456","program":"ov-vorhal-connector-nevik"},"command":"run",)"
           R"("mode":"run","reportPath":"/p/artifacts/r\"1.json","reportDirectory":null})"},
      {"ready", records::to_json(ready),
       kRunJsonHead + R"("startTicks":"123456","program":"x"},"command":"ready","mode":null,)"
                      R"("reportPath":null,"reportDirectory":"/out"})"},
      {"harness unknown", records::to_json(sample_run()),
       kRunJsonHead + R"("startTicks":null,"program":null},"command":null,"mode":null,)"
                      R"("reportPath":null,"reportDirectory":null})"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.written, row.expected) << row.what;
}

}  // namespace
}  // namespace vorhal::trace
