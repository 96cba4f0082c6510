// Where a launch attempt's trace goes. The host starts the launcher with the fixture's state
// directory `<project>/.orvane/nevik-state/<key>` as its working directory; the trace of that
// state key lives beside it, in `<project>/.orvane/nevik-trace/<key>/`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorhal::trace {

struct TraceLocation {
  std::string project_dir;
  std::string state_key;
  std::string state_dir;
  std::string folder;  // the state key's trace folder
};

// Nothing for a working directory that is not a state directory of a project (the tracer then
// records nothing and is only the launcher).
std::optional<TraceLocation> locate_trace(std::string_view workdir);

// Identity of the state directory in its present incarnation: every fixture run removes and
// recreates it, while the launch attempts of one run share it. Device, inode and birth time.
std::string state_dir_identity(const std::string& state_dir);

// Creates the trace folder, drops the traces of earlier runs (another state directory identity)
// and all but the newest attempts of this run, and returns the number of the attempt about to
// start. Nothing when the folder cannot be prepared.
std::optional<unsigned> prepare_trace_folder(const TraceLocation& location,
                                             const std::string& identity);

}  // namespace vorhal::trace
