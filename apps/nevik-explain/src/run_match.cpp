#include "run_match.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/trace_format.h"
#include "run/state_directory.h"
#include "support/redact.h"

namespace vorhal::explain {
namespace {

namespace fs = std::filesystem;

// File times come from a clock that may run a few milliseconds behind the one the tracer
// reads; comparisons between the two allow this much.
constexpr std::int64_t kClockSlackMs = 50;

std::string canonical(const std::string& path) {
  std::error_code ec;
  const auto resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : resolved.string();
}

std::optional<std::int64_t> file_time_ms(const std::string& path, bool birth) {
  struct statx sx {};
  const unsigned mask = birth ? STATX_BTIME : STATX_MTIME;
  if (::statx(AT_FDCWD, path.c_str(), 0, mask, &sx) != 0 || !(sx.stx_mask & mask)) {
    return std::nullopt;
  }
  const auto& t = birth ? sx.stx_btime : sx.stx_mtime;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string text_of(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::optional<std::string> location_mismatch(const trace::RunDescription& run,
                                             const ReportOrigin& origin) {
  const std::string path = run.reportPath.value_or("");
  const std::string directory = run.reportDirectory.value_or("");
  if (!path.empty()) {
    if (canonical(path) == canonical(origin.path)) return std::nullopt;
    return "its report went to " + path;
  }
  if (!directory.empty()) {
    if (canonical(fs::path(canonical(origin.path)).parent_path().string()) ==
        canonical(directory)) {
      return std::nullopt;
    }
    return "its reports went into " + directory;
  }
  if (origin.harness_pid && run.harness.pid == *origin.harness_pid) {
    return std::nullopt;
  }
  return std::string("it does not say where its report went");
}

// The sourceEventIds the host acknowledged in one attempt, as the report's events hold them,
// in runs without a gap (a gap where the trace dropped segments to stay bounded).
std::vector<std::vector<std::string>> traced_receipts(const TraceAttempt& attempt) {
  std::vector<std::vector<std::string>> runs(1);
  std::uint64_t previous = 0;
  for (const auto& record : attempt.records) {
    if (previous != 0 && record.sequence > previous + 1 && !runs.back().empty())
      runs.emplace_back();
    previous = record.sequence;
    if (record.tag != trace::kHostFrame ||
        record.payload.find("host.observation.receipt") == std::string::npos) {
      continue;
    }
    auto value = json::parse(record.payload);
    if (!value || !value->is_object()) continue;
    const auto& o = value->as_object();
    if (text_of(o, "type") != "host.observation.receipt") continue;
    runs.back().push_back(redactText(text_of(o, "sourceEventId")));
  }
  return runs;
}

// True when the runs appear in `all` in order, the first at its start, each one contiguous.
bool runs_fit(const std::vector<std::vector<std::string>>& runs,
              const std::vector<std::string>& all) {
  std::size_t at = 0;
  bool first = true;
  for (const auto& run : runs) {
    if (run.empty()) continue;
    if (first) {
      if (run.size() > all.size() || !std::equal(run.begin(), run.end(), all.begin())) return false;
      at = run.size();
      first = false;
      continue;
    }
    const auto found = std::search(all.begin() + static_cast<std::ptrdiff_t>(at), all.end(),
                                   run.begin(), run.end());
    if (found == all.end()) return false;
    at = static_cast<std::size_t>(found - all.begin()) + run.size();
  }
  return true;
}

// One launch of the report's run: its events from one host.restart to the next.
struct ReportLaunch {
  bool initialized = false;             // the host began a session: host.initialize
  bool quiet_after_initialize = false;  // and recorded nothing in this launch after it
  std::vector<std::string> receipts;    // the observations it acknowledged in that session
};

std::vector<ReportLaunch> report_launches(const run::NevikReport& report) {
  std::vector<ReportLaunch> launches(1);
  for (std::size_t i = 0; i < report.events.size(); ++i) {
    const std::string_view label = report.events.label(i);
    if (label == "host.restart") {
      launches.emplace_back();
      continue;
    }
    ReportLaunch& launch = launches.back();
    launch.quiet_after_initialize = label == "host.initialize";
    if (label == "host.initialize") launch.initialized = true;
    if (label == "connector.observation" && launch.initialized) {
      launch.receipts.emplace_back(report.events.detail(i).value_or(""));
    }
  }
  return launches;
}

// Whether the tracer read anything at all of what the host wrote in this attempt.
bool heard_from_host(const TraceAttempt& attempt) {
  return std::any_of(attempt.records.begin(), attempt.records.end(), [](const TraceRecord& r) {
    return r.tag == trace::kHostFrame || r.tag == trace::kHostOpen || r.tag == trace::kHostClose ||
           (r.tag == trace::kEof && r.payload == "host");
  });
}

// The one session a trace of the report's own run may lack is that of the run's last launch:
// the host records host.initialize when it writes it, and the launch can end before the tracer
// has read it (the host stopped the launch then, or an older tracer ended with its launcher
// without waiting for it). The trace is taken for the report's then only when all else agrees
// launch by launch: every launch traced, in order; each earlier attempt with a session exactly
// where the report began one; nothing in the last attempt from the host and nothing in the
// report's last launch after host.initialize; the same harness process, when it is known.
bool last_session_unrecorded(const TraceSet& run, const std::vector<ReportLaunch>& launches,
                             const ReportOrigin& origin) {
  if (run.attempts.size() != launches.size()) return false;
  for (std::size_t i = 0; i < run.attempts.size(); ++i) {
    if (run.attempts[i].number != i + 1) return false;
    const bool traced = !attempt_session_id(run.attempts[i]).empty();
    if (i + 1 < run.attempts.size() && traced != launches[i].initialized) return false;
  }
  if (!launches.back().initialized || !launches.back().quiet_after_initialize) return false;
  if (heard_from_host(run.attempts.back())) return false;
  if (origin.harness_pid && (!run.run || run.run->harness.pid != *origin.harness_pid)) {
    return false;
  }
  return true;
}

std::string unrecorded_session_note(const TraceAttempt& attempt) {
  const bool ended = std::any_of(attempt.records.begin(), attempt.records.end(),
                                 [](const TraceRecord& r) { return r.tag == trace::kExit; });
  return "attempt " + std::to_string(attempt.number) +
         ": the report holds its host.initialize, the trace does not: " +
         (ended ? "the launcher ended" : "the host stopped the launch") +
         " before the tracer had read the host's first frame, so the trace shows no session "
         "for it";
}

std::optional<std::string> content_mismatch(const TraceSet& run, const ReportOrigin& origin,
                                            std::vector<std::string>& notes) {
  const std::vector<ReportLaunch> launches = report_launches(*origin.report);
  // The report's launch sessions, each with the observations the host acknowledged in it.
  std::vector<std::vector<std::string>> sessions;
  for (const auto& launch : launches) {
    if (launch.initialized) sessions.push_back(launch.receipts);
  }
  std::vector<const TraceAttempt*> traced;
  for (const auto& attempt : run.attempts) {
    if (!attempt_session_id(attempt).empty()) traced.push_back(&attempt);
  }
  if (run.attempts.size() > launches.size()) {
    return "it made " + std::to_string(run.attempts.size()) + " launch attempts, the report " +
           std::to_string(launches.size());
  }
  // A run keeps only its newest attempts; those are the report's last sessions.
  const bool all_kept = !run.attempts.empty() && run.attempts.front().number == 1;
  if (traced.size() > sessions.size() || (all_kept && traced.size() != sessions.size())) {
    if (!last_session_unrecorded(run, launches, origin)) {
      return "it started " + std::to_string(traced.size()) + " sessions, the report " +
             std::to_string(sessions.size());
    }
    // The earlier attempts are then compared with the earlier sessions.
    sessions.pop_back();
    notes.push_back(unrecorded_session_note(run.attempts.back()));
  }
  const std::size_t offset = sessions.size() - traced.size();
  for (std::size_t i = 0; i < traced.size(); ++i) {
    // The host may have written receipts the tracer had not yet read when the launch was
    // stopped, so the trace may hold fewer, never others.
    if (!runs_fit(traced_receipts(*traced[i]), sessions[offset + i])) {
      return "its observations in attempt " + std::to_string(traced[i]->number) +
             " differ from the report's";
    }
  }
  return std::nullopt;
}

// Whether the run is of the report's fixture, mode and place, and over before the report was
// written.
std::optional<std::string> origin_mismatch(const TraceSet& run, const ReportOrigin& origin) {
  const run::NevikReport& report = *origin.report;
  if (!run.run) return std::string("it has no run description (an older tracer wrote it)");
  const trace::RunDescription& described = *run.run;
  if (described.stateKey != origin.state_key) {
    return "it ran another fixture or mode (state key " + described.stateKey + ")";
  }
  const std::string mode = described.mode.value_or("");
  const std::string command = described.command.value_or("");
  if ((!mode.empty() && mode != report.mode) ||
      (command == "ready" && report.mode != "ready" && report.mode != "replay")) {
    return "it ran in another mode than the report's " + report.mode;
  }
  if (auto where = location_mismatch(described, origin)) return where;
  if (const auto written = file_time_ms(origin.path, false)) {
    const auto& started = described.startedAtUnixMs;
    if (started && *started > *written + kClockSlackMs) {
      return std::string("it began after the report was written");
    }
    for (const auto& attempt : run.attempts) {
      if (const auto end = attempt_end_unix_ms(attempt); end && *end > *written + kClockSlackMs) {
        return std::string("it was still going on when the report was written");
      }
    }
    // Every run makes the fixture's state directory anew. One made after this run, before the
    // report was written, belongs to a later run, which may have written the report (a run
    // without the tracer leaves no trace to compare).
    if (origin.project_dir) {
      const std::string state_dir =
          run::installation_state_directory(*origin.project_dir, report.mode, report.scenario);
      const std::string identity = trace::state_dir_identity(state_dir);
      const auto made = file_time_ms(state_dir, true);
      if (!identity.empty() && identity != described.stateDirIdentity && made && *made < *written) {
        return std::string("a later run of this fixture began before the report was written");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

RunMatch match_run(const TraceSet& run, const ReportOrigin& origin) {
  RunMatch match;
  match.mismatch = origin_mismatch(run, origin);
  if (!match.mismatch) match.mismatch = content_mismatch(run, origin, match.notes);
  if (match.mismatch) match.notes.clear();
  return match;
}

std::optional<std::string> run_mismatch(const TraceSet& run, const ReportOrigin& origin) {
  return match_run(run, origin).mismatch;
}

RunChoice choose_run(const std::vector<std::string>& run_folders, const ReportOrigin& origin) {
  RunChoice choice;
  std::string newest_reason;
  for (auto it = run_folders.rbegin(); it != run_folders.rend(); ++it) {
    auto run = read_trace_folder(*it);
    if (!run) continue;
    RunMatch match = match_run(*run, origin);
    if (!match.mismatch) {
      choice.trace = std::move(*run);
      choice.notes = std::move(match.notes);
      return choice;
    }
    if (newest_reason.empty()) {
      newest_reason = fs::path(*it).filename().string() + ": " + *match.mismatch;
    }
  }
  choice.notice = run_folders.empty()
                      ? "no trace of this run (none of this fixture was recorded); explained from "
                        "the report alone"
                      : "no trace of this run among the " + std::to_string(run_folders.size()) +
                            " traced runs of this fixture (newest " + newest_reason +
                            "); explained from the report alone";
  return choice;
}

}  // namespace vorhal::explain
