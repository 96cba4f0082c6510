/*
 * Decides whether one fixture's run passed and, if not, which rule it broke and how to explain it.
 * judge_fixture() goes through its checks in a fixed order and returns at the first failure: the
 * deadline, the report's own status, then the stricter checks unless the run is lenient. fail_by()
 * sets the rule with its code and hint, and the explaining helpers add the lines of the cause.
 * Where there is a record of the session, its attempts, rejections and standard error give the
 * detail; without one, the report's code and diagnostics have to do.
 */
#include "verdict.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "common/launcher_contract.h"
#include "common/wait_status.h"
#include "payload_checks.h"
#include "run/verdict.h"

namespace vorhal::nevik {
namespace {

using supervisor::AttemptEnd;
using supervisor::BrokenRule;
using supervisor::rule_row;

// The limits on what a cause quotes. This one and kStandardErrorLineBytes count bytes, the other
// two count entries.
constexpr std::size_t kFrameShownInCause = 120;
constexpr std::size_t kStandardErrorLines = 8;
constexpr std::size_t kStandardErrorLineBytes = 200;
constexpr std::size_t kRejectionsShown = 3;

// The dots come on top of `max`, so a shortened text can be three bytes longer than it. If a
// two-byte character fills bytes 119 and 120 and `max` is 120, byte 120 is a continuation byte and
// the cut moves back to 119.
std::string cut(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // Never inside a UTF-8 sequence.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

// Limits the length but escapes nothing: quotes and control characters in the text stay as they
// are.
std::string in_quotes(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(cut(std::string(text), kStandardErrorLineBytes)).push_back('"');
  return quoted;
}

// `keys` decides which types appear and in what order; its numbers are not used. A type missing
// from `counts` is written with 0, so two texts made with the same keys can be compared item by
// item.
std::string counts_text(const std::map<std::string, std::uint64_t>& counts,
                        const std::map<std::string, std::uint64_t>& keys) {
  std::string out;
  for (const auto& [type, unused] : keys) {
    const auto it = counts.find(type);
    if (!out.empty()) out += ", ";
    out += type + " " + std::to_string(it == counts.end() ? 0 : it->second);
  }
  return out;
}

// An empty pointer means the payload as a whole, so words take its place.
std::string finding_text(const explain::PayloadFinding& f) {
  return f.sourceEventId + " (" + f.protocol + ") at " +
         (f.pointer.empty() ? std::string("the payload") : f.pointer) + ": " + f.keyword + " - " +
         f.message;
}

// Sets all that the catalogue knows about a rule, but no cause: the caller adds that.
// judge_fixture may afterwards replace the code with the report's own.
void fail_by(FixtureVerdict& v, BrokenRule rule) {
  const supervisor::RuleRow& row = rule_row(rule);
  v.passed = false;
  v.rule = rule;
  v.failureCode = std::string(row.code);
  v.hint = std::string(row.hint);
}

// How the connector ended, as its launcher told: the rule that names it when the connector's
// output ended early (a crash, the memory limit, an exit) and the words for it ("exited with
// exit status 3"). Nothing when the launcher's end is not known.
std::optional<std::pair<BrokenRule, std::string>> launcher_end(const AttemptEnd& attempt) {
  // Without a wait status there is nothing to read the end from, and the caller keeps the
  // attempt's own rule and words.
  if (!attempt.waitStatus) return std::nullopt;
  const std::string_view line = launcher::last_failure_line(attempt.standardError);
  const launcher::LauncherVerdict end = launcher::read_launcher_end(*attempt.waitStatus, line);
  switch (end.kind) {
    // The detail is laid out like the low byte of a wait status: seven bits of signal number and
    // 0x80 for a core dump. 139 is 128 + 11, so signal 11 with a core dump.
    case launcher::VerdictKind::kCrashSignal:
      return std::pair{
          BrokenRule::kCrashSignal,
          "was killed by " +
              describe_wait_status(static_cast<int>(end.detail & 0x7f), WaitStatusForm::kReport) +
              ((end.detail & 0x80) != 0 ? " and dumped core" : "")};
    case launcher::VerdictKind::kMemoryLimit:
      return std::pair{BrokenRule::kMemoryLimit, "passed its " + std::to_string(end.detail) +
                                                     " MiB memory limit and was "
                                                     "stopped"};
    case launcher::VerdictKind::kConnectorExit:
      return std::pair{BrokenRule::kConnectorExit,
                       "exited with exit status " + std::to_string(end.detail)};
    // An exit with status 0 is still named as the connector's exit, because it is asked about here
    // when the output ended too early.
    case launcher::VerdictKind::kClean:
      return std::pair{BrokenRule::kConnectorExit, std::string("exited with exit status 0")};
    case launcher::VerdictKind::kLauncherFailure:
      return std::pair{BrokenRule::kLaunchFailed,
                       "could not be watched: the launcher said " + in_quotes(line)};
    // These two say nothing certain about the connector, so they count as an end that is not
    // known.
    case launcher::VerdictKind::kLauncherKilled:
    case launcher::VerdictKind::kUnknown:
      break;
  }
  return std::nullopt;
}

// An attempt's end in one line: the rule's name and what exactly was wrong.
std::pair<BrokenRule, std::string> attempt_words(const AttemptEnd& attempt) {
  // An attempt without a rule is put down to the launch.
  BrokenRule rule = attempt.rule.value_or(BrokenRule::kLaunchFailed);
  std::string words = attempt.explanation;
  const auto end = launcher_end(attempt);
  // "Output ended" is only what was seen from outside, so the launcher's account replaces both the
  // rule and the words. For a wrong exit status the rule already fits and only the words become
  // more exact. Any other rule keeps its own explanation.
  if (rule == BrokenRule::kOutputEnded && end) {
    rule = end->first;
    words = "the connector " + end->second + " before its session was over";
  } else if (rule == BrokenRule::kExitStatus && end) {
    words = "after \"stopped\" the connector " + end->second;
  }
  return {rule, std::string(rule_row(rule).name) + ": " + words};
}

// The last lines the connector wrote to standard error, without the launcher's own verdict.
std::vector<std::string> standard_error_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed is still taken; the text is then emptied, which ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.starts_with(launcher::kFailurePrefix)) continue;
    lines.push_back(cut(std::string(line), kStandardErrorLineBytes));
  }
  // The limit is applied after the blank and launcher lines are dropped, so they do not use up
  // places. Of ten lines left, the first two go and the latest eight stay.
  if (lines.size() > kStandardErrorLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<long>(kStandardErrorLines));
  }
  return lines;
}

