// Where a launch attempt's trace goes. The host starts the launcher with the fixture's state
// directory `<project>/.orvane/nevik-state/<key>` as its working directory; the traces of that
// state key live beside it, in `<project>/.orvane/nevik-trace/<key>/`, one folder per run.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/trace_format.h"

namespace vorhal::trace {

struct TraceLocation {
  std::string project_dir;
  std::string state_key;
  std::string state_dir;
  std::string folder;  // the state key's trace folder, holding one folder per run
};

// Nothing for a working directory that is not a state directory of a project (the tracer then
// records nothing and is only the launcher).
std::optional<TraceLocation> locate_trace(std::string_view workdir);

// The process that started the launcher: the harness. Its process id and start time tell one
// harness process from another; its command line tells where the report goes.
struct Harness {
  long pid = 0;
  std::string start_ticks;  // since boot, from /proc; empty when unknown
  std::string program;      // the file name of its executable
  std::string cwd;
  std::vector<std::string> arguments;  // without the program name
};
Harness read_harness(pid_t pid);

// What the harness's command line says about the run, for the exact command's grammar
// (COMMAND [OPTION VALUE]...); all empty for another program.
struct RunTarget {
  std::string command;      // "run" or "ready"
  std::string mode;         // "run" for run; empty for ready (its runs are ready and replay)
  std::string report_path;  // run: --output, else <project>/artifacts/connector-nevik-report.json
  std::string report_directory;  // ready: --output, where each fixture's reports go
};
RunTarget run_target_of(const Harness& harness);

struct PreparedRun {
  std::string folder;  // this run's folder
  unsigned attempt = 1;
};

// Finds this run's folder (the newest one, when it belongs to the same state directory and
// harness process) or creates it with its description, keeps the newest kKeptRuns runs and the
// newest attempts of this one, and returns the number of the attempt about to start. Nothing
// when the folders cannot be prepared.
std::optional<PreparedRun> prepare_run_folder(const TraceLocation& location,
                                              const std::string& state_identity,
                                              const Harness& harness);

// Appends "<attempt> <session id>\n" to the run's sessions file.
void note_session(const std::string& run_folder, unsigned attempt, std::string_view session_id);

// The text the tracer compares to tell whether an attempt belongs to the newest run folder.
std::string run_identity(const std::string& state_identity, const Harness& harness);

// "run-20261215T160512.345Z-<pid>" for the given wall-clock milliseconds.
std::string run_folder_name(long long unix_ms, long pid);

}  // namespace vorhal::trace
