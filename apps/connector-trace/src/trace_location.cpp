/*
 * Decides where a launch attempt's trace is stored and prepares that place on disk. locate_trace
 * derives the folder from the working directory by text alone, and read_harness collects the
 * parent process's details from /proc. prepare_run_folder joins both: it matches the identity text
 * stored in each run folder to reuse a run, or creates a new folder with its identity and
 * description, then prunes old data. Run names sort by time, and both the search and the pruning
 * depend on that order.
 */
#include "trace_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "common/json_table_writer.h"
#include "common/state_layout.h"
#include "common/trace_format.h"
#include "common/trace_records.h"
#include "common/unique_fd.h"
#include "trace_writer.h"

namespace vorhal::trace {
namespace {

// A path ending in a slash gives an empty component, which is why locate_trace strips trailing
// slashes first.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The root slash is kept: "/a" gives "/", while "a" has no parent and gives an empty view.
std::string_view parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

bool make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  // An existing link is not followed: the folder must be a real directory.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only a failed open gives nullopt; a read error returns the bytes gathered so far. The limit is
// tested after each append, so the result can exceed it by less than one buffer.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit = 4096) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() >= limit) break;
  }
  return bytes;
}

bool write_small_file(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());
  // O_EXCL refuses an existing name, hence the unlink before it: the file is always a new one and
  // an old link is never written through. A short write counts as failure.
  const UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  return ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::string> list_names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// Deletion relies on this list, so a new kind of trace file must be added here or its run folders
// can no longer be emptied and removed.
bool is_trace_file(std::string_view name) {
  unsigned attempt = 0, segment = 0;
  return parse_segment_file_name(name, attempt, segment) || name == kRunFile ||
         name == kRunDescription || name == kSessionsFile;
}

// Removes a run folder: only the files the tracer writes, then the folder if that emptied it
// (something else put there stays, and so does the folder).
void remove_run_folder(const std::string& folder) {
  for (const auto& name : list_names(folder)) {
    if (is_trace_file(name)) ::unlinkat(AT_FDCWD, (folder + "/" + name).c_str(), 0);
  }
  ::rmdir(folder.c_str());
}

std::string absolute(const std::string& path, const std::string& cwd) {
  // An empty path stays empty, so it ends up as null in the description instead of naming the
  // working directory. With an unknown working directory a relative path is left relative.
  if (path.empty() || path.front() == '/' || cwd.empty()) return path;
  return cwd + "/" + path;
}

// What run.json leaves null: the text when it is unknown or does not apply.
std::optional<std::string> text_or_null(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

long long unix_ms_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string describe_run(const TraceLocation& location, const std::string& state_identity,
                         const Harness& harness, long long started_ms) {
  const RunTarget target = run_target_of(harness);
  RunDescription run;
  run.projectDir = location.project_dir;
  run.stateKey = location.state_key;
  run.stateDir = location.state_dir;
  run.stateDirIdentity = state_identity;
  run.startedAtUnixMs = started_ms;
  run.harness.pid = harness.pid;
  run.harness.startTicks = text_or_null(harness.start_ticks);
  run.harness.program = text_or_null(harness.program);
  run.command = text_or_null(target.command);
  run.mode = text_or_null(target.mode);
  run.reportPath = text_or_null(target.report_path);
  run.reportDirectory = text_or_null(target.report_directory);
  return records::to_json(run) + "\n";
}

// The attempts of a run folder by number, with their segment files.
std::map<unsigned, std::vector<std::string>> attempts_in(const std::string& folder) {
  std::map<unsigned, std::vector<std::string>> attempts;
  for (const auto& name : list_names(folder)) {
    unsigned attempt = 0, segment = 0;
    if (parse_segment_file_name(name, attempt, segment)) attempts[attempt].push_back(name);
  }
  return attempts;
}

}  // namespace

