#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "build_step.h"
#include "cli/dispatch.h"
#include "cli/output_files.h"
#include "cli/ready_command.h"
#include "cli/run_fixture.h"
#include "cli/runtime.h"
#include "cli/status_report.h"
#include "explain.h"
#include "junit.h"
#include "page.h"
#include "progress.h"
#include "project/loader.h"
#include "project/paths.h"
#include "project_settings.h"
#include "support/digest.h"
#include "support/file_io.h"
#include "support/json_writer.h"
#include "terminal.h"
#include "verdict.h"

#ifndef NEVIK_CONNECTOR_TRACE
#define NEVIK_CONNECTOR_TRACE "connector-trace"
#endif

namespace vorhal::nevik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where `nevik test` keeps each fixture's latest report, inside the project.
constexpr char kTestReportFolder[] = "artifacts/nevik-test";

void say_error(const std::string& text) {
  std::fprintf(stderr, "nevik: %s\n", printable(text).c_str());
}

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", seconds);
  return buf;
}

// A fixture id as a file name: letters, digits, '.', '_' and '-' kept; when anything had to
// change, a short digest of the id keeps two ids apart.
std::string report_file_name(const std::string& id) {
  std::string safe;
  for (const char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    safe += keep ? c : '_';
  }
  if (safe != id || safe.empty() || safe.front() == '.') {
    safe += "-" + sha256_hex(id).substr(0, 8);
  }
  return safe + "-report.json";
}

struct Loaded {
  std::string dir;
  project::LoadedProject project;
  ProjectSettings settings;
};

// The project and its settings, or the exit status after saying why not.
expected<Loaded, int> load(const std::optional<std::string>& named) {
  auto dir = find_project(named);
  if (!dir) {
    say_error(dir.error());
    return unexpected(kExitInput);
  }
  std::string concerns;
  auto project = project::load_project(*dir, &concerns);
  if (!project) {
    say_error("the project at " + *dir + " is refused: " + project.error() + " (" +
              (fs::path(*dir) / concerns).string() + ")");
    say_error("`nevik check` shows the project's checks");
    return unexpected(kExitFailed);
  }
  auto settings = read_settings(*dir);
  if (!settings) {
    say_error(settings.error());
    return unexpected(kExitInput);
  }
  return Loaded{*dir, std::move(*project), std::move(*settings)};
}

// Builds (unless told not to) and finds the executable; the exit status when it cannot.
expected<std::string, int> prepare_executable(const RunOptions& options, const Loaded& loaded,
                                              Terminal& out) {
  if (loaded.settings.build && !options.noBuild) {
    const auto started = Clock::now();
    out.line("BUILD " + printable(*loaded.settings.build));
    auto built = run_build(*loaded.settings.build, loaded.dir);
    if (!built) {
      say_error("the build could not start: " + built.error());
      return unexpected(kExitInput);
    }
    if (!built->succeeded) {
      out.line(out.paint(Colour::kRed, "FAIL") + "  build (" + built->status + ")");
      if (!built->output.empty()) out.line(printable(built->output, true));
      say_error("the build command in " + std::string(kSettingsFileName) + " failed with " +
                built->status + "; nothing was run");
      return unexpected(kExitInput);
    }
    out.line("      built in " +
             seconds_text(std::chrono::duration<double>(Clock::now() - started).count()));
  }
  auto executable = resolve_executable(options.executable, loaded.settings, loaded.dir);
  if (!executable) {
    say_error("no connector executable: give --executable PATH or set \"executable\" in " +
              (fs::path(loaded.dir) / kSettingsFileName).string());
    return unexpected(kExitInput);
  }
  if (::access(executable->c_str(), X_OK) != 0) {
    say_error("the connector executable " + *executable + " is missing or not executable" +
              (loaded.settings.build && options.noBuild ? " (--no-build was given)" : ""));
    return unexpected(kExitInput);
  }
  return *executable;
}

// One finished fixture run as everything prints it.
struct RunLine {
  std::string fixture;
  std::string mode;  // "run", "ready" or "replay"
  double seconds = 0;
  FixtureVerdict verdict;
  std::string reportPath;
};

std::string run_label(const std::string& fixture, const std::string& mode) {
  if (mode == "ready") return fixture + " (first run)";
  if (mode == "replay") return fixture + " (replay)";
  return fixture;
}

