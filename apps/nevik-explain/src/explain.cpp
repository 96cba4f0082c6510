/*
 * Turns a Nevik report into an explanation of how its run ended, and renders that as text or JSON.
 * explain() fills one Explanation step by step: the report's own facts, the other run of a replay
 * pair, the project and its fixture, the trace, and last the cause. The order matters, since the
 * trace is looked up and judged with the project's directory and the fixture's expectations, and
 * the cause draws on all of them. Input that contradicts itself comes back as an error, while
 * something that is merely absent becomes a note and leaves the explanation thinner. The two
 * renderers only read the finished Explanation.
 */
#include "explain.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/trace_format.h"
#include "payload_checks.h"
#include "project/grants.h"
#include "project/loader.h"
#include "project/paths.h"
#include "run/nevik_report_reader.h"
#include "run/state_directory.h"
#include "run/verdict.h"
#include "run_match.h"
#include "supervisor/connector_failure.h"
#include "supervisor/failure_catalogue.h"
#include "support/file_io.h"
#include "support/json_writer.h"
#include "support/os_error.h"

namespace vorhal::explain {
namespace {

namespace fs = std::filesystem;
using run::NevikReport;

// Brings paths to one spelling, so that a relative path or one through a symbolic link compares
// equal to the directory it leads to. The path need not exist in full: the part that does is
// resolved and the rest appended. On an error the path comes back as given, so a comparison with
// it can then fail on spelling alone.
std::string canonical(const std::string& path) {
  std::error_code ec;
  const auto resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : resolved.string();
}

// A descriptor that cannot be examined counts as absent: the error code overload returns false
// instead of throwing, so a search through unreadable directories simply goes on.
bool holds_descriptor(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "orvane.connector.json", ec);
}

// The project the report came from: the one named, else the one the report file sits in
// (`<project>/artifacts/...` by default), else the current directory.
std::optional<std::string> guess_project(const std::string& report) {
  // Climbs from the report's directory towards the root and takes the nearest directory with a
  // descriptor, so a nested project wins over the one around it. For /p/artifacts/r.json it tries
  // /p/artifacts, then /p, then /.
  std::error_code ec;
  const fs::path absolute = fs::absolute(report, ec);
  for (fs::path dir = absolute.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (holds_descriptor(dir)) return dir.string();
    // The parent of the root is the root itself and never empty, so the loop's own condition would
    // not end the climb for an absolute path.
    if (dir == dir.parent_path()) break;
  }
  if (holds_descriptor(fs::current_path(ec))) return fs::current_path(ec).string();
  return std::nullopt;
}

// Launch checks that end a run before any launcher starts, so no trace can tell more than the
// report: the rows of the failure catalogue for those codes.
const supervisor::RuleRow* report_only_row(std::string_view code) {
  using supervisor::BrokenRule;
  // The codes are compared with the catalogue's rows instead of being spelled out here, so a code
  // changed in the catalogue still matches. Null means that the code is not one of these five, and
  // explain() then looks for the cause elsewhere.
  for (const BrokenRule rule :
       {BrokenRule::kInvalidExecutable, BrokenRule::kExecutableUnavailable,
        BrokenRule::kDigestMismatch, BrokenRule::kTargetMismatch, BrokenRule::kUnsupportedGrant}) {
    if (supervisor::rule_row(rule).code == code) return &supervisor::rule_row(rule);
  }
  return nullptr;
}

void count_evidence(const NevikReport& report, Explanation& e) {
  e.observations = report.evidence.observations.size();
  for (const auto& o : report.evidence.observations) {
    ++e.bySource[o.sourceId];
    ++e.byProtocol[o.protocol.type];
  }
  // The set only detects repeats; the vector keeps the sources in the order the report first names
  // them, which a set alone would lose.
  std::set<std::string> seen;
  for (const auto& s : report.evidence.sources) {
    if (seen.insert(s.sourceId).second) e.sources.push_back(s.sourceId);
  }
}

// Compares the evidence with the fixture's expectations, which explain() must have copied into the
// Explanation before. Nothing comes back when the expectations are unknown, and also when the
// evidence meets them. The explanation joins only the parts that differ, such as "3 observations,
// the fixture expects 5; expected sources never published: a".
std::optional<Cause> fixture_mismatch_cause(const NevikReport& report, const Explanation& e) {
  if (!e.expectedObservations || !e.expectedSources) return std::nullopt;
  const auto comparison =
      run::compare_with_fixture(report.evidence, *e.expectedObservations, *e.expectedSources);
  if (comparison.matches()) return std::nullopt;
  Cause cause;
  cause.brokenRule = supervisor::BrokenRule::kFixtureMismatch;
  cause.rule = std::string(supervisor::rule_row(cause.brokenRule).name);
  cause.code = run::kFixtureMismatchCode;
  std::vector<std::string> parts;
  if (comparison.observations != comparison.expectedObservations) {
    parts.push_back(std::to_string(comparison.observations) +
                    " observations, the fixture expects " +
                    std::to_string(comparison.expectedObservations));
  }
  const auto joined = [](const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
  };
  if (!comparison.missingSources.empty()) {
    parts.push_back("expected sources never published: " + joined(comparison.missingSources));
  }
  if (!comparison.unexpectedSources.empty()) {
    parts.push_back("sources published that the fixture does not expect: " +
                    joined(comparison.unexpectedSources));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) cause.explanation += (i ? "; " : "") + parts[i];
  return cause;
}

void check_payloads(const project::LoadedProject& project, const NevikReport& report,
                    Explanation& e) {
  // The qualified name is needed: ordinary lookup would stop at this function, which has the same
  // name in the unnamed namespace and takes three arguments. The flag set below lets the renderers
  // tell payloads without findings from payloads nobody checked.
  auto checked = explain::check_payloads(project, report.evidence.observations);
  e.payloadsChecked = true;
  e.payloadFindings = std::move(checked.findings);
  for (auto& note : checked.notes) e.notes.push_back(std::move(note));
}

// A process failure whose last attempt never reached "host.initialize" ended in the launch,
// before any launcher ran, so no trace can show it; the report's events and the project's grants
// can: the brokers connect one after another and each records "host.network.connected".
std::optional<Cause> launch_cause(const NevikReport& report,
                                  const std::optional<project::LoadedProject>& project,
                                  const project::ConnectorScenario* fixture) {
  // Only the last attempt counts, so the scan begins just after the last restart event. With the
  // events connected, restart, connected, start becomes 2 and one connection is counted, not two.
  std::size_t start = 0;
  for (std::size_t i = 0; i < report.events.size(); ++i) {
    if (report.events[i].event == "host.restart") start = i + 1;
  }
  std::size_t connected = 0;
  for (std::size_t i = start; i < report.events.size(); ++i) {
    // An initialize event in the last attempt means the launch got past its brokers, so the
    // failure belongs to a later stage and the trace may explain it.
    if (report.events[i].event == "host.initialize") return std::nullopt;
    if (report.events[i].event == "host.network.connected") ++connected;
  }
  if (!project || !fixture) return std::nullopt;
  const auto grants =
      project::resolve_requested_resources(project->project.requestedResources, *fixture);
  if (!grants) return std::nullopt;
  std::vector<std::string> network;
  for (const auto& g : *grants) {
    if (g.kind == "network.declared") network.push_back(g.resource);
  }
  // With as many connections as network grants, or with no network grants at all, no broker is
  // left to blame. The check also keeps the index used below within the list.
  if (connected >= network.size()) return std::nullopt;
  Cause cause;
  cause.brokenRule = supervisor::BrokenRule::kNetworkBroker;
  cause.rule = std::string(supervisor::rule_row(cause.brokenRule).name);
  cause.code = "process_failed";
  cause.sessionText = supervisor::ConnectorFailure::process_failure(
                          "could not connect the exact reviewed network broker target")
                          .text();
  // Because the brokers connect in grant order, the number of connections made is the index of the
  // first one that failed: with grants a, b and c and one connection recorded, network[1] is b.
  // This holds only while the list above keeps the order of the resolved grants.
  cause.explanation = "the host could not connect to the granted endpoint " + network[connected] +
                      ": nothing accepted the connection there, so the connector was never "
                      "started (start the service, or fix the grant)";
  return cause;
}

}  // namespace

