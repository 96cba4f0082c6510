/*
 * Runs the check, release and explain subcommands, with the loading, building and option checks
 * that come before any fixture starts. A release goes from load to prepare_executable, then hands
 * cli::dispatch an observer whose callbacks watch, judge, index and report each run. Those
 * callbacks pass the current run's record and start time through shared locals, so prepareRun must
 * precede its runFinished and runs must not overlap. The new release folder is moved into place
 * only after dispatch succeeds. index_run stores a run's trace, process and verdict, which
 * explain_command later reads back from the index.
 */
#include "commands.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "build_step.h"
#include "command_support.h"
#include "cli/dispatch.h"
#include "cli/output_files.h"
#include "cli/ready_command.h"
#include "cli/run_fixture.h"
#include "cli/runtime.h"
#include "cli/status_report.h"
#include "common/state_layout.h"
#include "explain.h"
#include "interrupt.h"
#include "junit.h"
#include "page.h"
#include "progress.h"
#include "project/loader.h"
#include "project/paths.h"
#include "project_settings.h"
#include "replay_diff.h"
#include "run/state_directory.h"
#include "run/verdict.h"
#include "run_index.h"
#include "run_outputs.h"
#include "support/digest.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "terminal.h"
#include "verdict.h"

#ifndef NEVIK_CONNECTOR_TRACE
// A definition given at build time wins; otherwise this bare name is the fallback that
// locate_programs starts from.
#define NEVIK_CONNECTOR_TRACE "connector-trace"
#endif

namespace vorhal::nevik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a fixture run may take by default; --timeout changes it, 0 removes it.
constexpr double kDefaultTimeoutSeconds = 600;
// What nevik keeps of a connector's standard error to show under a failure.
constexpr std::size_t kStandardErrorTail = 4096;

// Which fixture a refusal of the fixture rule is about, and what differs: the exact text names
// neither. Read from the descriptor as written; empty when nothing is found (the text stands).
std::string fixture_refusal_detail(const std::string& dir) {
  // The descriptor is parsed again here because the loader has refused it, so there is no loaded
  // project to look into. Every member is therefore looked up with its type checked, and the first
  // problem found in file order is returned.
  auto bytes = read_file((fs::path(dir) / "orvane.connector.json").string());
  if (!bytes) return {};
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return {};
  const json::Object& d = value->as_object();
  std::set<std::string> declared;
  if (const auto* decl = d.if_contains("declaration"); decl && decl->is_object()) {
    // Entries without a string type are passed over. With no usable declaration the set stays
    // empty, so the first protocol type a fixture names is then reported as undeclared.
    if (const auto* list = decl->as_object().if_contains("observationProtocols");
        list && list->is_array()) {
      for (const auto& p : list->as_array()) {
        if (!p.is_object()) continue;
        if (const auto* t = p.as_object().if_contains("type"); t && t->is_string()) {
          declared.insert(std::string(t->as_string()));
        }
      }
    }
  }
  const auto* fixtures = d.if_contains("scenarios");
  if (!fixtures || !fixtures->is_array()) return {};
  // Missing, not a string, empty and whitespace-only all count as blank.
  auto blank = [](const json::Value* v) {
    return !v || !v->is_string() ||
           v->as_string().find_first_not_of(" \t\r\n") == boost::json::string::npos;
  };
  std::set<std::string> ids;
  std::size_t index = 0;
  for (const auto& f : fixtures->as_array()) {
    // Counted before the type check, so an entry that is no object still takes a number: a fixture
    // without an id in third place is called "number 3".
    ++index;
    if (!f.is_object()) continue;
    const json::Object& o = f.as_object();
    const json::Value* id = o.if_contains("id");
    const std::string name = id && id->is_string() ? "\"" + std::string(id->as_string()) + "\""
                                                   : "number " + std::to_string(index);
    const std::string where = "fixture " + name + " in orvane.connector.json: ";
    // This test must stay ahead of the duplicate check, which reads the id as a string without
    // looking again.
    if (blank(id)) return where + "its id is blank";
    if (blank(o.if_contains("label"))) return where + "its label is blank";
    // The insertion fails when the id is already in the set, so the later of two equal ids is the
    // one named.
    if (!ids.insert(std::string(id->as_string())).second) {
      return where + "an earlier fixture has the same id";
    }
    const auto* sources = o.if_contains("expectedSourceIds");
    if (!sources || !sources->is_array() || sources->as_array().empty()) {
      return where + "expectedSourceIds is empty";
    }
    const auto* types = o.if_contains("expectedProtocolTypes");
    const std::size_t listed = types && types->is_array() ? types->as_array().size() : 0;
    const auto* count = o.if_contains("expectedObservationCount");
    // A whole number can be held as signed or unsigned, so both are accepted. A missing, negative
    // or fractional count becomes 0 and is reported as 0.
    const std::uint64_t expected = count && count->is_uint64() ? count->as_uint64()
                                   : count && count->is_int64() && count->as_int64() > 0
                                       ? static_cast<std::uint64_t>(count->as_int64())
                                       : 0;
    if (expected == 0) return where + "expectedObservationCount is 0";
    // A count of 3 with two listed types gives "is 3 but expectedProtocolTypes lists 2". Passing
    // this check means the list has as many entries as a nonzero count, so `types` is a non-null
    // array when the loop below dereferences it.
    if (expected != listed) {
      return where + "expectedObservationCount is " + std::to_string(expected) +
             " but expectedProtocolTypes lists " + std::to_string(listed);
    }
    for (const auto& t : types->as_array()) {
      if (t.is_string() && !declared.contains(std::string(t.as_string()))) {
        return where + "expectedProtocolTypes names \"" + std::string(t.as_string()) +
               "\", which the descriptor does not declare";
      }
    }
  }
  return {};
}

}  // namespace

