// `nevik test`: the fixtures chosen (ids, patterns, --last-failed, --shard), run -j at a time,
// told in the order they were to run; --fail-fast stops the rest; --watch runs them again on
// every change of the project's files.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "cli/output_files.h"
#include "cli/runtime.h"
#include "command_support.h"
#include "commands.h"
#include "common/state_layout.h"
#include "fixture_selection.h"
#include "interrupt.h"
#include "parallel_runs.h"
#include "project_watch.h"
#include "run_index.h"
#include "run_outputs.h"
#include "terminal.h"
#include "verdict.h"

namespace vorhal::nevik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Changes within this long of one another are one change for --watch.
constexpr std::chrono::milliseconds kQuietPeriod{200};
// What --watch's end by a signal gives: the shell's status for a command ended by Ctrl-C.
constexpr int kExitInterrupted = 130;

// What Ctrl-C during --watch reaches: the runs going on, and the wait.
struct StopState {
  // Guards `current`, which run_fixtures sets and resets while a signal may be reading it.
  std::mutex mutex;
  std::shared_ptr<supervisor::StopSignal> current;
  std::atomic<bool> interrupted{false};
  std::atomic<ProjectWatch*> watch{nullptr};

  // The flag is set before the lock is taken, and run_fixtures looks at it after publishing its
  // stop signal under the same lock. Whichever comes first, the run is stopped: either `current`
  // is already there to request, or run_fixtures finds the flag set.
  void interrupt() {
    interrupted = true;
    {
      std::lock_guard lock(mutex);
      if (current) current->request();
    }
    if (ProjectWatch* w = watch.load()) w->wake();
  }
};

// What one pass of `nevik test` is asked beyond the options.
struct Pass {
  // In a watch this holds for the first pass only; watch_tests then clears it and fills `first`
  // instead.
  bool lastFailed = false;
  std::set<std::string> first;                 // run these fixtures first (--watch)
  StopState* stop = nullptr;                   // --watch
  ProjectWatch* watch = nullptr;               // told to forget what the build wrote
  // Added to by run_fixtures and never cleared there, so a Pass used again has to be emptied by
  // its owner.
  std::vector<std::string> unfinished;         // out: failed, stopped or not run
};