// Returns an error when the report cannot be read or parsed, when a project or trace named in the
// request cannot be used, or when the project or trace in hand contradicts the report. Other gaps
// are told through notes or the trace notice.
expected<Explanation, std::string> explain(const ExplainRequest& request) {
  const auto bytes = read_file(request.report);
  if (!bytes) {
    return unexpected("cannot read the report " + request.report + ": " +
                      os_error_text(bytes.error()));
  }
  auto read = run::read_nevik_report(*bytes);
  if (!read) return unexpected(request.report + " is not a Nevik report: " + read.error());
  // This refers into `read`, which is moved from just before the return, so nothing may use
  // `report` after that move.
  const NevikReport& report = *read;

  Explanation e;
  e.report = request.report;
  e.mode = report.mode;
  e.scenario = report.scenario;
  e.status = report.status;
  e.errorCode = report.errorCode;
  if (!report.diagnostics.empty()) e.message = report.diagnostics.back();
  for (const auto& event : report.events) {
    if (event.event == "host.restart") ++e.restarts;
  }
  count_evidence(report, e);

  // A failed replay pair: what the other run saw differently.
  if (const auto pair = replay_pair_of(request.report)) {
    // The report asked about may be either half of the pair. The comparison below gets the first
    // run on the left in both cases, so "first" and "replay" in the result do not depend on which
    // of the two files was named.
    const bool is_first = pair->first == request.report;
    const std::string& other_path = is_first ? pair->second : pair->first;
    // An unreadable file and an unparsable one end the same way, as a note. The error text is left
    // empty because only success or failure is looked at here.
    const auto other_bytes = read_file(other_path);
    auto other = other_bytes ? run::read_nevik_report(*other_bytes)
                             : expected<NevikReport, std::string>(unexpected(std::string()));
    if (other) {
      ReplayComparison comparison =
          is_first ? compare_replay(report, *other) : compare_replay(*other, report);
      comparison.firstReport = pair->first;
      comparison.replayReport = pair->second;
      e.replay = std::move(comparison);
    } else {
      e.notes.push_back("the other report of this replay, " + other_path +
                        ", cannot be read; the runs are not compared");
    }
  }

  // The project.
  std::optional<project::LoadedProject> project;
  // Points into the scenarios held by `project`, so `project` must be neither moved nor reassigned
  // once this is set. It stays null when no project was loaded.
  const project::ConnectorScenario* fixture = nullptr;
  const std::optional<std::string> project_dir =
      request.project ? request.project : guess_project(request.report);
  if (project_dir) {
    auto loaded = project::load_project(*project_dir);
    if (!loaded) {
      // A project the user named must load, or the request itself is wrong. One that was only
      // guessed from the report's location costs no more than the checks that depend on it.
      if (request.project) {
        return unexpected("cannot load the project " + *project_dir + ": " + loaded.error());
      }
      e.notes.push_back("the project at " + *project_dir + " could not be loaded (" +
                        loaded.error() + "); source types and payloads are not checked");
    } else {
      project = std::move(*loaded);
      e.projectDir = canonical(*project_dir);
      // A guessed directory may hold a different project than the one that ran, and a named one
      // may be a slip. Either way its fixtures and schemas would judge the wrong evidence, so a
      // differing name ends the explanation.
      if (project->project.identity.displayName != report.project) {
        return unexpected("the report is of project \"" + report.project +
                          "\", but the project at " + *project_dir + " is \"" +
                          project->project.identity.displayName + "\"");
      }
      for (const auto& s : project->project.scenarios) {
        if (s.id == report.scenario) fixture = &s;
      }
      // Without the fixture the report ran, this project cannot be the version the run used, or at
      // least offers nothing to compare with, so going on would mislead.
      if (!fixture) {
        return unexpected("the project at " + *project_dir + " has no fixture \"" +
                          report.scenario + "\", which the report ran");
      }
    }
  } else {
    e.notes.push_back(
        "no project found (give --project): source types, the fixture and payloads are not "
        "checked");
  }
  if (fixture) {
    e.expectedObservations = fixture->expectedObservationCount;
    e.expectedSources = fixture->expectedSourceIds;
    std::map<std::string, std::uint64_t> expected;
    // Each mention of a type adds one, so a fixture that names a twice and b once expects two
    // observations of a and one of b.
    for (const auto& type : fixture->expectedProtocolTypes) ++expected[type];
    e.expectedByProtocol = std::move(expected);
  }

  // The trace: only the one of the run that wrote this report.
  const std::string key = run::state_key(report.mode, report.scenario);
  // The origin carries a pointer to the report, so it is usable only until the report is moved
  // into the result at the end.
  const ReportOrigin origin{request.report, &report, e.projectDir, key, request.harness_pid};
  // A trace named on the command line that belongs elsewhere is a mistake in the input.
  auto foreign = [&](const TraceSet& set) -> std::optional<std::string> {
    // Only facts known on both sides can contradict. A trace without run data yields empty strings
    // here and passes both checks, and the project is compared only when this side has one too.
    const std::string traced_key = set.run ? set.run->stateKey : std::string();
    const std::string traced_project = set.run ? set.run->projectDir : std::string();
    if (!traced_key.empty() && traced_key != key) {
      return "the trace in " + set.folder + " was recorded for state key " + traced_key +
             ", but this report's run (mode " + report.mode + ", fixture " + report.scenario +
             ") has state key " + key;
    }
    if (e.projectDir && !traced_project.empty() && canonical(traced_project) != *e.projectDir) {
      return "the trace in " + set.folder + " belongs to the project at " + traced_project +
             ", not to " + *e.projectDir;
    }
    return std::nullopt;
  };
  std::optional<TraceSet> traces;
  // A request may name the folder of a single run or a folder that holds several. A single run
  // leaves nothing to choose, so a trace that is unreadable, foreign or of another run is an error
  // here and not a notice.
  if (request.trace && is_run_folder(*request.trace)) {
    auto set = read_trace_folder(*request.trace);
    if (!set) return unexpected("cannot use the trace: " + set.error());
    if (auto wrong = foreign(*set)) return unexpected(*wrong);
    if (auto reason = run_mismatch(*set, origin)) {
      return unexpected("the trace in " + set->folder + " is not of this report's run: " + *reason);
    }
    traces = std::move(*set);
  } else {
    std::optional<std::string> folder = request.trace;
    if (!folder && e.projectDir) {
      // Without a named folder the trace is sought under the project, by state key, which takes a
      // project directory. With neither, no trace is looked for and the explanation rests on the
      // report.
      folder = project::join_path(project::join_path(*e.projectDir, ".orvane/nevik-trace"), key);
    }
    if (folder) {
      std::error_code ec;
      if (request.trace && !fs::is_directory(*folder, ec)) {
        return unexpected("cannot use the trace: the trace folder " + *folder + " does not exist");
      }
      const auto runs = list_trace_runs(*folder);
      if (request.trace) {
        // In a folder the user named, one readable run of another project or state key is enough
        // to reject the request, since it shows that the wrong folder was given. Runs that cannot
        // be read are passed over here.
        for (const auto& run : runs) {
          auto set = read_trace_folder(run);
          if (!set) continue;
          if (auto wrong = foreign(*set)) return unexpected(*wrong);
        }
      }
      // Finding no run that fits is not an error, even in a named folder: the reason becomes the
      // trace notice, and the cause is then sought without a trace.
      RunChoice choice = choose_run(runs, origin);
      if (choice.trace) {
        traces = std::move(choice.trace);
      } else {
        e.traceNotice = std::move(choice.notice);
      }
    }
  }
  // What is not known keeps its default value, so a trace can be replayed without a project.
  ProjectRules rules;
  if (project) rules.declaredSourceTypes = project->project.declaration.sourceTypes;
  if (fixture) {
    rules.expectedSourceIds = fixture->expectedSourceIds;
    rules.expectedObservationCount = fixture->expectedObservationCount;
  }
  if (traces) {
    e.traceFolder = traces->folder;
    if (!e.projectDir) {
      if (traces->run && !traces->run->projectDir.empty()) {
        e.notes.push_back("the trace was recorded for the project at " + traces->run->projectDir);
      }
    }
    // What the run counted carries from attempt to attempt, a restart event in between.
    supervisor::RunTally tally;
    for (const auto& attempt : traces->attempts) {
      // Comparing addresses tells the first attempt from the others, which works because the loop
      // variable is a reference into the vector. Three attempts thus add two restart events. The
      // attempts must be replayed in order, as the tally of one is the starting point of the next.
      if (&attempt != &traces->attempts.front()) ++tally.events;
      AttemptAnalysis analysis = replay_attempt(attempt, rules, tally);
      analysis.sessionId = attempt_session_id(attempt);
      e.attempts.push_back(std::move(analysis));
    }
  }

  // The cause.
  if (report.status == "failed" && report.errorCode) {
    const std::string& code = *report.errorCode;
    // The sources of a cause are tried from the most certain to the least: a code that settles it
    // alone, the comparison with the fixture, a launch that never reached initialize, and then the
    // trace. The first that applies decides, so a trace is not consulted for a failure that
    // happened before a launcher ran.
    if (const supervisor::RuleRow* only = report_only_row(code)) {
      Cause cause;
      cause.brokenRule = only->rule;
      cause.rule = std::string(only->name);
      cause.code = code;
      cause.explanation = std::string(only->summary) + ": " + e.message;
      e.cause = std::move(cause);
      e.causeSource = "report";
    } else if (code == run::kFixtureMismatchCode) {
      e.cause = fixture_mismatch_cause(report, e);
      e.causeSource = "evidence";
      if (!e.cause) {
        e.notes.push_back("the fixture is not known (give --project) to compare the evidence");
      }
    } else if (auto before = launch_cause(report, project, fixture)) {
      e.cause = std::move(before);
      e.causeSource = "report";
    } else if (!e.attempts.empty()) {
      // The last attempt is the one that ended the run. When its code differs from the report's,
      // the cause is kept and a note tells the reader to doubt it.
      e.cause = e.attempts.back().cause;
      e.causeSource = "trace";
      if (!e.cause) {
        e.notes.push_back("the last traced attempt broke no rule the trace shows");
      } else if (e.cause->code != code) {
        e.notes.push_back("the report's code is " + code + " but the trace points to " +
                          e.cause->code + "; the trace may be of another run");
      }
    }
  }
  // A crash or the memory limit in an earlier attempt, followed by restarts that then failed
  // some other way, is the likelier cause: the restarts inherit what the crash left behind.
  if (e.cause && e.causeSource == "trace" && e.attempts.size() >= 2) {
    const AttemptAnalysis& last = e.attempts.back();
    // The first earlier attempt with a differing failure kind wins, and the bound leaves out the
    // last attempt itself. A crash signal followed by another kind of failure makes the crash the
    // root; two crash signals in a row name no root, as the cause already tells that story.
    for (std::size_t i = 0; i + 1 < e.attempts.size(); ++i) {
      const AttemptAnalysis& a = e.attempts[i];
      if ((a.failureKind == "crash signal" || a.failureKind == "memory limit") &&
          last.failureKind != a.failureKind) {
        e.root = RootCause{a.number, a.failureKind, a.ended};
        break;
      }
    }
  }
  if (project) check_payloads(*project, report, e);
  // Moved only now, since the folder, the run data and the attempts were read from it above.
  // Shared and const, so copies of the Explanation can refer to one trace without duplicating it.
  if (traces) e.traceSet = std::make_shared<const TraceSet>(std::move(*traces));
  // This empties the object `report` refers to, so it has to stay the last use of the report.
  e.reportRecord = std::make_shared<const NevikReport>(std::move(*read));
  return e;
}

