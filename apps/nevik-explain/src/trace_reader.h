// Reads the traces connector-trace wrote: a state key's folder holds one folder per run, and a
// run folder the launch attempts of that run, each with its records in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/launcher_contract.h"
#include "common/trace_records.h"
#include "support/expected.h"

namespace vorhal::explain {

struct TraceRecord {
  std::string tag;
  std::uint64_t sequence = 0;
  std::uint64_t time_ns = 0;
  std::uint64_t extra = 0;
  std::string payload;
};

struct TraceAttempt {
  unsigned number = 0;
  trace::BeginRecord begin;          // the first segment's begin record (the earliest one kept)
  std::vector<TraceRecord> records;  // without the verdict record, which is read into `verdict`
  // How the launcher ended, as the tracer recorded it; nothing in a trace without that record.
  std::optional<launcher::LauncherVerdict> verdict;
  // Segments removed to bound the trace (first and last number), if any.
  std::optional<std::pair<unsigned, unsigned>> dropped;
  bool cut_short = false;  // the last record was not complete
};

struct TraceSet {
  std::string folder;
  std::string run_identity;  // the state directory and harness process the attempts belong to
  // The run's description (run.json); nothing when it has none or it cannot be read.
  std::optional<trace::RunDescription> run;
  std::vector<TraceAttempt> attempts;  // in attempt order
};

// Fails with a sentence naming the folder when it is not a readable run folder.
expected<TraceSet, std::string> read_trace_folder(const std::string& folder);

// The run folders in a state key's trace folder, oldest first (their names sort by time).
std::vector<std::string> list_trace_runs(const std::string& key_folder);

// True when the folder is one run's folder (rather than a state key's).
bool is_run_folder(const std::string& folder);

// Wall-clock milliseconds of an attempt's last record, from its begin time and the monotonic
// clock; nothing when the attempt does not say when it began. An end past the largest time the
// type holds is that time.
std::optional<std::int64_t> attempt_end_unix_ms(const TraceAttempt& attempt);

// The session id the host gave the attempt in "host.initialize"; empty when not recorded.
std::string attempt_session_id(const TraceAttempt& attempt);

// The records of one segment file's bytes, appended to `out`; false when the bytes end inside a
// record or a header is malformed (the records before it are kept).
bool parse_trace_segment(std::string_view bytes, std::vector<TraceRecord>& out);

// A begin record's payload; fails with the reader's error, or when it is not a trace's.
expected<trace::BeginRecord, std::string> read_begin_record(std::string_view payload);

// A run folder's run.json; fails with the reader's error.
expected<trace::RunDescription, std::string> read_run_description(std::string_view text);

}  // namespace vorhal::explain
