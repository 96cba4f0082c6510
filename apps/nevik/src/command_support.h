// What `nevik test` and `nevik release` share: the loaded project, the build and the executable,
// the checks of the output options, and what nevik asks of each run beyond the exact command.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/run_fixture.h"
#include "commands.h"
#include "project/loader.h"
#include "project_settings.h"
#include "run_outputs.h"
#include "supervisor/supervision_record.h"

namespace vorhal::nevik {

struct Loaded {
  std::string dir;
  project::LoadedProject project;
  ProjectSettings settings;
};

// The project and its settings, or the exit status after saying why not (and telling CI).
expected<Loaded, int> load(const std::optional<std::string>& named, Reporter* reporter);

// Builds (unless told not to) and finds the executable; the exit status when it cannot.
expected<std::string, int> prepare_executable(const RunOptions& options, const Loaded& loaded,
                                              Reporter& reporter);

// Refuses output paths and numbers before anything runs; false after saying why.
bool check_output_paths(const RunOptions& options);

// The deadline of each fixture run, if any.
std::optional<double> timeout_of(const RunOptions& options);

// What nevik asks of each run beyond the exact command's: the record of its attempts, its
// deadline and the tail of the connector's standard error.
void add_watch(cli::FixtureRunRequest& request, const RunOptions& options,
               std::shared_ptr<supervisor::SupervisionRecord> record);

// The run's own trace folder: the one whose first attempt had the run's first session.
std::string trace_of(const Loaded& loaded, const std::string& mode, const std::string& fixture,
                     const supervisor::SupervisionRecord& record);

// Adds the finished run to the project's index of runs (a failure is said, not fatal).
void index_run(const Loaded& loaded, const std::string& command, const std::string& invocation,
               const RunLine& line);

}  // namespace vorhal::nevik
