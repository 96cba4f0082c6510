/*
 * Stores a project's run history as JSON lines and its latest test as one JSON object. Both files
 * are written through replace_file(), and both readers take a missing file as no data instead of
 * an error. append_run() reads the whole index, adds one run and rewrites the newest part.
 * run_to_explain() chooses from what read_runs() returned, while trace_folder_of() searches the
 * trace folders themselves for a session id.
 */
#include "run_index.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/state_layout.h"
#include "common/trace_format.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/os_error.h"

namespace vorhal::nevik {
namespace {

namespace fs = std::filesystem;

std::string index_path(const std::string& project_dir) {
  return (fs::path(project_dir) / layout::kNevikRunIndex).string();
}

// A missing key and a value that is not a string both read as empty, so callers need only test for
// emptiness.
std::string text(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string line_of(const IndexedRun& run) {
  return json::to_compact(json::Value(json::Object{{"command", run.command},
                                                   {"invocation", run.invocation},
                                                   {"fixture", run.fixture},
                                                   {"mode", run.mode},
                                                   {"report", run.report},
                                                   {"trace", run.trace},
                                                   {"harness", run.harness},
                                                   {"verdict", run.verdict},
                                                   {"failureCode", run.failureCode},
                                                   {"cause", run.cause}})) +
         "\n";
}

// A whole new file moved over the old one: a reader never sees half of it.
expected<void, std::string> replace_file(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The scratch file lies beside its target, which keeps the rename within one folder, where it
  // replaces the old file in one step.
  const std::string scratch = path + ".new";
  if (auto written = write_file(scratch, bytes); !written) {
    return unexpected("cannot write " + scratch + ": " + os_error_text(written.error()));
  }
  fs::rename(scratch, path, ec);
  if (ec) {
    fs::remove(scratch, ec);
    return unexpected("cannot write " + path);
  }
  return {};
}

}  // namespace

std::string new_invocation() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The process id separates commands started in the same microsecond, and the time separates
  // commands that were given the same process id again.
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::vector<IndexedRun> read_runs(const std::string& project_dir) {
  std::vector<IndexedRun> runs;
  auto bytes = read_file(index_path(project_dir));
  if (!bytes) return runs;
  std::istringstream in(*bytes);
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    const json::Object& o = value->as_object();
    IndexedRun run{text(o, "command"),
                   text(o, "invocation"),
                   text(o, "fixture"),
                   text(o, "mode"),
                   text(o, "report"),
                   text(o, "trace"),
                   0,
                   text(o, "verdict"),
                   text(o, "failureCode"),
                   text(o, "cause")};
    if (const auto* h = o.if_contains("harness"); h && h->is_int64()) run.harness = h->as_int64();
    // run_to_explain() groups runs by invocation, so lines without one would merge into a single
    // false group; a run without a report is dropped as well.
    if (run.invocation.empty() || run.report.empty()) continue;
    runs.push_back(std::move(run));
  }
  return runs;
}

expected<void, std::string> append_run(const std::string& project_dir, const IndexedRun& run) {
  // Lines that read_runs() skips are not carried over, so the rewrite below removes them from the
  // file for good.
  std::vector<IndexedRun> runs = read_runs(project_dir);
  runs.push_back(run);
  // With 201 runs, from is 1 and the oldest is dropped. The comparison comes first because the
  // unsigned subtraction would wrap on a shorter list.
  const std::size_t from = runs.size() > kRunIndexKept ? runs.size() - kRunIndexKept : 0;
  std::string bytes;
  for (std::size_t i = from; i < runs.size(); ++i) bytes += line_of(runs[i]);
  return replace_file(index_path(project_dir), bytes);
}

namespace {

std::vector<std::string> texts(const json::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

json::Array array_of(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

std::optional<LastTest> read_last_test(const std::string& project_dir) {
  auto bytes = read_file((fs::path(project_dir) / layout::kNevikLastTest).string());
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Object& o = value->as_object();
  // An object that lacks some keys still gives a LastTest, with empty fields; only an unreadable
  // file or one that is not a JSON object gives nullopt.
  return LastTest{text(o, "invocation"), texts(o, "fixtures"), texts(o, "passed")};
}

expected<void, std::string> write_last_test(const std::string& project_dir, const LastTest& test) {
  return replace_file((fs::path(project_dir) / layout::kNevikLastTest).string(),
                      json::to_compact(json::Value(json::Object{
                          {"invocation", test.invocation},
                          {"fixtures", array_of(test.fixtures)},
                          {"passed", array_of(test.passed)}})) +
                          "\n");
}

std::optional<IndexedRun> run_to_explain(const std::vector<IndexedRun>& runs) {
  if (runs.empty()) return std::nullopt;
  const std::string& newest = runs.back().invocation;
  // The walk back stops at the first run of another invocation, so an older command's failure is
  // never chosen. For A failed, B failed, B passed, it returns B's failed run.
  for (auto it = runs.rbegin(); it != runs.rend() && it->invocation == newest; ++it) {
    // Any verdict but "passed" counts as a failure, including the empty one read from a line
    // without a verdict.
    if (it->verdict != "passed") return *it;
  }
  return runs.back();
}

std::string trace_folder_of(const std::string& project_dir, const std::string& state_key,
                            const std::string& session_id) {
  if (session_id.empty()) return {};
  const fs::path key_folder = fs::path(project_dir) / layout::kTracePath / state_key;
  std::error_code ec;
  // When the key folder cannot be opened, ec is set and the iterator starts at its end, so the
  // result is empty rather than an exception.
  for (const auto& entry : fs::directory_iterator(key_folder, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    auto sessions = read_file((entry.path() / trace::kSessionsFile).string());
    if (!sessions) continue;
    // "<attempt> <session id>" per line; the run's first attempt names it.
    const std::string first = "1 " + session_id + "\n";
    if (sessions->starts_with(first)) return entry.path().string();
  }
  return {};
}

}  // namespace vorhal::nevik