void print_run(Terminal& out, const RunLine& r) {
  const FixtureVerdict& v = r.verdict;
  std::string line = v.passed ? out.paint(Colour::kGreen, "PASS") : out.paint(Colour::kRed, "FAIL");
  line += "  " + printable(run_label(r.fixture, r.mode)) + "  " + seconds_text(r.seconds) + "  " +
          std::to_string(v.observations) + "/" + std::to_string(v.expectedObservations) +
          " observations";
  if (v.attempts > 1) line += ", " + std::to_string(v.attempts) + " attempts";
  if (!v.passed && v.failureCode) line += "  [" + *v.failureCode + "]";
  out.line(line);
  for (const auto& c : v.cause) out.line("      " + printable(c));
  if (!v.hint.empty()) out.line("      " + out.paint(Colour::kYellow, "hint:") + " " + v.hint);
  if (!v.passed && !r.reportPath.empty()) {
    out.line(out.paint(Colour::kDim, "      report: " + printable(r.reportPath)));
  }
}

std::string json_line(const RunLine& r) {
  const FixtureVerdict& v = r.verdict;
  std::string cause;
  for (const auto& c : v.cause) cause += (cause.empty() ? "" : "\n") + c;
  json::Object o{{"fixture", r.fixture},
                 {"mode", r.mode},
                 {"verdict", v.passed ? "passed" : "failed"},
                 {"failureCode", v.failureCode ? json::Value(*v.failureCode) : json::Value()},
                 {"strict", v.strict},
                 {"cause", cause},
                 {"hint", v.hint},
                 {"report", r.reportPath},
                 {"seconds", r.seconds},
                 {"observations", v.observations},
                 {"expectedObservations", v.expectedObservations},
                 {"attempts", v.attempts}};
  return json::to_compact(json::Value(std::move(o)));
}

JUnitCase junit_case(const RunLine& r, const std::string& project) {
  JUnitCase c;
  c.name = run_label(r.fixture, r.mode);
  c.classname = project;
  c.seconds = r.seconds;
  if (!r.verdict.passed) {
    c.failureType = r.verdict.failureCode.value_or("failed");
    for (const auto& line : r.verdict.cause) {
      c.failureMessage += (c.failureMessage.empty() ? "" : "\n") + line;
    }
    c.output = r.verdict.explanation;
    if (!r.verdict.hint.empty()) c.output += "hint: " + r.verdict.hint + "\n";
  }
  return c;
}

// What test and release share: the terminal for people, the JSON lines, the JUnit cases.
class Reporter {
 public:
  explicit Reporter(const RunOptions& options)
      // With --json, standard output carries only the JSON lines; people read standard error.
      : out_(options.json ? Terminal(stderr) : Terminal(stdout)),
        progress_(out_),
        json_(options.json) {}

  Terminal& out() { return out_; }
  ProgressLine& progress() { return progress_; }

  void started(const std::string& label) {
    if (!out_.interactive()) out_.line("RUN   " + printable(label));
  }

  void finished(RunLine line) {
    progress_.finish();
    print_run(out_, line);
    if (json_) {
      const std::string text = json_line(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    lines_.push_back(std::move(line));
  }

  const std::vector<RunLine>& lines() const { return lines_; }

  bool write_junit_file(const std::optional<std::string>& path, const std::string& suite,
                        const std::string& project) {
    if (!path) return true;
    std::vector<JUnitCase> cases;
    for (const auto& line : lines_) cases.push_back(junit_case(line, project));
    if (auto written = write_junit(*path, suite, cases); !written) {
      say_error(written.error());
      return false;
    }
    return true;
  }

 private:
  Terminal out_;
  ProgressLine progress_;
  bool json_;
  std::vector<RunLine> lines_;
};

// The run's timeline page into the --html folder; a failure to write it is said, not fatal.
void write_timeline(const RunOptions& options, const std::string& project_dir,
                    const RunLine& line) {
  if (!options.html || line.reportPath.empty()) return;
  std::error_code ec;
  fs::create_directories(*options.html, ec);
  std::string name = report_file_name(line.fixture);
  name.erase(name.size() - std::string_view("-report.json").size());
  if (line.mode != "run") name += "-" + line.mode;
  const std::string path = (fs::path(*options.html) / (name + ".html")).string();
  auto explanation =
      explain::explain({line.reportPath, project_dir, std::nullopt, static_cast<long>(::getpid())});
  if (!explanation) {
    say_error("no timeline page for " + line.fixture + ": " + explanation.error());
    return;
  }
  if (auto failed = explain::write_page(*explanation, path)) {
    say_error("cannot write " + path + ": " + *failed);
  }
}

// Refuses output paths before anything runs: a JUnit file whose folder is missing.
bool check_output_paths(const RunOptions& options) {
  if (options.junit) {
    std::error_code ec;
    const fs::path parent = fs::absolute(*options.junit, ec).parent_path();
    if (!fs::is_directory(parent, ec)) {
      say_error("the folder of --junit " + *options.junit + " does not exist");
      return false;
    }
  }
  return true;
}

}  // namespace

Programs locate_programs() {
  Programs programs{NEVIK_CONNECTOR_TRACE};
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "connector-trace";
    if (::access(beside.c_str(), X_OK) == 0) programs.trace = beside.string();
  }
  return programs;
}

