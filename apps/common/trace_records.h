// The JSON records of a trace (see common/trace_format.h): each segment's begin record and the
// run folder's description, run.json. connector-trace writes them with common/json_table_writer.h
// and nevik-explain reads them through the same tables, so a member's name lives only here.
//
// Every record ignores members it does not know, so a newer tracer's traces still read; only the
// begin record's format is required, so older traces, without the members added since (the
// begin record's limits.runsKept), still read. Where a reader must tell "not known" from a value
// (a time, a process id, the report's place), the member is a std::optional, written as null.
// format and version start out as the ones this tracer writes; a reader sees those defaults only
// for a run.json without them, whose format no one checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/record_table.h"
#include "common/trace_format.h"

namespace vorhal::trace {

// The bounds the tracer kept while it wrote the trace, for whoever reads it by hand.
struct TraceLimits {
  std::uint64_t segmentBytes = 0;
  std::int32_t segmentsKeptAtEnd = 0;
  std::uint64_t frameRecordBytes = 0;
  std::uint64_t stderrBytes = 0;
  std::int32_t attemptsKept = 0;
  std::int32_t runsKept = 0;
  bool operator==(const TraceLimits&) const = default;
};

constexpr auto record_table(std::type_identity<TraceLimits>) {
  using T = TraceLimits;
  return records::table<T>("struct TraceLimits", records::kIgnoreUnknown,
                           records::field("segmentBytes", &T::segmentBytes),
                           records::field("segmentsKeptAtEnd", &T::segmentsKeptAtEnd),
                           records::field("frameRecordBytes", &T::frameRecordBytes),
                           records::field("stderrBytes", &T::stderrBytes),
                           records::field("attemptsKept", &T::attemptsKept),
                           records::field("runsKept", &T::runsKept));
}

// The bounds of common/trace_format.h, as this tracer keeps them.
constexpr TraceLimits limits_in_force() {
  return {kSegmentBytes,      kKeptSegmentsAtEnd, kFrameRecordLimit,
          kStderrRecordLimit, kKeptAttempts,      kKeptRuns};
}

// The payload of the `begin` record that opens every segment of a launch attempt.
struct BeginRecord {
  std::string format{kFormatName};  // what tells a trace file from any other
  std::int32_t version = kFormatVersion;
  std::uint32_t attempt = 0;
  std::string projectDir;
  std::string stateKey;
  std::string stateDir;
  std::string stateDirIdentity;  // common/trace_format.h: state_dir_identity; empty when unknown
  std::string sandbox;           // the launcher the tracer started
  std::vector<std::string> arguments;           // the launcher's arguments, without its name
  std::optional<std::int64_t> startedAtUnixMs;  // wall clock when the attempt began
  TraceLimits limits;
  std::uint32_t segment = 0;
  // First and last number of the segments removed to bound the trace; null when none were.
  std::optional<std::vector<std::uint32_t>> droppedSegments;
  bool operator==(const BeginRecord&) const = default;
};

constexpr auto record_table(std::type_identity<BeginRecord>) {
  using T = BeginRecord;
  return records::table<T>(
      "struct BeginRecord", records::kIgnoreUnknown,
      records::field("format", &T::format, records::kRequired),
      records::field("version", &T::version), records::field("attempt", &T::attempt),
      records::field("projectDir", &T::projectDir), records::field("stateKey", &T::stateKey),
      records::field("stateDir", &T::stateDir),
      records::field("stateDirIdentity", &T::stateDirIdentity),
      records::field("sandbox", &T::sandbox), records::field("arguments", &T::arguments),
      records::field("startedAtUnixMs", &T::startedAtUnixMs), records::field("limits", &T::limits),
      records::field("segment", &T::segment),
      records::field("droppedSegments", &T::droppedSegments));
}

// The process that started the launcher (the harness), as run.json names it.
struct RunHarness {
  std::optional<std::int64_t> pid;
  std::optional<std::string> startTicks;  // its start time since boot, from /proc
  std::optional<std::string> program;     // the file name of its executable
  bool operator==(const RunHarness&) const = default;
};

constexpr auto record_table(std::type_identity<RunHarness>) {
  using T = RunHarness;
  return records::table<T>(
      "struct RunHarness", records::kIgnoreUnknown, records::field("pid", &T::pid),
      records::field("startTicks", &T::startTicks), records::field("program", &T::program));
}

// run.json: which run a run folder holds. The report's place is known only when the harness's
// command line tells it.
struct RunDescription {
  std::string format{kRunFormatName};
  std::int32_t version = kFormatVersion;
  std::string projectDir;
  std::string stateKey;
  std::string stateDir;
  std::string stateDirIdentity;
  std::optional<std::int64_t> startedAtUnixMs;
  RunHarness harness;
  std::optional<std::string> command;          // "run" or "ready"
  std::optional<std::string> mode;             // "run" for run; none for ready
  std::optional<std::string> reportPath;       // run: where the report goes
  std::optional<std::string> reportDirectory;  // ready: where each fixture's reports go
  bool operator==(const RunDescription&) const = default;
};

constexpr auto record_table(std::type_identity<RunDescription>) {
  using T = RunDescription;
  return records::table<T>(
      "struct RunDescription", records::kIgnoreUnknown, records::field("format", &T::format),
      records::field("version", &T::version), records::field("projectDir", &T::projectDir),
      records::field("stateKey", &T::stateKey), records::field("stateDir", &T::stateDir),
      records::field("stateDirIdentity", &T::stateDirIdentity),
      records::field("startedAtUnixMs", &T::startedAtUnixMs),
      records::field("harness", &T::harness), records::field("command", &T::command),
      records::field("mode", &T::mode), records::field("reportPath", &T::reportPath),
      records::field("reportDirectory", &T::reportDirectory));
}

}  // namespace vorhal::trace