namespace {

// Short times keep two decimals and longer ones none: 3.14159 gives "3.14 ms" and 12.7 gives "13
// ms". The precision is chosen before rounding, so 9.999 gives "10.00 ms".
std::string format_ms(double ms) {
  std::ostringstream out;
  out.precision(ms < 10 ? 2 : 0);
  out << std::fixed << ms << " ms";
  return out.str();
}

// Walks backwards from the end, so a long text is not split in full for its last few lines.
// Newlines at the very end are dropped first, while blank lines in between count as lines. For
// "a\nb\n" and a count of 1, end goes from 4 to 3, the newline at 1 is found, and "b" is returned.
std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  while (end > 0 && lines.size() < count) {
    const std::size_t start = text.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    lines.insert(lines.begin(), std::string(text.substr(from, end - from)));
    if (start == std::string_view::npos) break;
    end = start;
  }
  return lines;
}

constexpr std::size_t kStderrLines = 10;

}  // namespace

std::string render_text(const Explanation& e) {
  std::string out;
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line("Report: " + e.report + " (fixture " + e.scenario + ", mode " + e.mode + ")");
  const std::string exact = e.status == "passed"
                                ? std::string("passed")
                                : "failed with " + e.errorCode.value_or("no code") +
                                      (e.message.empty() ? "" : ": " + e.message);
  // explain() leaves `verdict` unset, so this applies only when the caller has filled it in. It
  // takes the headline only when it is the stricter of the two; otherwise the report's own status
  // is shown.
  if (e.verdict && !e.verdict->passed && e.status == "passed") {
    // The harness failed a run the exact verdict passed (a check stricter than it).
    line("Verdict: failed with " + e.verdict->code + ": " + e.verdict->cause);
    line("  (the exact run's verdict: " + exact + ")");
  } else {
    line("Verdict: " + exact);
  }
  if (!e.traceNotice.empty()) line("Trace: " + e.traceNotice);
  if (e.cause) {
    const Cause& c = *e.cause;
    line("Cause: " + c.explanation);
    if (e.root) {
      line("  Likely root: attempt " + std::to_string(e.root->attempt) + " " + e.root->ended +
           " first; the restart after it then failed otherwise");
    }
    line("  Rule: " + c.rule + (c.code.empty() ? "" : " (gives " + c.code + ")"));
    if (!c.sessionText.empty()) line("  Host's reason: " + c.sessionText);
    // Record 0 stands for a cause without a place in the trace, so no attempt, record or time is
    // printed for it.
    if (c.record != 0) {
      line("  Where: attempt " + std::to_string(c.attempt) + ", trace record " +
           std::to_string(c.record) + ", " + format_ms(c.atMs) + " after the attempt began");
    }
    if (!c.frame.empty()) line("  Frame: " + c.frame);
  }
  if (!e.attempts.empty() || e.restarts > 0) {
    // The count comes from the restarts in the report and the lines below from the trace, so the
    // total is right even when no trace was found and no attempt can be listed.
    line("Attempts: " + std::to_string(e.restarts + 1) + " (" + std::to_string(e.restarts) +
         " restart" + (e.restarts == 1 ? "" : "s") + ")");
    for (const auto& a : e.attempts) {
      line("  attempt " + std::to_string(a.number) + ": " + a.ended + " (" +
           std::to_string(a.connectorFrames) + " frames from the connector, " +
           std::to_string(a.hostFrames) + " from the host)");
    }
  }
  std::string counts = "Evidence: " + std::to_string(e.observations) + " observation" +
                       (e.observations == 1 ? "" : "s");
  if (e.expectedObservations)
    counts += " of " + std::to_string(*e.expectedObservations) + " expected";
  line(counts);
  for (const auto& [source, n] : e.bySource) line("  source " + source + ": " + std::to_string(n));
  // Takes the types seen together with those expected, so that one that never arrived still gets a
  // line. With two of a seen and one each of a and b expected, the lines read "protocol a: 2
  // (fixture: 1)" and "protocol b: 0 (fixture: 1)".
  std::set<std::string> protocols;
  for (const auto& [type, n] : e.byProtocol) protocols.insert(type);
  if (e.expectedByProtocol) {
    for (const auto& [type, n] : *e.expectedByProtocol) protocols.insert(type);
  }
  for (const auto& type : protocols) {
    const auto got = e.byProtocol.contains(type) ? e.byProtocol.at(type) : 0;
    std::string text = "  protocol " + type + ": " + std::to_string(got);
    if (e.expectedByProtocol) {
      const auto want = e.expectedByProtocol->contains(type) ? e.expectedByProtocol->at(type) : 0;
      text += " (fixture: " + std::to_string(want) + ")";
    }
    line(text);
  }
  if (!e.attempts.empty()) {
    const AttemptAnalysis& last = e.attempts.back();
    if (last.launcherWaitStatus) {
      line("Launcher: " + describe_wait_status(*last.launcherWaitStatus) +
           (last.verdict.empty() ? "" : ": " + last.verdict));
    } else {
      line("Launcher: stopped by the host (no exit recorded)");
    }
    const auto lines = last_lines(last.standardError, kStderrLines);
    if (!lines.empty()) {
      line("Standard error (last lines):");
      for (const auto& l : lines) line("  " + l);
    }
  }
  if (e.payloadsChecked) {
    if (e.payloadFindings.empty()) {
      line("Payload schemas: every payload matches its protocol's schema");
    } else {
      line("Payload schemas: " + std::to_string(e.payloadFindings.size()) + " finding" +
           (e.payloadFindings.size() == 1 ? "" : "s"));
      for (const auto& f : e.payloadFindings) {
        // An empty JSON pointer addresses the whole document, so the text says "the payload" where
        // the position would otherwise be blank.
        line("  " + f.sourceEventId + " (" + f.protocol + ") at " +
             (f.pointer.empty() ? std::string("the payload") : f.pointer) + ": " + f.keyword +
             " - " + f.message);
      }
    }
  }
  if (e.replay) {
    const ReplayComparison& r = *e.replay;
    line("Replay differences (first run, then replay): " + std::to_string(r.observationsDiffering) +
         (r.observationsDiffering == 1 ? " observation differs" : " observations differ"));
    for (const auto& d : r.differences) {
      line("  " + d.item + (d.pointer.empty() ? "" : " " + d.pointer) + ": " + d.first + " / " +
           d.replay);
    }
    if (r.differencesNotShown > 0) {
      line("  ... and " + std::to_string(r.differencesNotShown) + " more differences");
    }
  }
  for (const auto& a : e.attempts) {
    for (const auto& n : a.notes) line("Note: attempt " + std::to_string(a.number) + ": " + n);
  }
  for (const auto& n : e.notes) line("Note: " + n);
  return out;
}