// An empty `access` asks only for the kind of grant, whatever access it gives.
bool has_grant(const project::ConnectorProject& p, std::string_view kind, std::string_view access) {
  return std::any_of(p.requestedResources.begin(), p.requestedResources.end(), [&](const auto& g) {
    return g.kind == kind && (access.empty() || std::find(g.access.begin(), g.access.end(),
                                                          access) != g.access.end());
  });
}

// A refusal the connector reported on standard error, tied to the grant that allows the thing.
std::string sandbox_refusal(const std::vector<std::string>& lines,
                            const project::ConnectorProject& p) {
  // The refusal is recognised by common error words in what the connector printed, so a connector
  // that hides the error gives no hint here. The first line that matches is the one quoted.
  constexpr std::string_view kRefusals[] = {"Permission denied", "permission denied",
                                            "Operation not permitted", "EACCES", "EPERM"};
  const auto refused = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::any_of(std::begin(kRefusals), std::end(kRefusals),
                       [&](std::string_view r) { return line.find(r) != std::string::npos; });
  });
  if (refused == lines.end()) return {};
  std::string lacks;
  // The line does not say which operation was refused, so each grant the project lacks is named,
  // both if both are missing. With both granted, the general limits of the sandbox are told
  // instead.
  if (!has_grant(p, "storage.installation", "write")) {
    lacks =
        "writing a file needs a storage.installation grant with write access (and only the "
        "working directory is writable)";
  }
  if (!has_grant(p, "network.endpoint", "")) {
    lacks += std::string(lacks.empty() ? "" : "; ") +
             "a network connection needs a network.endpoint grant (nothing else is reachable)";
  }
  if (lacks.empty()) lacks = "the sandbox allows only the working directory and granted endpoints";
  return "the sandbox refused an operation (standard error says " + in_quotes(*refused) +
         "): " + lacks;
}