int check_command(const CheckOptions& options) {
  Terminal out(stdout);
  auto dir = find_project(options.project);
  if (!dir) {
    say_error(dir.error());
    return kExitInput;
  }
  std::string concerns;
  auto loaded = project::load_project(*dir, &concerns);
  if (!loaded) {
    out.line(out.paint(Colour::kRed, "REFUSED") + "  " + printable(loaded.error()));
    out.line("         in " + printable((fs::path(*dir) / concerns).string()));
    return kExitFailed;
  }
  const project::ConnectorProject& p = loaded->project;
  const cli::StatusReport status = cli::build_status_report(*loaded);
  auto list = [](const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? std::string("none") : text;
  };
  out.line(out.paint(Colour::kBold, "Project") + "  " + printable(p.identity.displayName) + " (" +
           printable(p.identity.packageId) + " " + printable(p.identity.packageVersion) + ")");
  out.line("  folder: " + printable(*dir));
  out.line("  binary: " + printable(p.identity.binaryName));
  out.line(out.paint(Colour::kBold, "Protocols"));
  for (const auto& declared : p.declaration.observationProtocols) {
    out.line("  " + printable(declared.type) + " v" + std::to_string(declared.contractVersion) +
             ", payload schema " + printable(declared.payloadSchemaFile));
  }
  out.line(out.paint(Colour::kBold, "Source types") + "  " +
           printable(list(p.declaration.sourceTypes)));
  if (p.configuration) {
    std::vector<std::string> keys;
    for (const auto& field : loaded->configurationFields)
      keys.push_back(field.key + " (" + field.control + ")");
    out.line(out.paint(Colour::kBold, "Configuration form") + "  " +
             printable(p.configuration->formFile) + ": " + printable(list(keys)));
  } else {
    out.line(out.paint(Colour::kBold, "Configuration form") + "  none");
  }
  if (p.requestedResources.empty()) {
    out.line(out.paint(Colour::kBold, "Grants") + "  none (zero-grant profile)");
  } else {
    out.line(out.paint(Colour::kBold, "Grants"));
    for (const auto& g : p.requestedResources) {
      out.line("  " + printable(g.kind) + " " + printable(g.resource) + " (" +
               printable(list(g.access)) + ")");
    }
  }
  out.line(out.paint(Colour::kBold, "Fixtures") + "  " + std::to_string(p.scenarios.size()));
  for (const auto& f : p.scenarios) {
    out.line("  " + printable(f.id) + ": " + printable(f.label) + " - " +
             std::to_string(f.expectedObservationCount) + " observation" +
             (f.expectedObservationCount == 1 ? "" : "s") + " from " +
             printable(list(f.expectedSourceIds)));
  }
  std::vector<std::string> compatible;
  for (const auto& c : status.compatibility.compatibleProtocols) {
    compatible.push_back(c.type + " v" + std::to_string(c.contractVersion));
  }
  out.line(out.paint(Colour::kBold, "Activity") + "  " +
           printable(status.compatibility.activityContributionId) +
           ", compatible protocols: " + printable(list(compatible)));
  out.line(out.paint(Colour::kGreen, "VALID") + "  the project passes its checks");
  out.line("  next: `nevik test` runs its fixtures");
  return kExitPassed;
}