// A folder that is not found or settings that cannot be read give kExitInput, while a project that
// breaks the loader's rules gives kExitFailed. `reporter` may be null, and the refusal is then
// only printed.
expected<Loaded, int> load(const std::optional<std::string>& named, Reporter* reporter) {
  auto dir = find_project(named);
  if (!dir) {
    say_error(dir.error());
    return unexpected(kExitInput);
  }
  std::string concerns;
  auto project = project::load_project(*dir, &concerns);
  if (!project) {
    const std::string where = (fs::path(*dir) / concerns).string();
    say_error("the project at " + *dir + " is refused: " + project.error() + " (" + where + ")");
    std::vector<std::string> cause{project.error(), "in " + where};
    // The match is on the start of the loader's message, so a change of that wording must be made
    // here and in check_command too, or the detail silently disappears.
    if (project.error().starts_with("Every connector fixture must be uniquely named")) {
      if (auto detail = fixture_refusal_detail(*dir); !detail.empty()) {
        say_error(detail);
        cause.push_back(detail);
      }
    }
    say_error("`nevik check` shows the project's checks");
    if (reporter) {
      reporter->error(supervisor::BrokenRule::kProjectRefused, "project", cause, "");
    }
    return unexpected(kExitFailed);
  }
  auto settings = read_settings(*dir);
  if (!settings) {
    say_error(settings.error());
    return unexpected(kExitInput);
  }
  return Loaded{*dir, std::move(*project), std::move(*settings)};
}

expected<std::string, int> prepare_executable(const RunOptions& options, const Loaded& loaded,
                                              Reporter& reporter) {
  Terminal& out = reporter.out();
  // The build comes before the executable is looked for, since the build may be what creates it.
  if (loaded.settings.build && !options.noBuild) {
    const auto started = Clock::now();
    out.line("BUILD " + printable(*loaded.settings.build));
    auto built = run_build(*loaded.settings.build, loaded.dir);
    // There are two separate failures: no result at all means the shell never started, while a
    // result without `succeeded` means the command ran and failed. Both end with kExitInput
    // because no fixture has run, but only the second has output to show.
    if (!built) {
      say_error("the build could not start: " + built.error());
      reporter.error(supervisor::BrokenRule::kBuildFailed, "build",
                     {"the build could not start: " + built.error()}, "");
      return unexpected(kExitInput);
    }
    if (!built->succeeded) {
      out.line(out.paint(Colour::kRed, "FAIL") + "  build (" + built->status + ")");
      if (!built->output.empty()) out.line(printable(built->output, true));
      const std::string why = "the build command in " + std::string(kSettingsFileName) +
                              " failed with " + built->status + "; nothing was run";
      say_error(why);
      reporter.error(supervisor::BrokenRule::kBuildFailed, "build", {why}, built->output);
      return unexpected(kExitInput);
    }
    out.line("      built in " +
             seconds_words(std::chrono::duration<double>(Clock::now() - started).count()));
  }
  auto executable = resolve_executable(options.executable, loaded.settings, loaded.dir);
  if (!executable) {
    say_error("no connector executable: give --executable PATH or set \"executable\" in " +
              (fs::path(loaded.dir) / kSettingsFileName).string());
    return unexpected(kExitInput);
  }
  // access returns 0 when the file may be executed. Testing it now gives one clear message before
  // any run, and the --no-build hint is added only when there was a build to skip.
  if (::access(executable->c_str(), X_OK) != 0) {
    say_error("the connector executable " + *executable + " is missing or not executable" +
              (loaded.settings.build && options.noBuild ? " (--no-build was given)" : ""));
    return unexpected(kExitInput);
  }
  return *executable;
}