// A type the fixture does not expect is the more useful reason, so it is looked for before the
// recorded one. The set lists each expected type once, in alphabetical order.
std::string rejection_reason(const supervisor::RejectedObservation& r,
                             const project::ConnectorScenario& fixture) {
  const auto& types = fixture.expectedProtocolTypes;
  if (std::find(types.begin(), types.end(), r.protocolType) == types.end()) {
    std::string list;
    for (const auto& t : std::set<std::string>(types.begin(), types.end())) {
      list += (list.empty() ? "" : ", ") + t;
    }
    return "its type " + in_quotes(r.protocolType) +
           " is not one the fixture expects (expectedProtocolTypes: " + list + ")";
  }
  return r.reason;
}

// Needs `v.observations` and `v.expectedObservations` filled in already, as judge_fixture does at
// its start.
void explain_evidence_mismatch(const VerdictInput& in, FixtureVerdict& v) {
  const run::NevikReport& report = *in.report;
  // The report says only that the evidence did not match; comparing again gives the ids of the
  // sources that are missing or too many.
  const auto comparison = run::compare_with_fixture(
      report.evidence, in.fixture->expectedObservationCount, in.fixture->expectedSourceIds);
  v.cause.push_back(std::string(rule_row(BrokenRule::kFixtureMismatch).name) + ": " +
                    std::to_string(v.observations) + " observation" +
                    (v.observations == 1 ? "" : "s") + " recorded, the fixture expects " +
                    std::to_string(v.expectedObservations));
  auto list = [](const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + in_quotes(id);
    return out;
  };
  if (!comparison.missingSources.empty()) {
    v.cause.push_back("sources the fixture expects but the connector did not publish: " +
                      list(comparison.missingSources));
  }
  if (!comparison.unexpectedSources.empty()) {
    v.cause.push_back("sources published that the fixture does not name: " +
                      list(comparison.unexpectedSources));
  }
  // The rejected observations are known only from the session's record.
  if (!in.record) return;
  std::size_t shown = 0;
  for (const auto& r : in.record->rejected) {
    if (++shown > kRejectionsShown) break;
    v.cause.push_back("observation " + in_quotes(r.sourceEventId) + " (attempt " +
                      std::to_string(r.attempt) +
                      ") was rejected: " + rejection_reason(r, *in.fixture));
  }
  // The total is added only when it says more than the lines above. Two rejections, both shown,
  // add nothing; with five, three are shown and the line says that 5 were rejected.
  if (in.record->rejectedCount > std::min(in.record->rejected.size(), kRejectionsShown)) {
    v.cause.push_back(std::to_string(in.record->rejectedCount) + " observations were rejected");
  }
}

// Needs a record with at least one attempt, as it takes the last without asking. That last attempt
// decides the rule; the earlier ones only add lines to the cause.
void explain_session_failure(const VerdictInput& in, FixtureVerdict& v) {
  const auto& attempts = in.record->attempts;
  const AttemptEnd& last = attempts.back();
  const auto [rule, words] = attempt_words(last);
  fail_by(v, rule);
  v.cause.push_back(words);
  std::string where = "attempt " + std::to_string(last.number) + ", " +
                      std::to_string(static_cast<long long>(last.atMs)) + " ms in";
  // Frame 0 stands for no frame to point at, so the place is then given by attempt and time alone.
  if (last.frame != 0) {
    where +=
        ", frame " + std::to_string(last.frame) + ": " + cut(last.frameText, kFrameShownInCause);
  }
  v.cause.push_back(where);
  // Goes up to but not including the last attempt, which has been told above. Writing it as `i + 1
  // <` avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < attempts.size(); ++i) {
    const AttemptEnd& earlier = attempts[i];
    if (!earlier.failure) continue;
    const auto [earlier_rule, earlier_words] = attempt_words(earlier);
    // An earlier attempt that failed in just the same way is not repeated, so a connector that
    // crashes alike three times is told once.
    if (earlier_rule == rule && earlier_words == words) continue;
    v.cause.push_back("earlier, attempt " + std::to_string(earlier.number) + ": " + earlier_words);
  }
  v.standardError = standard_error_lines(last.standardError);
  // Searches the shortened lines that are also shown, so the quoted refusal is one the reader can
  // find among them.
  if (auto refusal = sandbox_refusal(v.standardError, in.project->project); !refusal.empty()) {
    v.cause.push_back(std::move(refusal));
  }
}