std::string list_words(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string count_words(std::size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The fixtures to run, as indexes into the descriptor's list, in descriptor order.
expected<std::vector<std::size_t>, int> choose(const TestOptions& options, const Pass& pass,
                                               const Loaded& loaded, Terminal& out) {
  // Filled in the descriptor's order, so that one index serves both `ids` and the scenarios.
  std::vector<std::string> ids;
  for (const auto& f : loaded.project.project.scenarios) ids.push_back(f.id);
  auto selected = select_fixtures(ids, options.fixtures);
  if (!selected) {
    say_error(selected.error());
    return unexpected(kExitInput);
  }
  if (pass.lastFailed) {
    const auto last = read_last_test(loaded.dir);
    std::vector<std::size_t> again;
    if (last) {
      const std::set<std::string> passed(last->passed.begin(), last->passed.end());
      for (const auto i : *selected) {
        // Being in the last test without having passed covers failed, interrupted and never
        // started alike. A fixture the last test did not include is left out, even if it is new.
        if (std::ranges::find(last->fixtures, ids[i]) != last->fixtures.end() &&
            !passed.contains(ids[i])) {
          again.push_back(i);
        }
      }
    }
    if (!last) {
      out.line("--last-failed: no earlier `nevik test` in this project; running all " +
               count_words(selected->size(), "fixture"));
    } else if (again.empty()) {
      out.line("--last-failed: nothing failed in the last `nevik test`; running all " +
               count_words(selected->size(), "fixture"));
    } else {
      std::vector<std::string> names;
      for (const auto i : again) names.push_back(printable(ids[i]));
      out.line("--last-failed: running the " + count_words(again.size(), "fixture") +
               " that failed or did not finish in the last `nevik test`: " + list_words(names));
      *selected = std::move(again);
    }
  }
  // The shard is taken last, from what the names and --last-failed have left, so the shards split
  // that smaller list and not the whole descriptor.
  if (options.shard) {
    // Checked before anything ran.
    *selected = shard_of(ids, *selected, *parse_shard(*options.shard));
  }
  return *selected;
}

// hardware_concurrency() may give 0 when the number is unknown, hence the first floor of 1. The
// result is never more than the fixtures: 8 wanted for 3 fixtures gives 3, and no fixtures still
// gives 1. The cast cannot wrap, as test_command refuses a --jobs below 1.
std::size_t jobs_for(const TestOptions& options, std::size_t fixtures) {
  const std::size_t wanted = options.jobs ? static_cast<std::size_t>(*options.jobs)
                                          : std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min(wanted, fixtures));
}

// Runs `order` (indexes into the descriptor's fixtures) and tells each run in that order.
int run_fixtures(const TestOptions& options, const Loaded& loaded,
                 const std::vector<std::size_t>& order, const std::string& executable,
                 Reporter& reporter, Pass& pass) {
  const auto& scenarios = loaded.project.project.scenarios;
  const std::size_t count = order.size();
  const Programs programs = locate_programs();
  const std::string invocation = new_invocation();
  const std::string report_dir = (fs::path(loaded.dir) / layout::kNevikTestReports).string();
  std::error_code ec;
  fs::create_directories(report_dir, ec);

  // Holds the ids chosen for this test and those that have passed so far. It is saved once before
  // anything runs and again after each pass, so if nevik dies halfway, the fixtures without a pass
  // are the ones --last-failed picks up.
  LastTest last{invocation, {}, {}};
  for (const auto i : order) last.fixtures.push_back(scenarios[i].id);
  auto remember = [&] {
    if (auto written = write_last_test(loaded.dir, last); !written) say_error(written.error());
  };
  remember();

  // One signal serves every reason to stop: --fail-fast, a report that cannot be written, and
  // Ctrl-C. It both keeps new fixtures from starting and reaches the ones already running.
  auto stop = std::make_shared<supervisor::StopSignal>();
  if (pass.stop) {
    std::lock_guard lock(pass.stop->mutex);
    pass.stop->current = stop;
    // Catches a Ctrl-C that came before `current` was set, for example during the build, when
    // interrupt() had no signal to request.
    if (pass.stop->interrupted) stop->request();
  }

  // What one running fixture needs until it is judged. The callbacks keep references to slots, so
  // the vector gets its full size at once, is never resized, and is declared before the runtime so
  // that it outlives it.
  struct Slot {
    std::shared_ptr<cli::RunProgress> progress;
    std::shared_ptr<supervisor::SupervisionRecord> record;
    run::NevikReport report;
    Clock::time_point started;
    double seconds = 0;
  };
  std::vector<Slot> slots(count);
  // Indexed by place in `order`, not by the descriptor's index; empty until that fixture has
  // ended.
  std::vector<std::optional<RunLine>> lines(count);
  std::vector<bool> stopped(count, false);
  bool all_passed = true;
  bool write_failed = false;
  // Set only by --fail-fast, so why_stopped() can tell its stop from an interruption by whether
  // this is empty.
  std::string first_failed;
  InOrder in_order(count);
  auto why_stopped = [&](const char* what) {
    if (!first_failed.empty()) {
      return std::string(what) + ": --fail-fast stopped the test after " + first_failed +
             " failed";
    }
    return std::string(what) + ": the test was interrupted";
  };
  // Tells every run whose turn has come. With three at a time, if place 2 ends before places 0 and
  // 1, it waits; once those two have ended, all three are told in order.
  auto tell = [&] {
    while (const auto i = in_order.next()) {
      RunLine& line = *lines[*i];
      if (stopped[*i]) {
        // An interrupted run is told with its reason but gets no timeline and no entry in the run
        // index.
        reporter.interrupted(line, why_stopped("interrupted"));
        continue;
      }
      write_timeline(options, loaded.dir, line);
      index_run(loaded, "test", invocation, line);
      // The line is given away here, so its text must not be used from `lines` afterwards; the
      // timeline and the index therefore come first.
      reporter.finished(std::move(line));
    }
  };

  std::size_t started = 0;
  {
    // The runtime lives in this inner block, so it is gone before the stop signal is withdrawn and
    // the results are counted below.
    cli::Runtime runtime;
    Schedule schedule;
    schedule.count = count;
    schedule.jobs = jobs_for(options, count);
    schedule.may_start = [&] { return !stop->requested(); };
    // Sets up the slot and the request before the coroutine is spawned, since the run may begin at
    // once on another thread. The `i` here is the place in `order`, which is turned into the
    // descriptor's index to find the fixture.
    schedule.start = [&](std::size_t i, std::function<void()> ended) {
      const project::ConnectorScenario* fixture = &scenarios[order[i]];
      Slot& slot = slots[i];
      slot.progress = std::make_shared<cli::RunProgress>();
      slot.record = std::make_shared<supervisor::SupervisionRecord>();
      cli::FixtureRunRequest request;
      request.mode = "run";
      request.projectDir = loaded.dir;
      request.project = &loaded.project;
      request.fixture = fixture;
      request.executable = executable;
      request.sandbox = programs.trace;
      request.progress = slot.progress;
      request.stop = stop;
      add_watch(request, options, slot.record);
      reporter.started(fixture->id);
      reporter.progress().start(fixture->id, slot.progress, fixture->expectedObservationCount);
      slot.started = Clock::now();
      // The time is taken and the report stored before ended() is called, because the schedule's
      // own `ended` step reads both. If the run threw, the slot keeps its default report and the
      // fixture is still judged and told.
      boost::asio::co_spawn(
          runtime.io(), cli::run_fixture(std::move(request)),
          [&slot, ended = std::move(ended)](std::exception_ptr error, run::NevikReport report) {
            slot.seconds = std::chrono::duration<double>(Clock::now() - slot.started).count();
            if (!error) slot.report = std::move(report);
            ended();
          });
    };
    schedule.ended = [&](std::size_t i) {
      const project::ConnectorScenario* fixture = &scenarios[order[i]];
      Slot& slot = slots[i];
      reporter.progress().finish(fixture->id);
      RunLine line;
      line.fixture = fixture->id;
      line.mode = "run";
      line.seconds = slot.seconds;
      line.reportPath = (fs::path(report_dir) / report_file_name(fixture->id)).string();
      line.verdict = judge_fixture({&loaded.project, fixture, &slot.report, slot.record.get(),
                                    options.lenient, timeout_of(options)});
      // A pass counts even when it comes after the stop was requested, but a failure after it
      // cannot be told from the effect of the stop. With --fail-fast and four fixtures running,
      // the first failure is the one reported, and others that then end without a pass are
      // interrupted.
      if (!line.verdict.passed && stop->requested()) {
        // Stopped by nevik, not failed: no report of it, and none of an earlier run either.
        stopped[i] = true;
        std::error_code ignored;
        fs::remove(line.reportPath, ignored);
        line.reportPath.clear();
      } else {
        line.tracePath = trace_of(loaded, "run", fixture->id, *slot.record);
        // A report that cannot be written leaves the verdict as it is, but stops the test and
        // decides the exit status at the end.
        if (auto written = cli::write_record_file(line.reportPath, slot.report); !written) {
          say_error(written.error() + ": " + line.reportPath);
          write_failed = true;
          stop->request();
        }
        if (line.verdict.passed) {
          last.passed.push_back(fixture->id);
          remember();
        } else {
          all_passed = false;
          if (options.failFast && !stop->requested()) {
            first_failed = fixture->id;
            stop->request();
          }
        }
      }
      // The line has to be in place before its turn is announced, because tell() reads it as soon
      // as in_order hands out the index.
      lines[i] = std::move(line);
      in_order.put(i);
      tell();
    };
    started = run_schedule(schedule);
  }
  // Withdraws this pass's signal, so that a later Ctrl-C during a watch does not request a stop on
  // a finished run.
  if (pass.stop) {
    std::lock_guard lock(pass.stop->mutex);
    pass.stop->current.reset();
  }
  reporter.progress().finish();
  // Fixtures start in order, so the places from `started` on are exactly the ones that never ran.
  for (std::size_t i = started; i < count; ++i) {
    reporter.skipped(scenarios[order[i]].id, "run", why_stopped("not run"));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= started || stopped[i] || !lines[i] || !lines[i]->verdict.passed) {
      pass.unfinished.push_back(scenarios[order[i]].id);
    }
  }

  // A failed run is not named in the brackets. For five fixtures with two passed, one failed, one
  // interrupted and one never started, the line reads "2 of 5 fixtures passed (1 interrupted, 1
  // not run)".
  const auto passed = std::ranges::count_if(reporter.lines(),
                                            [](const RunLine& l) { return l.verdict.passed; });
  const auto interrupted = std::ranges::count(stopped, true);
  std::vector<std::string> besides;
  if (interrupted > 0) besides.push_back(std::to_string(interrupted) + " interrupted");
  if (started < count) besides.push_back(std::to_string(count - started) + " not run");
  Terminal& out = reporter.out();
  out.line(std::to_string(passed) + " of " + count_words(count, "fixture") + " passed" +
           (besides.empty() ? "" : " (" + list_words(besides) + ")") +
           (options.lenient ? " (lenient: the exact run's verdicts)" : ""));
  if (!all_passed) out.line("`nevik explain` tells the whole story of the failed run");
  // The order sets which status wins: a report that was not written comes before a failed fixture,
  // and a failed fixture before an interruption.
  if (write_failed) return kExitInput;
  if (!all_passed) return kExitFailed;
  if (pass.stop && pass.stop->interrupted) return kExitInterrupted;
  return kExitPassed;
}