// A JUnit file whose folder is missing, a timeout that is no number of seconds.
bool check_output_paths(const RunOptions& options) {
  if (options.junit) {
    std::error_code ec;
    // The path is made absolute first because a bare "out.xml" has an empty parent, which would
    // not pass as a folder.
    const fs::path parent = fs::absolute(*options.junit, ec).parent_path();
    if (!fs::is_directory(parent, ec)) {
      say_error("the folder of --junit " + *options.junit + " does not exist");
      return false;
    }
  }
  // NaN compares false with everything, so `< 0` alone would let it through; isfinite catches it
  // along with infinity.
  if (options.timeout && (*options.timeout < 0 || !std::isfinite(*options.timeout))) {
    say_error("--timeout takes a number of seconds, 0 or more (0: no deadline)");
    return false;
  }
  return true;
}

std::optional<double> timeout_of(const RunOptions& options) {
  // No option gives 600 seconds, and an explicit 0 gives no value, which callers read as no
  // deadline.
  const double seconds = options.timeout.value_or(kDefaultTimeoutSeconds);
  if (seconds <= 0) return std::nullopt;
  return seconds;
}

void add_watch(cli::FixtureRunRequest& request, const RunOptions& options,
               std::shared_ptr<supervisor::SupervisionRecord> record) {
  request.record = std::move(record);
  // Seconds become whole milliseconds, so 1.5 is stored as 1500. Without a deadline the request's
  // own timeout field is left untouched.
  if (const auto seconds = timeout_of(options)) {
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000));
  }
  request.standardErrorTail = kStandardErrorTail;
}

std::string trace_of(const Loaded& loaded, const std::string& mode, const std::string& fixture,
                     const supervisor::SupervisionRecord& record) {
  // A run that recorded no attempt has no session to find its folder by, so the path stays empty.
  if (record.attempts.empty()) return {};
  return trace_folder_of(loaded.dir, run::state_key(mode, fixture),
                         record.attempts.front().sessionId);
}

void index_run(const Loaded& loaded, const std::string& command, const std::string& invocation,
               const RunLine& line) {
  // The values are given by position, so their order must follow the fields of IndexedRun.
  // explain_command compares the verdict with the word "passed", and only the first line of the
  // cause is kept.
  IndexedRun run{command,
                 invocation,
                 line.fixture,
                 line.mode,
                 line.reportPath,
                 line.tracePath,
                 static_cast<long>(::getpid()),
                 line.verdict.passed ? "passed" : "failed",
                 line.verdict.failureCode,
                 line.verdict.cause.empty() ? "" : line.verdict.cause.front()};
  if (auto added = append_run(loaded.dir, run); !added) say_error(added.error());
}

// A connector-trace that is executable and lies beside the running binary is preferred to the
// built-in name. /proc/self/exe is a link to that binary, so the result does not depend on the
// current folder; if the link cannot be read, the built-in name stands.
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