int test_command(const TestOptions& options) {
  if (!check_output_paths(options)) return kExitInput;
  auto loaded = load(options.project);
  if (!loaded) return loaded.error();
  const auto& scenarios = loaded->project.project.scenarios;

  // The fixtures named, in the order named; all of them in declaration order by default.
  std::vector<const project::ConnectorScenario*> fixtures;
  if (options.fixtures.empty()) {
    for (const auto& f : scenarios) fixtures.push_back(&f);
  } else {
    for (const auto& id : options.fixtures) {
      const auto it = std::ranges::find_if(scenarios, [&](const auto& f) { return f.id == id; });
      if (it == scenarios.end()) {
        std::string known;
        for (const auto& f : scenarios) known += (known.empty() ? "" : ", ") + f.id;
        say_error("no fixture \"" + id + "\" in the project (fixtures: " + known + ")");
        return kExitInput;
      }
      fixtures.push_back(&*it);
    }
  }

  Reporter reporter(options);
  auto executable = prepare_executable(options, *loaded, reporter.out());
  if (!executable) return executable.error();
  const Programs programs = locate_programs();

  const std::string report_dir = (fs::path(loaded->dir) / kTestReportFolder).string();
  cli::Runtime runtime;
  bool all_passed = true;
  for (const auto* fixture : fixtures) {
    auto progress = std::make_shared<cli::RunProgress>();
    cli::FixtureRunRequest request;
    request.mode = "run";
    request.projectDir = loaded->dir;
    request.project = &loaded->project;
    request.fixture = fixture;
    request.executable = *executable;
    request.sandbox = programs.trace;
    request.progress = progress;

    reporter.started(fixture->id);
    reporter.progress().start(fixture->id, progress, fixture->expectedObservationCount);
    const auto started = Clock::now();
    const run::NevikReport report =
        boost::asio::co_spawn(runtime.io(), cli::run_fixture(std::move(request)),
                              boost::asio::use_future)
            .get();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    RunLine line{fixture->id,
                 "run",
                 seconds,
                 {},
                 (fs::path(report_dir) / report_file_name(fixture->id)).string()};
    std::error_code ec;
    fs::create_directories(report_dir, ec);
    if (auto written = cli::write_record_file(line.reportPath, report); !written) {
      reporter.progress().finish();
      say_error(written.error() + ": " + line.reportPath);
      return kExitInput;
    }
    // The tracer knows a run made in-process by its harness's process id: kept beside the
    // report, so that a later `nevik explain` finds the trace of exactly this run.
    (void)write_file(line.reportPath + ".pid", std::to_string(::getpid()));
    line.verdict = judge_fixture(
        {&loaded->project, loaded->dir, fixture, &report, line.reportPath, options.lenient});
    all_passed = all_passed && line.verdict.passed;
    write_timeline(options, loaded->dir, line);
    reporter.finished(std::move(line));
  }

  const auto& lines = reporter.lines();
  const auto passed =
      std::ranges::count_if(lines, [](const RunLine& l) { return l.verdict.passed; });
  Terminal& out = reporter.out();
  out.line(std::to_string(passed) + " of " + std::to_string(lines.size()) + " fixture" +
           (lines.size() == 1 ? "" : "s") + " passed" +
           (options.lenient ? " (lenient: the exact run's verdicts)" : ""));
  if (!all_passed) out.line("`nevik explain REPORT` tells the whole story of a failed run");
  if (!reporter.write_junit_file(options.junit, "nevik test",
                                 loaded->project.project.identity.displayName)) {
    return kExitInput;
  }
  return all_passed ? kExitPassed : kExitFailed;
}

