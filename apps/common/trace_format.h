// The trace file format, shared by connector-trace (which writes it) and nevik-explain (which
// reads it).
//
// A trace directory holds one folder per state key, `<project>/.orvane/nevik-trace/<key>/` (see
// common/state_layout.h), and in it one folder per traced fixture run, named after the time the
// run's first launch began (`run-20261215T160512.345Z-<harness pid>`, so the newest sorts last).
// A run folder holds `run.json` (what identifies the run: its state directory, the harness
// process, the report's path and mode when the harness's command line tells them; the
// RunDescription of common/trace_records.h), `run` (the identity text the tracer compares),
// `sessions` (one line per launch attempt: its number and session id) and one or more segment
// files per launch attempt: `attempt-AAAAAA-SSSS.trace`. A segment is a sequence of records:
//
//   <tag> <sequence> <monotonic ns> <payload length> <extra>\n<payload bytes>\n
//
// The header line is plain ASCII; the payload is raw bytes (frames exactly as they crossed the
// pipe, without their line feed), so a trace reads like the conversation itself. `sequence`
// counts records across the attempt's segments. `extra` depends on the tag (below).
//
// Bounds, so a connector cannot fill the disk: a segment is closed at kSegmentBytes; an attempt
// keeps its first segment (the handshake) and its last two (where a run usually fails); the
// segments between are removed as the trace goes on, and the next segment's `begin` record says
// so. Frame payloads keep at most kFrameRecordLimit bytes, the connector's standard error at most
// kStderrRecordLimit bytes per attempt (its last kStderrTailBytes are kept for the end), a run
// keeps its newest kKeptAttempts attempts and a state key its newest kKeptRuns runs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vorhal::trace {

inline constexpr std::string_view kFormatName = "nevik-trace";
inline constexpr int kFormatVersion = 1;

// begin: the first record of every segment; payload a JSON object, common/trace_records.h's
//   BeginRecord (the attempt, its state directory, the launcher's arguments, the limits, which
//   segment this is and which were removed).
inline constexpr std::string_view kBegin = "begin";
// connector / host: one whole frame in that direction; extra = the frame's length (larger than
//   the payload when the frame was cut).
inline constexpr std::string_view kConnectorFrame = "connector";
inline constexpr std::string_view kHostFrame = "host";
// <direction>-open: a frame not finished when it was recorded: it passed kFrameRecordLimit bytes
//   (payload the first kFrameRecordLimit), or the stream went quiet or ended in the middle of it.
//   extra = bytes seen so far. A later whole frame record replaces a quiet-time snapshot.
inline constexpr std::string_view kConnectorOpen = "connector-open";
inline constexpr std::string_view kHostOpen = "host-open";
// <direction>-close: the line feed of a frame that was recorded open because it was too long;
//   extra = its whole length; no payload.
inline constexpr std::string_view kConnectorClose = "connector-close";
inline constexpr std::string_view kHostClose = "host-close";
// eof: a stream ended; payload "connector" (its standard output) or "host" (its standard input).
inline constexpr std::string_view kEof = "eof";
// stderr: bytes the launcher and the connector wrote to standard error.
inline constexpr std::string_view kStderr = "stderr";
// stderr-tail: the last bytes of standard error, when the stderr records stopped at the limit.
inline constexpr std::string_view kStderrTail = "stderr-tail";
// note: the tracer's own remark (limits reached), plain text.
inline constexpr std::string_view kNote = "note";
// verdict: how the launch ended, as common/launcher_contract.h reads the launcher's wait status
//   and failure line; payload the kind's name ("memory-limit", "crash-signal", ...), extra its
//   detail (the limit in MiB, the connector's wait status, ...). Written right after `exit`;
//   traces from before it have none, and their kind is read from the exit record the same way.
inline constexpr std::string_view kVerdict = "verdict";
// exit: the launcher ended; extra = its raw wait status; payload its verdict line (the last
//   "Vorhal connector sandbox failed: ..." line of standard error), empty when it had none.
inline constexpr std::string_view kExit = "exit";

inline constexpr std::size_t kFrameRecordLimit = 65537;  // one byte past the protocol's limit
inline constexpr std::uint64_t kSegmentBytes = 4u << 20;
inline constexpr int kKeptSegmentsAtEnd = 2;
inline constexpr std::uint64_t kStderrRecordLimit = 1u << 20;
inline constexpr std::size_t kStderrTailBytes = 4096;
inline constexpr int kKeptAttempts = 16;
inline constexpr int kKeptRuns = 5;

inline constexpr std::string_view kRunFile = "run";
inline constexpr std::string_view kRunDescription = "run.json";
inline constexpr std::string_view kSessionsFile = "sessions";
inline constexpr std::string_view kRunFolderPrefix = "run-";
inline constexpr std::string_view kRunFormatName = "nevik-trace-run";

inline std::string segment_file_name(unsigned attempt, unsigned segment) {
  char name[64];
  std::snprintf(name, sizeof name, "attempt-%06u-%04u.trace", attempt, segment);
  return name;
}

// Parses a segment file name; false for any other name.
inline bool parse_segment_file_name(std::string_view name, unsigned& attempt, unsigned& segment) {
  constexpr std::string_view kPrefix = "attempt-";
  constexpr std::string_view kSuffix = ".trace";
  if (name.size() != kPrefix.size() + 6 + 1 + 4 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name.remove_prefix(kPrefix.size());
  unsigned a = 0, s = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    const char c = name[i];
    if (i == 6) {
      if (c != '-') return false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    (i < 6 ? a : s) = (i < 6 ? a : s) * 10 + static_cast<unsigned>(c - '0');
  }
  attempt = a;
  segment = s;
  return true;
}

// Identity of a state directory in its present incarnation, as a run's description and every
// begin record give it (stateDirIdentity): every fixture run removes and recreates the directory,
// while the launch attempts of one run share it. Device, inode and birth time; empty when the
// directory cannot be looked at.
inline std::string state_dir_identity(const std::string& state_dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, state_dir.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return {};
  std::string identity = std::to_string(sx.stx_dev_major) + ":" + std::to_string(sx.stx_dev_minor) +
                         ":" + std::to_string(sx.stx_ino);
  // Without a birth time a recreated directory may get its old inode number back; the harness
  // process's identity and the explainer's checks against the report then tell runs apart.
  if (sx.stx_mask & STATX_BTIME) {
    identity.append(":")
        .append(std::to_string(sx.stx_btime.tv_sec))
        .append(".")
        .append(std::to_string(sx.stx_btime.tv_nsec));
  }
  return identity;
}

}  // namespace vorhal::trace