// Loads the project without load(), because here a refusal is the command's result and goes to
// standard output. It neither reads the settings nor builds or runs anything.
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
    if (loaded.error().starts_with("Every connector fixture must be uniquely named")) {
      if (auto detail = fixture_refusal_detail(*dir); !detail.empty()) {
        out.line("         " + printable(detail));
      }
    }
    return kExitFailed;
  }
  const project::ConnectorProject& p = loaded->project;
  const cli::StatusReport status = cli::build_status_report(*loaded);
  // Joins with ", " and turns an empty list into "none", so that no heading is left without a
  // value.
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
int release_command(const ReleaseOptions& options) {
  if (!check_output_paths(options)) return kExitInput;
  Reporter reporter(options, "nevik release");
  // Every return from here on goes through this, so the JUnit file is attempted on early failures
  // as well. If that file cannot be written, kExitInput replaces the status, even that of a
  // release that succeeded.
  auto finish = [&](int status) { return reporter.write_junit_file() ? status : kExitInput; };
  auto loaded = load(options.project, &reporter);
  if (!loaded) return finish(loaded.error());
  const std::string project_name = loaded->project.project.identity.displayName;
  reporter.set_project(project_name);
  auto executable = prepare_executable(options, *loaded, reporter);
  if (!executable) return finish(executable.error());
  const Programs programs = locate_programs();
  const std::string invocation = new_invocation();

  std::error_code ec;
  const fs::path output = fs::absolute(options.output, ec).lexically_normal();
  // A trailing slash leaves the normalised path without a filename, so both parts are taken one
  // level higher. For "/work/dist/" the first parent_path is "/work/dist" and the second "/work",
  // giving parent "/work" and name "dist", the same as for "/work/dist".
  const fs::path parent =
      output.has_filename() ? output.parent_path() : output.parent_path().parent_path();
  const std::string name =
      output.has_filename() ? output.filename().string() : output.parent_path().filename().string();
  const fs::path final_dir = parent / name;
  // The release is written beside its folder and moved into place only once it passed: a
  // failed or interrupted release leaves the previous one as it was.
  const fs::path partial = parent / ("." + name + ".nevik-partial");
  // Clears what a run killed before its own cleanup may have left. For "/work/dist" the folder is
  // "/work/.dist.nevik-partial"; sharing the parent lets the final step be a plain rename.
  fs::remove_all(partial, ec);
  fs::create_directories(parent, ec);
  const std::string report_dir = (fs::path(loaded->dir) / layout::kNevikReleaseReports).string();
  fs::create_directories(report_dir, ec);

  cli::CommandLineArguments arguments;
  arguments.command = "ready";
  arguments.project = loaded->dir;
  arguments.executable = *executable;
  arguments.sandbox = programs.trace;
  // The command is given the partial folder, so nothing it writes touches the release already in
  // place.
  arguments.output = partial.string();

  // The runs happen on a worker thread; everything the callbacks touch is theirs until the
  // command returns.
  Clock::time_point started;
  // The request holds this record too. Each run gets a new one, so attempts of an earlier run
  // cannot mix into the verdict of a later one.
  std::shared_ptr<supervisor::SupervisionRecord> record;
  bool strict_refused = false;
  std::set<std::string> reached;  // fixtures whose first run began
  const run::NevikReport* first_report = nullptr;
  cli::ReadyObserver observer;
  observer.prepareRun = [&](const project::ConnectorScenario& fixture, std::string_view mode,
                            cli::FixtureRunRequest& request) {
    auto progress = std::make_shared<cli::RunProgress>();
    record = std::make_shared<supervisor::SupervisionRecord>();
    request.progress = progress;
    add_watch(request, options, record);
    // Marked at the start and not at the end, so a fixture whose run broke off is not listed as
    // skipped afterwards.
    reached.insert(fixture.id);
    const std::string label = run_label(fixture.id, std::string(mode));
    reporter.started(label);
    reporter.progress().start(label, progress, fixture.expectedObservationCount);
    // Taken last, so the time reported for the run leaves out the preparation above.
    started = Clock::now();
  };
  observer.runFinished = [&](const project::ConnectorScenario& fixture, std::string_view mode,
                             const run::NevikReport& report) {
    RunLine line;
    line.fixture = fixture.id;
    line.mode = std::string(mode);
    line.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::string file = report_file_name(fixture.id);
    // The mode goes in front of the common ending, which the file name must have.
    // "echo-report.json" has 16 characters and the ending 12, so the insertion at 4 gives
    // "echo-first-report.json". Without it the replay's report would overwrite that of the first
    // run.
    file.insert(file.size() - std::string_view("-report.json").size(),
                mode == "ready" ? "-first" : "-replay");
    line.reportPath = (fs::path(report_dir) / file).string();
    line.tracePath = trace_of(*loaded, line.mode, fixture.id, *record);
    // A report that cannot be written is said but does not stop the release; the verdict is
    // reached from the report in memory.
    if (auto written = cli::write_record_file(line.reportPath, report); !written) {
      say_error(written.error() + ": " + line.reportPath);
    }
    line.verdict = judge_fixture(
        {&loaded->project, &fixture, &report, record.get(), options.lenient, timeout_of(options)});
    if (mode == "ready") {
      first_report = &report;  // `ready` keeps it until the replay is judged
    } else if (first_report && line.verdict.passed && first_report->status == "passed" &&
               !run::evidence_equal(first_report->evidence, report.evidence)) {
      // Both runs passed but did not agree: the replay is the run that drifted.
      const auto comparison = explain::compare_replay(*first_report, report);
      std::vector<std::string> cause{
          std::string(supervisor::rule_row(supervisor::BrokenRule::kReplayDrift).name) + ": " +
          std::to_string(comparison.observationsDiffering) +
          " observation(s) differ from the first run (" +
          run::describe_drift(first_report->evidence, report.evidence) + ")"};
      std::size_t shown = 0;
      for (const auto& d : comparison.differences) {
        // At most five differences are listed: the sixth raises `shown` to 6 and ends the loop.
        // The first line of the cause still carries the full number of differing observations.
        if (++shown > 5) break;
        cause.push_back(d.item + " " + d.pointer + ": " + d.first + " -> " + d.replay);
      }
      FixtureVerdict drift = failed_verdict(supervisor::BrokenRule::kReplayDrift, cause);
      // The drift verdict replaces the judged one, so the counts are copied over first; otherwise
      // the report would lose how many observations and attempts the replay had.
      drift.observations = line.verdict.observations;
      drift.expectedObservations = line.verdict.expectedObservations;
      drift.attempts = line.verdict.attempts;
      line.verdict = std::move(drift);
    }
    // Once set this is never cleared, so a strict failure in the first run still counts when
    // accept is asked after the replay.
    strict_refused = strict_refused || (line.verdict.strict && !line.verdict.passed);
    write_timeline(options, loaded->dir, line);
    index_run(*loaded, "release", invocation, line);
    // Must come last, because it moves `line` away after the timeline and the index have read it.
    reporter.finished(std::move(line));
  };
  // Lets nevik refuse a fixture whose two runs satisfied the exact command but not nevik's
  // stricter checks. No value means no objection; a text is the reason for refusing.
  observer.accept = [&](const project::ConnectorScenario& fixture, const run::NevikReport&,
                        const run::NevikReport&) -> std::optional<std::string> {
    if (!strict_refused) return std::nullopt;
    return "Fixture " + fixture.id +
           " failed a check stricter than the exact run (--lenient releases it anyway)";
  };

  // Starts as an error only because it has to exist outside the block below; dispatch replaces it.
  expected<cli::CommandResult, std::string> result = unexpected(std::string());
  {
    // Ctrl-C or a termination signal: no half-written release is left behind.
    Interrupt cleanup([folder = partial.string()](int signal) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      std::fprintf(stderr, "\nnevik: interrupted; the release was not written\n");
      std::_Exit(128 + signal);
    });
    cli::Runtime runtime;
    // The observer is passed by pointer and its callbacks refer to locals of this function, so all
    // of them must outlive this call.
    result = cli::dispatch(
        arguments, [&]() -> boost::asio::io_context& { return runtime.io(); }, &observer);
  }
  reporter.progress().finish();
  Terminal& out = reporter.out();
  int status = kExitPassed;
  if (result) {
    // Into place: the old release goes only once the new one is complete beside it.
    const fs::path previous = parent / ("." + name + ".nevik-previous");
    fs::remove_all(previous, ec);
    // A rename cannot replace a folder that has contents, so the old release steps aside first. If
    // that fails, `ec` stays set and the new folder is not moved.
    if (fs::exists(final_dir, ec)) fs::rename(final_dir, previous, ec);
    if (!ec) fs::rename(partial, final_dir, ec);
    if (ec) {
      say_error("cannot move the release into " + final_dir.string() + ": " + ec.message());
      // Turning the result into an error sends a failed move down the same path as a failed run:
      // the partial folder is removed and the status is kExitFailed.
      result = unexpected("the release could not be moved into place");
    } else {
      fs::remove_all(previous, ec);
    }
  }
  if (result) {
    out.line(out.paint(Colour::kGreen, "RELEASED") + "  " + printable(final_dir.string()) + " (" +
             std::string(cli::kSubmissionRecordFile) + ")");
  } else {
    fs::remove_all(partial, ec);
    status = kExitFailed;
    out.line(out.paint(Colour::kRed, "NOT RELEASED") + "  " + printable(result.error()));
    if (fs::exists(final_dir, ec))
      out.line("      the previous release in " + printable(final_dir.string()) + " is unchanged");
    out.line("      the runs' reports are in " + printable(report_dir));
    // Fixtures that never began are reported as skipped, so the results account for the whole
    // project. With fixtures a, b and c and a stop at b, `reached` holds a and b, and only c is
    // added.
    for (const auto& f : loaded->project.project.scenarios) {
      if (reached.contains(f.id)) continue;
      reporter.skipped(f.id, "ready", "not run: the release stopped at an earlier fixture");
    }
  }
  return finish(status);
}

