/*
 * Turns the segment files of a run folder into a TraceSet, and answers small questions about runs
 * and attempts. read_trace_folder groups the files by attempt and segment number, has
 * parse_trace_segment split each into records, and sorts those records into the attempt's begin
 * record, its verdict and the rest. The functions after it list or recognise run folders, or
 * derive an end time or session id from an attempt already read. Failures that stop the reading
 * come back as a sentence in the `expected` result.
 */
#include "trace_reader.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <map>

#include "common/json_quote.h"
#include "common/trace_format.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "trace_records_json.h"

namespace vorhal::explain {
namespace {

namespace fs = std::filesystem;

// The whole text must be digits: "", "12x", "+1" and numbers above the 64-bit range are all
// refused. `out` may already be changed when this returns false.
bool parse_number(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

// A record is a header line of tag, sequence, time, payload length and extra, then the payload and
// a newline. "T 7 1000 2 0\nhi\n" gives sequence 7 and payload "hi". The length marks the
// payload's end, so a payload may itself contain newlines. Empty input is whole and adds nothing.
bool parse_trace_segment(std::string_view bytes, std::vector<TraceRecord>& out) {
  while (!bytes.empty()) {
    const std::size_t eol = bytes.find('\n');
    if (eol == std::string_view::npos) return false;
    std::string_view header = bytes.substr(0, eol);
    std::string_view fields[5];
    for (int i = 0; i < 5; ++i) {
      const std::size_t space = header.find(' ');
      // Without a further space, substr takes the rest of the line; that is allowed for the fifth
      // field only.
      fields[i] = header.substr(0, space);
      header = space == std::string_view::npos ? std::string_view{} : header.substr(space + 1);
      if (space == std::string_view::npos && i < 4) return false;
    }
    TraceRecord record;
    std::uint64_t length = 0;
    record.tag = std::string(fields[0]);
    if (!parse_number(fields[1], record.sequence) || !parse_number(fields[2], record.time_ns) ||
        !parse_number(fields[3], length) || !parse_number(fields[4], record.extra)) {
      return false;
    }
    bytes.remove_prefix(eol + 1);
    // The length is the file's word: compared without adding to it, so that no length wraps.
    if (length >= bytes.size() || bytes[length] != '\n') return false;
    record.payload = std::string(bytes.substr(0, length));
    // Cannot overrun: the check above left at least one byte after the payload, its newline.
    bytes.remove_prefix(length + 1);
    out.push_back(std::move(record));
  }
  return true;
}

expected<trace::BeginRecord, std::string> read_begin_record(std::string_view payload) {
  auto begin = json::read_document<trace::BeginRecord>(payload);
  if (!begin) return unexpected(std::move(begin.error()));
  if (begin->format != trace::kFormatName) {
    return unexpected("its format is " + json_quote(begin->format) + ", not " +
                      json_quote(trace::kFormatName));
  }
  return begin;
}

expected<trace::RunDescription, std::string> read_run_description(std::string_view text) {
  return json::read_document<trace::RunDescription>(text);
}

expected<TraceSet, std::string> read_trace_folder(const std::string& folder) {
  std::error_code ec;
  // With an error code given, a path that cannot be examined also counts as no directory and gets
  // the same message.
  if (!fs::is_directory(folder, ec)) {
    return unexpected("the trace folder " + folder + " does not exist");
  }
  TraceSet set;
  set.folder = folder;
  // Neither run file is required: without this one run_identity stays empty, and without the next
  // `run` stays unset.
  if (auto run = read_file(folder + "/" + std::string(trace::kRunFile))) set.run_identity = *run;
  if (auto description = read_file(folder + "/" + std::string(trace::kRunDescription))) {
    // One that cannot be read says nothing about the run, as if there were none.
    if (auto run = read_run_description(*description)) set.run = std::move(*run);
  }
  // Directory order is unspecified, so the maps put attempts and segments in numeric order, with
  // 10 after 9. The gap check and the choice of begin record below depend on it.
  std::map<unsigned, std::map<unsigned, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    unsigned attempt = 0, segment = 0;
    if (trace::parse_segment_file_name(entry.path().filename().string(), attempt, segment)) {
      files[attempt][segment] = entry.path();
    }
  }
  // Checked before emptiness, so that a folder that failed to list is not reported as one without
  // trace files.
  if (ec) return unexpected("the trace folder " + folder + " cannot be read");
  if (files.empty()) {
    return unexpected("the folder " + folder + " holds no connector-trace files of one run");
  }
  for (const auto& [number, segments] : files) {
    TraceAttempt attempt;
    attempt.number = number;
    unsigned previous = 0;
    bool begun = false;
    for (const auto& [segment, path] : segments) {
      // Zero stands for no segment seen yet. With segments 1, 4 and 5 on disk, reaching 4 sets
      // `dropped` to 2 and 3.
      if (previous != 0 && segment != previous + 1) {
        attempt.dropped = std::make_pair(previous + 1, segment - 1);
      }
      previous = segment;
      const auto bytes = read_file(path.string());
      if (!bytes) return unexpected("the trace file " + path.string() + " cannot be read");
      std::vector<TraceRecord> records;
      const bool whole = parse_trace_segment(*bytes, records);
      // Each segment must open with a begin record, not just the first. A file cut short later on
      // passes, since its complete records were kept; one cut inside its first record does not.
      if (records.empty() || records.front().tag != trace::kBegin) {
        return unexpected("the file " + path.string() + " is not a connector-trace file");
      }
      if (!begun) {
        auto begin = read_begin_record(records.front().payload);
        if (!begin) {
          return unexpected("the file " + path.string() +
                            " is not a connector-trace file: " + begin.error());
        }
        attempt.begin = std::move(*begin);
        begun = true;
      }
      // Skips the begin record, which the check above guarantees is there. Those of later segments
      // are dropped here too.
      for (auto it = records.begin() + 1; it != records.end(); ++it) {
        if (it->tag == trace::kVerdict) {
          // A kind this reader does not know is no verdict: the exit record is read instead.
          if (const auto kind = launcher::verdict_kind_from_name(it->payload)) {
            attempt.verdict = launcher::LauncherVerdict{*kind, it->extra};
          }
          continue;
        }
        attempt.records.push_back(std::move(*it));
      }
      if (!whole) attempt.cut_short = true;
    }
    set.attempts.push_back(std::move(attempt));
  }
  return set;
}

// A folder that cannot be opened gives an empty list. is_directory follows symbolic links, hence
// the separate test that keeps links out.
std::vector<std::string> list_trace_runs(const std::string& key_folder) {
  std::vector<std::string> runs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(key_folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(trace::kRunFolderPrefix) && entry.is_directory(ec) &&
        !entry.is_symlink(ec)) {
      runs.push_back(entry.path().string());
    }
  }
  std::sort(runs.begin(), runs.end());
  return runs;
}

bool is_run_folder(const std::string& folder) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(folder) / std::string(trace::kRunFile), ec);
}