// A report's failure told without the session's record (a run nevik did not make itself).
void explain_report_failure(const run::NevikReport& report, FixtureVerdict& v) {
  const std::string code = report.errorCode.value_or("failed");
  v.failureCode = code;
  // A code that is not in the catalogue is still kept as the failure code; only the rule and the
  // hint stay unset.
  for (const auto& row : supervisor::kRuleCatalogue) {
    if (row.code == code) {
      v.rule = row.rule;
      v.hint = std::string(row.hint);
      break;
    }
  }
  v.cause.push_back(report.diagnostics.empty() ? "the run failed" : report.diagnostics.back());
}

// Finds the first source event id that occurs twice within one attempt. The same id in two
// attempts is no duplicate, since a restarted connector may publish again. With 2 and 3 receipts
// accepted, "a b" then "a b c" is accepted; without a record the same five count as one attempt,
// and the second "a" is reported.
std::string duplicate_events(const run::NevikReport& report,
                             const supervisor::SupervisionRecord* record) {
  const auto& receipts = report.evidence.receipts;
  // Each attempt's receipts, in order: the record says how many observations each one took.
  std::vector<std::uint64_t> slices;
  if (record) {
    for (const auto& a : record->attempts) slices.push_back(a.accepted);
  }
  if (slices.empty()) slices.push_back(receipts.size());
  std::size_t i = 0;
  for (std::size_t attempt = 0; attempt < slices.size(); ++attempt) {
    std::unordered_set<std::string_view> seen;
    // `i` runs on through all receipts while `k` counts within the attempt. The second condition
    // stops at the last receipt even if the record claims more were accepted.
    for (std::uint64_t k = 0; k < slices[attempt] && i < receipts.size(); ++k, ++i) {
      const std::string_view id = receipts.source_event_id(i);
      if (!seen.insert(id).second) {
        return "source event id " + in_quotes(id) + " repeated within attempt " +
               std::to_string(attempt + 1);
      }
    }
  }
  return {};
}

}  // namespace

// Whole numbers and anything from 10 up are written without decimals, the rest with two
// significant digits: 12.34 gives "12 s", 3.0 gives "3 s" and 2.47 gives "2.5 s".
std::string seconds_words(double seconds) {
  char buf[32];
  if (seconds >= 10 || seconds == static_cast<double>(static_cast<long long>(seconds))) {
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  } else {
    std::snprintf(buf, sizeof buf, "%.2g s", seconds);
  }
  return buf;
}

// Compares how often each protocol type occurs, not the order of the observations; an empty text
// means the counts agree.
std::string protocol_count_difference(const project::ConnectorScenario& fixture,
                                      const run::NevikReport& report) {
  std::map<std::string, std::uint64_t> expected, got;
  for (const auto& type : fixture.expectedProtocolTypes) ++expected[type];
  const auto& observations = report.evidence.observations;
  for (std::size_t i = 0; i < observations.size(); ++i) ++got[observations.protocol(i).type];
  if (expected == got) return {};
  std::map<std::string, std::uint64_t> keys = expected;
  // emplace adds only the types the fixture does not name, so that both lists show the same types.
  // Two of A expected and one each of A and B received gives "A 1, B 1; the fixture expects A 2, B
  // 0".
  for (const auto& [type, n] : got) keys.emplace(type, n);
  return "observations by protocol type: " + counts_text(got, keys) + "; the fixture expects " +
         counts_text(expected, keys);
}

// With no record the whole report counts as one attempt, so an id published again after a restart
// is reported here, though judge_fixture would accept it.
std::string duplicate_event_difference(const run::NevikReport& report) {
  return duplicate_events(report, nullptr);
}

// For a failure the caller has already settled: no report is looked at, and the counts keep their
// initial values.
FixtureVerdict failed_verdict(BrokenRule rule, std::vector<std::string> cause) {
  FixtureVerdict v;
  fail_by(v, rule);
  v.cause = std::move(cause);
  return v;
}

