// What `nevik test` and `nevik release` print of their runs: one value per fixture run (its
// verdict), told as the terminal line, the JSON line, the JUnit case and the timeline page.
// A run that could not happen (a failed build, a refused project, a fixture a failed release
// never reached) is told the same ways, so CI always finds its files and they tell the truth.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "junit.h"
#include "progress.h"
#include "terminal.h"
#include "verdict.h"

namespace vorhal::nevik {

// One finished fixture run as everything prints it.
struct RunLine {
  std::string fixture;
  std::string mode;  // "run", "ready" or "replay"
  double seconds = 0;
  FixtureVerdict verdict;
  std::string reportPath;  // the report as written; it exists
  std::string tracePath;   // the run's own trace folder, when found
};

// "fixture (first run)", "fixture (replay)" or the id alone.
std::string run_label(const std::string& fixture, const std::string& mode);

class Reporter {
 public:
  Reporter(const RunOptions& options, std::string suite);

  Terminal& out() { return out_; }
  ProgressLine& progress() { return progress_; }

  // The project's name for the JUnit cases, once it is known.
  void set_project(std::string name) { project_ = std::move(name); }

  void started(const std::string& label);
  void finished(RunLine line);
  // A run that nevik stopped before it ended (--fail-fast, Ctrl-C): neither passed nor failed.
  void interrupted(const RunLine& line, const std::string& why);
  // A fixture that was not run, and why.
  void skipped(const std::string& fixture, const std::string& mode, const std::string& why);
  // Nothing could run: the build failed or the project was refused.
  void error(supervisor::BrokenRule rule, const std::string& name, std::vector<std::string> cause,
             std::string output);

  const std::vector<RunLine>& lines() const { return lines_; }

  // Writes the JUnit file when one was asked for (replacing any earlier one); false after
  // saying why it could not.
  bool write_junit_file();

 private:
  void json_out(const std::string& text);

  Terminal out_;
  ProgressLine progress_;
  bool json_;
  std::optional<std::string> junit_;
  std::string suite_;
  std::string project_;
  std::vector<RunLine> lines_;
  std::vector<JUnitCase> cases_;
};

// The run's timeline page into the --html folder, with the run's own verdict; a failure to
// write it is said, not fatal.
void write_timeline(const RunOptions& options, const std::string& project_dir, const RunLine& line);

void say_error(const std::string& text);

// A fixture id as a file name: letters, digits, '.', '_' and '-' kept; when anything had to
// change, a short digest of the id keeps two ids apart. Ends in "-report.json".
std::string report_file_name(const std::string& id);

}  // namespace vorhal::nevik