// Example: a start of 1000 ms with records at 5000000 ns and 12500000 ns gives 7 whole
// milliseconds, so 1007. If the last time is before the first, the min makes the difference zero
// instead of letting the unsigned subtraction wrap.
std::optional<std::int64_t> attempt_end_unix_ms(const TraceAttempt& attempt) {
  const auto& started = attempt.begin.startedAtUnixMs;
  if (!started || attempt.records.empty()) return std::nullopt;
  // The begin record's own time is not kept with the records; the first record follows it
  // within the same moment.
  const std::uint64_t first = attempt.records.front().time_ns;
  const std::uint64_t last = attempt.records.back().time_ns;
  // Both numbers are the file's word: an end past the last representable time is that time.
  const auto elapsed_ms = static_cast<std::int64_t>((last - std::min(first, last)) / 1000000);
  std::int64_t end = 0;
  if (__builtin_add_overflow(*started, elapsed_ms, &end)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return end;
}

// Only the first host frame is considered. If it does not parse, or is not a host.initialize with
// a string id, the answer is empty and later frames are not tried.
std::string attempt_session_id(const TraceAttempt& attempt) {
  for (const auto& record : attempt.records) {
    if (record.tag != trace::kHostFrame) continue;
    auto value = json::parse(record.payload);
    if (!value || !value->is_object()) return {};
    const auto& o = value->as_object();
    const auto* type = o.if_contains("type");
    const auto* id = o.if_contains("sessionId");
    if (type && *type == json::Value("host.initialize") && id && id->is_string()) {
      return std::string(id->as_string());
    }
    return {};
  }
  return {};
}

}  // namespace vorhal::explain