// `in.report`, `in.fixture` and `in.project` must be set, as they are used without a test;
// `in.record` may be null, and each use of it is guarded.
FixtureVerdict judge_fixture(const VerdictInput& in) {
  FixtureVerdict v;
  const run::NevikReport& report = *in.report;
  const supervisor::SupervisionRecord* record = in.record;
  v.observations = report.evidence.observations.size();
  v.expectedObservations = in.fixture->expectedObservationCount;
  if (record && !record->attempts.empty()) {
    v.attempts = static_cast<std::uint32_t>(record->attempts.size());
  } else {
    // Without attempts on record, each restart found in the report's events adds one to the number
    // the verdict starts with.
    for (std::size_t i = 0; i < report.events.size(); ++i) {
      if (report.events.label(i) == "host.restart") ++v.attempts;
    }
  }

  // Comes before the report's status, so a run cut off by its deadline is told as that, whatever
  // code the report carries.
  if (record && record->deadlineReached) {
    fail_by(v, BrokenRule::kFixtureDeadline);
    // Measured up to this moment and not to the end of the run, so the verdict has to be made soon
    // after the run for the figure to be right.
    const double quiet =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - record->lastPublished)
            .count();
    v.cause.push_back(
        std::string(rule_row(BrokenRule::kFixtureDeadline).name) + ": published " +
        std::to_string(v.observations) + " of " + std::to_string(v.expectedObservations) +
        " expected observations, then none for " + seconds_words(quiet) +
        (in.timeoutSeconds ? " (the deadline is " + seconds_words(*in.timeoutSeconds) + ")"
                           : std::string()));
    if (!record->attempts.empty()) {
      v.standardError = standard_error_lines(record->attempts.back().standardError);
    }
    return v;
  }

  // These two codes are looked at before the session, because the comparison or the diagnostics
  // explain them better than an attempt's end. The session is used only if its last attempt
  // failed; anything else is told from the report.
  if (report.status != "passed") {
    const std::string code = report.errorCode.value_or("");
    if (code == "fixture_mismatch") {
      fail_by(v, BrokenRule::kFixtureMismatch);
      explain_evidence_mismatch(in, v);
    } else if (code == "invalid_executable") {
      fail_by(v, BrokenRule::kInvalidExecutable);
      v.cause.push_back(std::string(rule_row(BrokenRule::kInvalidExecutable).name) + ": " +
                        (report.diagnostics.empty() ? "" : report.diagnostics.back()));
    } else if (record && !record->attempts.empty() && record->attempts.back().failure) {
      explain_session_failure(in, v);
    } else {
      explain_report_failure(report, v);
    }
    // The report's code is the exact run's verdict; the catalogue's row names the same one.
    if (report.errorCode) v.failureCode = *report.errorCode;
    return v;
  }
  // From here on the run itself has passed. The stricter checks can still fail it and mark the
  // verdict `strict`, so a reader can tell that the exact run would have accepted it; a lenient
  // run skips all three.
  if (!in.lenient) {
    if (auto difference = protocol_count_difference(*in.fixture, report); !difference.empty()) {
      fail_by(v, BrokenRule::kStrictProtocolCounts);
      v.strict = true;
      v.cause.push_back("wrong mix of protocol types (a check stricter than the exact run): " +
                        difference);
      return v;
    }
    // The record is passed along so that ids are compared within each attempt, and a restart does
    // not look like a duplicate.
    if (auto repeated = duplicate_events(report, record); !repeated.empty()) {
      fail_by(v, BrokenRule::kStrictDuplicateEvents);
      v.strict = true;
      v.cause.push_back(std::string(rule_row(BrokenRule::kStrictDuplicateEvents).name) +
                        " (a check stricter than the exact run): " + repeated);
      return v;
    }
    auto payloads = explain::check_payloads(*in.project, report.evidence.observations);
    if (!payloads.findings.empty()) {
      const auto n = payloads.findings.size();
      fail_by(v, BrokenRule::kStrictPayloadSchema);
      v.strict = true;
      v.cause.push_back(std::to_string(n) + " payload finding" + (n == 1 ? "" : "s") +
                        " against the protocol's payload schema (a check stricter than the "
                        "exact run)");
      // The cause shows just the first finding to stay short, while `details` gets them all, one
      // on each line.
      v.cause.push_back(finding_text(payloads.findings.front()));
      for (const auto& f : payloads.findings) v.details += finding_text(f) + "\n";
      return v;
    }
  }
  v.passed = true;
  return v;
}

}  // namespace vorhal::nevik