// One `nevik test`: load, choose, build, run, tell.
int test_pass(const TestOptions& options, Pass& pass) {
  Reporter reporter(options, "nevik test");
  // Each return after this goes through finish(), so the JUnit file is written even when loading,
  // choosing or building failed. If writing it fails, that replaces the status.
  auto finish = [&](int status) { return reporter.write_junit_file() ? status : kExitInput; };
  auto loaded = load(options.project, &reporter);
  if (!loaded) return finish(loaded.error());
  reporter.set_project(loaded->project.project.identity.displayName);
  auto order = choose(options, pass, *loaded, reporter.out());
  if (!order) return finish(order.error());
  // Only the order changes, not the choice: the last pass's unfinished fixtures come first, so
  // they are also told first.
  if (!pass.first.empty()) {
    std::vector<std::string> ids;
    for (const auto& f : loaded->project.project.scenarios) ids.push_back(f.id);
    *order = failed_first(ids, *order, pass.first);
  }
  auto executable = prepare_executable(options, *loaded, reporter);
  // What the build wrote is no change of the project's.
  if (pass.watch) pass.watch->discard();
  // Looked at only after the discard, so that files left by a failed build do not set off the next
  // pass either.
  if (!executable) return finish(executable.error());
  return finish(run_fixtures(options, *loaded, *order, *executable, reporter, pass));
}