int release_command(const ReleaseOptions& options) {
  if (!check_output_paths(options)) return kExitInput;
  auto loaded = load(options.project);
  if (!loaded) return loaded.error();
  Reporter reporter(options);
  auto executable = prepare_executable(options, *loaded, reporter.out());
  if (!executable) return executable.error();
  const Programs programs = locate_programs();

  std::error_code ec;
  const std::string output = fs::absolute(options.output, ec).lexically_normal().string();
  cli::CommandLineArguments arguments;
  arguments.command = "ready";
  arguments.project = loaded->dir;
  arguments.executable = *executable;
  arguments.sandbox = programs.trace;
  arguments.output = output;

  // The runs happen on a worker thread; everything the callbacks touch is theirs until the
  // command returns.
  Clock::time_point started;
  bool strict_refused = false;
  cli::ReadyObserver observer;
  observer.runStarting = [&](const project::ConnectorScenario& fixture, std::string_view mode) {
    auto progress = std::make_shared<cli::RunProgress>();
    const std::string label = run_label(fixture.id, std::string(mode));
    reporter.started(label);
    reporter.progress().start(label, progress, fixture.expectedObservationCount);
    started = Clock::now();
    return progress;
  };
  observer.runFinished = [&](const project::ConnectorScenario& fixture, std::string_view mode,
                             const run::NevikReport& report) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string suffix =
        mode == "ready" ? "-failed-first-report.json" : "-failed-replay-report.json";
    RunLine line{fixture.id,
                 std::string(mode),
                 seconds,
                 {},
                 (fs::path(output) / (fixture.id + suffix)).string()};
    // The explainer reads the report from its file; `ready` writes a failed run's reports only
    // once both runs are over, so a failed run is written here first, as `ready` will.
    if (report.status != "passed") (void)cli::write_record_file(line.reportPath, report);
    const auto* mine = &*std::ranges::find_if(loaded->project.project.scenarios,
                                              [&](const auto& f) { return f.id == fixture.id; });
    line.verdict = judge_fixture(
        {&loaded->project, loaded->dir, mine, &report, line.reportPath, options.lenient});
    // A release keeps the first run's report of a fixture that passed, not the replay's.
    if (line.verdict.passed) {
      line.reportPath =
          mode == "ready" ? (fs::path(output) / (fixture.id + "-report.json")).string() : "";
    }
    strict_refused = strict_refused || (line.verdict.strict && !line.verdict.passed);
    // A passed run's page waits for its report file, which `ready` writes after both runs.
    if (!line.verdict.passed) write_timeline(options, loaded->dir, line);
    reporter.finished(std::move(line));
  };
  observer.accept = [&](const project::ConnectorScenario& fixture, const run::NevikReport&,
                        const run::NevikReport&) -> std::optional<std::string> {
    if (!strict_refused) return std::nullopt;
    return "Fixture " + fixture.id +
           " failed a check stricter than the exact run (--lenient releases it anyway)";
  };

  cli::Runtime runtime;
  auto result = cli::dispatch(
      arguments, [&]() -> boost::asio::io_context& { return runtime.io(); }, &observer);
  reporter.progress().finish();
  Terminal& out = reporter.out();
  int status = kExitPassed;
  if (!result) {
    out.line(out.paint(Colour::kRed, "NOT RELEASED") + "  " + printable(result.error()));
    status = kExitFailed;
    // Two runs that passed but did not agree: which observations and members differ.
    if (!reporter.lines().empty()) {
      const std::string id = reporter.lines().back().fixture;
      const std::string replay_report =
          (fs::path(output) / (id + "-failed-replay-report.json")).string();
      if (fs::is_regular_file(replay_report, ec)) {
        auto explained = explain::explain(
            {replay_report, loaded->dir, std::nullopt, static_cast<long>(::getpid())});
        if (explained && explained->replay && !explained->replay->differences.empty()) {
          const auto& comparison = *explained->replay;
          out.line("      " + std::to_string(comparison.observationsDiffering) +
                   " observation(s) differ between the first run and the replay:");
          std::size_t shown = 0;
          for (const auto& d : comparison.differences) {
            if (++shown > 10) break;
            out.line("      " + printable(d.item) + " " + printable(d.pointer) + ": " +
                     printable(d.first) + " -> " + printable(d.replay));
          }
          out.line(
              "      hint: a replay must publish the same evidence; keep clocks, counters "
              "and random values out of payloads and event ids");
        }
      }
    }
  } else {
    for (const auto& line : reporter.lines()) {
      if (line.verdict.passed) write_timeline(options, loaded->dir, line);
    }
    out.line(out.paint(Colour::kGreen, "RELEASED") + "  " + printable(output) + " (" +
             std::string(cli::kSubmissionRecordFile) + ")");
  }
  if (!reporter.write_junit_file(options.junit, "nevik release",
                                 loaded->project.project.identity.displayName)) {
    return kExitInput;
  }
  return status;
}

int explain_command(const ExplainOptions& options) {
  std::optional<std::string> report = options.report;
  std::optional<std::string> project = options.project;
  if (!report) {
    auto dir = find_project(options.project);
    if (!dir) {
      say_error(dir.error());
      return kExitInput;
    }
    project = *dir;
    // The most recent report of the project: `nevik test`'s, or the exact run's default one.
    std::optional<std::pair<fs::file_time_type, std::string>> newest;
    auto consider = [&](const fs::path& path) {
      std::error_code ec;
      const auto time = fs::last_write_time(path, ec);
      if (ec || !fs::is_regular_file(path, ec)) return;
      if (!newest || time > newest->first) newest = std::pair{time, path.string()};
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(*dir) / kTestReportFolder, ec)) {
      if (entry.path().filename().string().ends_with("-report.json")) consider(entry.path());
    }
    consider(fs::path(*dir) / "artifacts/connector-nevik-report.json");
    if (!newest) {
      say_error("no report in " + *dir + " yet: run `nevik test` first, or name a report");
      return kExitInput;
    }
    report = newest->second;
  }
  std::optional<long> harness;
  if (auto pid = read_file(*report + ".pid")) {
    try {
      harness = std::stol(*pid);
    } catch (const std::exception&) {
    }
  }
  auto explanation = explain::explain({*report, project, std::nullopt, harness});
  if (!explanation) {
    say_error(explanation.error());
    return kExitInput;
  }
  const std::string text = options.json ? explain::render_json(*explanation)
                                        : printable(explain::render_text(*explanation), true);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return explanation->clean() ? kExitPassed : kExitFailed;
}

}  // namespace vorhal::nevik