// With a named report, the index only adds to what is known about it; without one, the index
// chooses the run. `indexed` remembers the entry used, so that its verdict can be put into the
// explanation at the end.
int explain_command(const ExplainOptions& options) {
  std::optional<std::string> project = options.project;
  explain::ExplainRequest request;
  std::optional<IndexedRun> indexed;
  if (options.report) {
    request.report = *options.report;
    // A report of nevik's own runs is explained with that run's trace and verdict.
    std::error_code ec;
    // The index is searched by comparing text, so the given path is made absolute and its "." and
    // ".." parts are resolved first.
    const std::string wanted = fs::absolute(*options.report, ec).lexically_normal().string();
    // Finding no project is not an error here: a report from elsewhere is still explained, just
    // without a trace or verdict from the index.
    if (auto dir = find_project(options.project)) {
      const auto runs = read_runs(*dir);
      // Searched from the end because each release writes a fixture's reports to the same paths,
      // so several entries can name one file and the latest describes its present content.
      for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (it->report != wanted) continue;
        indexed = *it;
        if (!it->trace.empty()) request.trace = it->trace;
        // A process number of 0 or less counts as not recorded, and the request's field stays
        // unset.
        if (it->harness > 0) request.harness_pid = it->harness;
        break;
      }
    }
  } else {
    auto dir = find_project(options.project);
    if (!dir) {
      say_error(dir.error());
      return kExitInput;
    }
    // From here the resolved folder is passed on in place of the option, which may have been left
    // out.
    project = *dir;
    // The run nevik made last (of its last command, the newest that failed), with its own trace.
    const auto run = run_to_explain(read_runs(*dir));
    if (!run) {
      // With no run in the index, the report at the default path is tried. `indexed` then stays
      // empty, and the explanation keeps the verdict it came with.
      const std::string exact = (fs::path(*dir) / layout::kDefaultReportPath).string();
      if (!fs::is_regular_file(exact)) {
        say_error("no run in " + *dir + " yet: run `nevik test` first, or name a report");
        return kExitInput;
      }
      request.report = exact;
    } else {
      indexed = run;
      request.report = run->report;
      if (!run->trace.empty()) request.trace = run->trace;
      if (run->harness > 0) request.harness_pid = run->harness;
      // Goes to standard error so that standard output holds only the explanation, which matters
      // to whoever parses --json.
      std::fprintf(stderr, "nevik: explaining %s of `nevik %s`: %s\n",
                   printable(run_label(run->fixture, run->mode)).c_str(), run->command.c_str(),
                   printable(run->report).c_str());
    }
  }
  request.project = project;
  auto explanation = explain::explain(request);
  if (!explanation) {
    say_error(explanation.error());
    return kExitInput;
  }
  // nevik's own verdict on the run, as its test or release printed it.
  if (indexed) {
    explanation->verdict =
        explain::Verdict{indexed->verdict == "passed", indexed->failureCode, indexed->cause};
  }
  // Only the text form goes through printable; the JSON is written just as render_json made it.
  const std::string text = options.json ? explain::render_json(*explanation)
                                        : printable(explain::render_text(*explanation), true);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Asked after the indexed verdict has been put in, so the exit status is taken from the
  // explanation as it was printed.
  return explanation->clean() ? kExitPassed : kExitFailed;
}

}  // namespace vorhal::nevik