// Writes the same facts for programs to read. At the top level an unknown value is mostly an
// explicit null, so a reader can rely on the key; "harnessVerdict" is the exception and appears
// only when a verdict was set.
std::string render_json(const Explanation& e) {
  // Shared by the overall cause and the cause of each attempt, so both have the same shape. Here
  // the optional keys are left out instead of being null, and the three that give the place in the
  // trace appear together or not at all.
  auto cause_value = [](const Cause& c) {
    json::Object o{{"rule", c.rule}, {"code", c.code}, {"explanation", c.explanation}};
    if (!c.sessionText.empty()) o["hostReason"] = c.sessionText;
    if (c.record != 0) {
      o["attempt"] = c.attempt;
      o["traceRecord"] = c.record;
      o["atMs"] = c.atMs;
    }
    if (!c.frame.empty()) o["frame"] = c.frame;
    return o;
  };
  json::Object o;
  o["report"] = e.report;
  o["mode"] = e.mode;
  o["scenario"] = e.scenario;
  o["status"] = e.status;
  if (e.verdict) {
    o["harnessVerdict"] = json::Object{{"passed", e.verdict->passed},
                                       {"failureCode", e.verdict->code},
                                       {"cause", e.verdict->cause}};
  }
  o["errorCode"] = e.errorCode ? json::Value(*e.errorCode) : json::Value(nullptr);
  o["message"] = e.message;
  o["projectDir"] = e.projectDir ? json::Value(*e.projectDir) : json::Value(nullptr);
  o["traceFolder"] = e.traceFolder ? json::Value(*e.traceFolder) : json::Value(nullptr);
  o["traceNotice"] = e.traceNotice.empty() ? json::Value(nullptr) : json::Value(e.traceNotice);
  o["cause"] = e.cause ? json::Value(cause_value(*e.cause)) : json::Value(nullptr);
  if (e.root) {
    o["rootCause"] = json::Object{{"attempt", e.root->attempt},
                                  {"failureKind", e.root->failureKind},
                                  {"ended", e.root->ended}};
  } else {
    o["rootCause"] = nullptr;
  }
  o["causeSource"] = e.causeSource.empty() ? json::Value(nullptr) : json::Value(e.causeSource);
  o["restarts"] = e.restarts;
  json::Array attempts;
  for (const auto& a : e.attempts) {
    json::Object item{{"attempt", a.number},
                      {"sessionId", a.sessionId},
                      {"ended", a.ended},
                      {"failureKind", a.failureKind},
                      {"connectorFrames", a.connectorFrames},
                      {"hostFrames", a.hostFrames},
                      {"verdict", a.verdict},
                      {"standardErrorTail", json::Array()}};
    item["cause"] = a.cause ? json::Value(cause_value(*a.cause)) : json::Value(nullptr);
    item["launcherExit"] = a.launcherWaitStatus
                               ? json::Value(describe_wait_status(*a.launcherWaitStatus))
                               : json::Value(nullptr);
    for (const auto& l : last_lines(a.standardError, kStderrLines)) {
      // Relies on the empty array put under this key when the item was built; as_array() needs the
      // value to be an array already.
      item["standardErrorTail"].as_array().emplace_back(l);
    }
    json::Array notes;
    for (const auto& n : a.notes) notes.emplace_back(n);
    item["notes"] = std::move(notes);
    attempts.emplace_back(std::move(item));
  }
  o["attempts"] = std::move(attempts);
  json::Object evidence{{"observations", e.observations}};
  evidence["expectedObservations"] =
      e.expectedObservations ? json::Value(*e.expectedObservations) : json::Value(nullptr);
  json::Object by_source, by_protocol;
  for (const auto& [k, v] : e.bySource) by_source[k] = v;
  for (const auto& [k, v] : e.byProtocol) by_protocol[k] = v;
  evidence["bySource"] = std::move(by_source);
  evidence["byProtocol"] = std::move(by_protocol);
  if (e.expectedByProtocol) {
    json::Object expected;
    for (const auto& [k, v] : *e.expectedByProtocol) expected[k] = v;
    evidence["expectedByProtocol"] = std::move(expected);
  } else {
    // Null says that the fixture is not known, which differs from an empty object, where the
    // fixture is known and names no types.
    evidence["expectedByProtocol"] = nullptr;
  }
  json::Array sources;
  // This list comes from the evidence's sources and "bySource" from its observations, so a source
  // that published no observation can appear here without a count there.
  for (const auto& s : e.sources) sources.emplace_back(s);
  evidence["sources"] = std::move(sources);
  if (e.expectedSources) {
    json::Array expected;
    for (const auto& s : *e.expectedSources) expected.emplace_back(s);
    evidence["expectedSources"] = std::move(expected);
  } else {
    evidence["expectedSources"] = nullptr;
  }
  o["evidence"] = std::move(evidence);
  if (e.replay) {
    json::Array differences;
    for (const auto& d : e.replay->differences) {
      differences.emplace_back(json::Object{
          {"item", d.item}, {"pointer", d.pointer}, {"first", d.first}, {"replay", d.replay}});
    }
    o["replayDifferences"] =
        json::Object{{"firstReport", e.replay->firstReport},
                     {"replayReport", e.replay->replayReport},
                     {"observationsDiffering", e.replay->observationsDiffering},
                     {"differencesNotShown", e.replay->differencesNotShown},
                     {"differences", std::move(differences)}};
  } else {
    o["replayDifferences"] = nullptr;
  }
  json::Array findings;
  for (const auto& f : e.payloadFindings) {
    findings.emplace_back(json::Object{{"sourceEventId", f.sourceEventId},
                                       {"protocol", f.protocol},
                                       {"pointer", f.pointer},
                                       {"keyword", f.keyword},
                                       {"message", f.message}});
  }
  o["payloadFindings"] = std::move(findings);
  // An empty findings array means that the payloads match only when this is true; otherwise they
  // were not checked.
  o["payloadsChecked"] = e.payloadsChecked;
  json::Array notes;
  for (const auto& n : e.notes) notes.emplace_back(n);
  o["notes"] = std::move(notes);
  return json::to_pretty(json::Value(std::move(o))) + "\n";
}

}  // namespace vorhal::explain