// Runs a pass, waits for a change and starts over until a signal comes. A failing pass, even one
// whose build failed, does not end the loop. The Pass is used again each time, with what the last
// one left unfinished carried into the next as the fixtures to run first.
int watch_tests(const TestOptions& options) {
  auto dir = find_project(options.project);
  if (!dir) {
    say_error(dir.error());
    return kExitInput;
  }
  // Stays empty when the settings cannot be read or the executable cannot be resolved; the watch
  // starts all the same, and the pass itself reports what is wrong.
  std::string executable;
  if (auto settings = read_settings(*dir)) {
    executable = resolve_executable(options.executable, *settings, *dir).value_or("");
  }
  auto watch = ProjectWatch::open(*dir, watch_exclusions(*dir, executable));
  if (!watch) {
    say_error(watch.error());
    return kExitInput;
  }
  StopState state;
  state.watch = &*watch;
  // Before the runtime's threads: they inherit the blocked signals.
  Interrupt interrupt([&state](int) { state.interrupt(); });
  Terminal out(options.json ? stderr : stdout);

  Pass pass;
  pass.lastFailed = options.lastFailed;
  int status = kExitPassed;
  for (bool first = true;; first = false) {
    pass.stop = &state;
    pass.watch = &*watch;
    pass.unfinished.clear();
    status = test_pass(options, pass);
    // Looked at before waiting, since an interrupt during the pass is to end the watch and not
    // start another wait.
    if (state.interrupted) break;
    // Later passes run everything chosen again, because a change may break a fixture that passed
    // before.
    pass.lastFailed = false;
    pass.first = std::set<std::string>(pass.unfinished.begin(), pass.unfinished.end());
    out.line(out.paint(Colour::kDim, "watching " + printable(*dir) +
                                         " for changes (Ctrl-C ends the watch)"));
    std::vector<std::string> changed;
    // Returns with the changed paths, or as kWoken when interrupt() called wake(), which ends the
    // loop.
    if (watch->wait(kQuietPeriod, changed) == ProjectWatch::Woken::kWoken) break;
    // The screen cleared on a terminal, as the runners people know do it.
    if (out.interactive()) std::fputs("\x1b[H\x1b[2J\x1b[3J", stdout);
    std::vector<std::string> shown;
    for (const auto& c : changed) {
      // At most three paths are named. Five changes give three names and "and 2 more"; exactly
      // three give just the names, as the loop ends before this test is reached again.
      if (shown.size() == 3) {
        shown.push_back("and " + std::to_string(changed.size() - 3) + " more");
        break;
      }
      shown.push_back(printable(c));
    }
    out.line("changed: " + list_words(shown));
    (void)first;
  }
  // Withdrawn while the watch still exists, so that a signal arriving from here on finds no
  // pointer to it.
  state.watch = nullptr;
  out.line("the watch ended");
  return state.interrupted ? kExitInterrupted : status;
}

}  // namespace

// Checks the options that need no project first, so that a wrong one ends the command before
// anything is loaded, built or watched. choose() and jobs_for() rely on this: they use the shard
// and the job count without checking them again.
int test_command(const TestOptions& options) {
  if (!check_output_paths(options)) return kExitInput;
  if (options.jobs && *options.jobs < 1) {
    say_error("--jobs takes the number of fixtures to run at once, 1 or more");
    return kExitInput;
  }
  if (options.shard) {
    if (auto shard = parse_shard(*options.shard); !shard) {
      say_error(shard.error());
      return kExitInput;
    }
  }
  if (options.watch) return watch_tests(options);
  Pass pass;
  pass.lastFailed = options.lastFailed;
  return test_pass(options, pass);
}

}  // namespace vorhal::nevik