std::optional<TraceLocation> locate_trace(std::string_view workdir) {
  while (workdir.size() > 1 && workdir.ends_with('/')) workdir.remove_suffix(1);
  if (workdir.empty() || workdir.front() != '/') return std::nullopt;
  const std::string_view key = last_component(workdir);
  const std::string_view states = parent(workdir);
  const std::string_view orvane = parent(states);
  // The key is later joined to the trace folder, so "." and ".." are refused: they would name the
  // trace folder itself or its parent. For "/p/.orvane/nevik-state/k/" the key is "k", the project
  // "/p" and the trace folder "/p/.orvane/nevik-trace/k".
  if (key.empty() || key == "." || key == ".." || last_component(states) != layout::kStateFolder ||
      last_component(orvane) != layout::kProjectFolder) {
    return std::nullopt;
  }
  TraceLocation location;
  location.state_dir = std::string(workdir);
  location.state_key = std::string(key);
  location.project_dir = std::string(parent(orvane));
  location.folder =
      std::string(orvane) + "/" + std::string(layout::kTraceFolder) + "/" + location.state_key;
  return location;
}

// Each source is read on its own, and one that cannot be read just leaves its fields empty; the
// process id is always set.
Harness read_harness(pid_t pid) {
  Harness harness;
  harness.pid = pid;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (const auto stat = read_small_file(proc + "/stat")) {
    // The command name in parentheses may hold spaces; the fields after it do not.
    const std::size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      std::string_view rest = std::string_view(*stat).substr(close + 1);
      // Field 22 (start time) is the 20th after the name.
      for (int field = 3; field <= 22 && !rest.empty(); ++field) {
        // find returns npos when nothing is left, and remove_prefix beyond the view's size is
        // undefined, so both positions are capped at the size.
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (field == 22) harness.start_ticks = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
      }
    }
  }
  if (const auto cmdline = read_small_file(proc + "/cmdline", 1u << 16)) {
    std::string_view rest = *cmdline;
    bool first = true;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      // Arguments are separated by NUL bytes. The first is the program name and is dropped; empty
      // arguments are kept, because run_target_of counts in pairs.
      if (!first) harness.arguments.emplace_back(rest.substr(0, end));
      first = false;
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  char link[4096];
  // readlink adds no terminating NUL, so the returned length is the only mark of where the path
  // ends.
  if (const ssize_t n = ::readlink((proc + "/cwd").c_str(), link, sizeof link); n > 0) {
    harness.cwd.assign(link, static_cast<std::size_t>(n));
  }
  if (const ssize_t n = ::readlink((proc + "/exe").c_str(), link, sizeof link); n > 0) {
    harness.program =
        std::string(last_component(std::string_view(link, static_cast<std::size_t>(n))));
  }
  return harness;
}

RunTarget run_target_of(const Harness& harness) {
  RunTarget target;
  if (harness.program != "ov-vorhal-connector-nevik" || harness.arguments.empty()) return target;
  const std::string& command = harness.arguments[0];
  if (command != "run" && command != "ready") return target;
  std::string project, output;
  // Options come in pairs; a repeated one counts with its last value, as the harness reads them.
  for (std::size_t i = 1; i + 1 < harness.arguments.size(); i += 2) {
    if (harness.arguments[i] == "--project") project = harness.arguments[i + 1];
    if (harness.arguments[i] == "--output") output = harness.arguments[i + 1];
  }
  target.command = command;
  if (command == "run") {
    target.mode = "run";
    // The default path needs a known project. Without --project and --output the report path stays
    // empty.
    if (output.empty() && !project.empty()) {
      output =
          project + (project.ends_with('/') ? "" : "/") + std::string(layout::kDefaultReportPath);
    }
    target.report_path = absolute(output, harness.cwd);
  } else {
    target.report_directory = absolute(output, harness.cwd);
  }
  return target;
}

// A process id can be reused after a process ends, so the start time is part of the text. For
// process 42 started at tick 9001 the text ends in " harness 42:9001".
std::string run_identity(const std::string& state_identity, const Harness& harness) {
  return state_identity + " harness " + std::to_string(harness.pid) + ":" + harness.start_ticks;
}

std::string run_folder_name(long long unix_ms, long pid) {
  const time_t seconds = static_cast<time_t>(unix_ms / 1000);
  tm utc{};
  ::gmtime_r(&seconds, &utc);
  char name[96];
  // Zero-padded fields from year to millisecond make alphabetical order the order in time. For
  // 1345 ms the time part ends in 000001.345Z. The prefix is printed with an explicit length
  // because a string_view need not end in NUL.
  std::snprintf(name, sizeof name, "%.*s%04d%02d%02dT%02d%02d%02d.%03dZ-%ld",
                static_cast<int>(kRunFolderPrefix.size()), kRunFolderPrefix.data(),
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<int>(unix_ms % 1000), pid);
  return name;
}

std::optional<PreparedRun> prepare_run_folder(const TraceLocation& location,
                                              const std::string& state_identity,
                                              const Harness& harness) {
  const std::string orvane(parent(parent(location.folder)));
  const std::string traces(parent(location.folder));
  // mkdir creates one level only, so the folders are made from the outermost inwards; the project
  // directory must already exist.
  if (!make_directory(orvane) || !make_directory(traces) || !make_directory(location.folder)) {
    return std::nullopt;
  }
  const std::string identity = run_identity(state_identity, harness);
  std::vector<std::string> runs;
  for (const auto& name : list_names(location.folder)) {
    const std::string path = location.folder + "/" + name;
    if (name.starts_with(kRunFolderPrefix) && is_real_directory(path)) {
      runs.push_back(name);
    } else if (is_trace_file(name)) {
      // A trace of the earlier layout, one run directly in the key folder: of no run that can
      // still be told apart.
      ::unlinkat(AT_FDCWD, path.c_str(), 0);
    }
  }
  std::sort(runs.begin(), runs.end());

  PreparedRun prepared;
  // Attempts of one run share its state directory and harness process; without a state
  // directory identity no two attempts are taken for one run.
  const auto same = std::find_if(runs.rbegin(), runs.rend(), [&](const std::string& name) {
    // Runs are tried from the newest name to the oldest, and the whole stored text must match. A
    // run folder without a readable run file is passed over.
    const auto text = read_small_file(location.folder + "/" + name + "/" + std::string(kRunFile));
    return !state_identity.empty() && text && *text == identity;
  });
  if (same != runs.rend()) {
    prepared.folder = location.folder + "/" + *same;
    auto attempts = attempts_in(prepared.folder);
    // The next number follows the highest one present, not the count: with attempts 3, 4 and 5 on
    // disk the new one is 6, so a pruned number is not reused while later ones remain.
    prepared.attempt = attempts.empty() ? 1 : attempts.rbegin()->first + 1;
    // The attempt about to start counts as one of the kept ones.
    while (attempts.size() >= static_cast<std::size_t>(kKeptAttempts)) {
      for (const auto& name : attempts.begin()->second) {
        ::unlinkat(AT_FDCWD, (prepared.folder + "/" + name).c_str(), 0);
      }
      // The entry leaves the map even if an unlink failed; otherwise the loop would not end.
      attempts.erase(attempts.begin());
    }
    return prepared;
  }

  const long long now = unix_ms_now();
  std::string name = run_folder_name(now, harness.pid);
  // A successful mkdir proves that the folder is new and belongs to this launch, even when another
  // one picks the same name. On a clash the suffixes -2 to -9 are tried, then the function gives
  // up; any error other than an existing name ends it at once.
  for (int n = 2; ::mkdir((location.folder + "/" + name).c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST || n > 9) return std::nullopt;
    name = run_folder_name(now, harness.pid) + "-" + std::to_string(n);
  }
  prepared.folder = location.folder + "/" + name;
  if (!write_small_file(prepared.folder + "/" + std::string(kRunFile), identity) ||
      !write_small_file(prepared.folder + "/" + std::string(kRunDescription),
                        describe_run(location, state_identity, harness, now))) {
    return std::nullopt;
  }
  runs.push_back(name);
  std::sort(runs.begin(), runs.end());
  // The runs to keep are the newest by name, the one just made among them.
  while (runs.size() > static_cast<std::size_t>(kKeptRuns)) {
    // After the clock was set back, the new run can sort first. It then leaves the list but stays
    // on disk, since the attempt is about to write there.
    if (runs.front() != name) remove_run_folder(location.folder + "/" + runs.front());
    runs.erase(runs.begin());
  }
  return prepared;
}

void note_session(const std::string& run_folder, unsigned attempt, std::string_view session_id) {
  const std::string path = run_folder + "/" + std::string(kSessionsFile);
  const UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  // The line goes out in a single write to a file opened for appending, so sessions of earlier
  // attempts stay in place. A failure is ignored and costs only this note.
  const std::string line = std::to_string(attempt) + " " + std::string(session_id) + "\n";
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace vorhal::trace
