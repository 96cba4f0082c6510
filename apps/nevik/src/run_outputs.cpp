/*
 * Tells the outcome of each fixture run as terminal text, a JSON line and a JUnit case, and writes
 * an HTML timeline on request. Reporter prints as outcomes arrive but only collects the JUnit
 * cases, so write_junit_file() belongs after the last of them. Each case copies the project name
 * when it is made, which means set_project() must come before the first outcome. Only finished()
 * adds to lines(); stopped, skipped and error outcomes do not appear there.
 */
#include "run_outputs.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "explain.h"
#include "page.h"
#include "support/digest.h"
#include "support/json_writer.h"

namespace vorhal::nevik {
namespace {

namespace fs = std::filesystem;
using Outcome = JUnitCase::Outcome;

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", seconds);
  return buf;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The cause, the standard error and the hint are printed whenever they are present, even for a
// passed run; only the failure code and the report path depend on the verdict.
void print_run(Terminal& out, const RunLine& r) {
  const FixtureVerdict& v = r.verdict;
  std::string line = v.passed ? out.paint(Colour::kGreen, "PASS") : out.paint(Colour::kRed, "FAIL");
  line += "  " + printable(run_label(r.fixture, r.mode)) + "  " + seconds_text(r.seconds) + "  " +
          std::to_string(v.observations) + " of " + std::to_string(v.expectedObservations) +
          " observations";
  if (v.attempts > 1) line += ", " + std::to_string(v.attempts) + " attempts";
  if (!v.passed) line += "  [" + v.failureCode + "]";
  out.line(line);
  for (const auto& c : v.cause) out.line("      " + printable(c));
  if (!v.standardError.empty()) {
    out.line("      the connector's standard error ended with:");
    for (const auto& e : v.standardError) out.line("      | " + printable(e));
  }
  if (!v.hint.empty()) out.line("      " + out.paint(Colour::kYellow, "hint:") + " " + v.hint);
  if (!v.passed && !r.reportPath.empty()) {
    out.line(out.paint(Colour::kDim, "      report: " + printable(r.reportPath)));
  }
}

std::string json_line(const RunLine& r) {
  const FixtureVerdict& v = r.verdict;
  json::Array standard_error;
  for (const auto& e : v.standardError) standard_error.emplace_back(e);
  json::Object o{{"fixture", r.fixture},
                 {"mode", r.mode},
                 {"verdict", v.passed ? "passed" : "failed"},
                 {"report", r.reportPath},
                 {"seconds", r.seconds},
                 {"observations", v.observations},
                 {"expectedObservations", v.expectedObservations},
                 {"attempts", v.attempts}};
  // These keys are absent from a passed run's line, and "rule" also from a failure that has none,
  // so a reader of the JSON must look at the verdict first. The cause becomes one string with line
  // breaks, while standardError stays an array.
  if (!v.passed) {
    o["failureCode"] = v.failureCode;
    if (v.rule) o["rule"] = std::string(supervisor::rule_row(*v.rule).name);
    o["cause"] = joined(v.cause);
    o["hint"] = v.hint;
    o["strict"] = v.strict;
    o["standardError"] = std::move(standard_error);
  }
  return json::to_compact(json::Value(std::move(o)));
}

JUnitCase junit_case(const RunLine& r, const std::string& project) {
  JUnitCase c;
  c.name = run_label(r.fixture, r.mode);
  c.classname = project;
  c.seconds = r.seconds;
  const FixtureVerdict& v = r.verdict;
  // A passed case keeps the default outcome and carries no output, even if the run has a hint or
  // standard error.
  if (v.passed) return c;
  c.outcome = Outcome::kFailed;
  c.failureType = v.failureCode;
  c.failureMessage = joined(v.cause);
  if (!v.details.empty()) c.output += v.details;
  if (!v.standardError.empty()) {
    c.output += "standard error ended with:\n";
    for (const auto& e : v.standardError) c.output += "| " + e + "\n";
  }
  if (!v.hint.empty()) c.output += "hint: " + v.hint + "\n";
  if (!r.reportPath.empty()) c.output += "report: " + r.reportPath + "\n";
  return c;
}

}  // namespace

std::string report_file_name(const std::string& id) {
  std::string safe;
  for (const char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    safe += keep ? c : '_';
  }
  // "a/b" becomes "a_b", which is also a valid id of its own; the first eight hex digits of the
  // original id's digest keep the two files apart. An empty id or one that begins with a dot gets
  // the digest too, though the dot itself stays.
  if (safe != id || safe.empty() || safe.front() == '.') {
    safe += "-" + sha256_hex(id).substr(0, 8);
  }
  return safe + "-report.json";
}

void say_error(const std::string& text) {
  std::fprintf(stderr, "nevik: %s\n", printable(text).c_str());
}

std::string run_label(const std::string& fixture, const std::string& mode) {
  if (mode == "ready") return fixture + " (first run)";
  if (mode == "replay") return fixture + " (replay)";
  return fixture;
}

// progress_ is built from out_, so out_ must stay declared before it in the class: members are
// initialised in declaration order, not in the order of this list.
Reporter::Reporter(const RunOptions& options, std::string suite)
    // With --json, standard output carries only the JSON lines; people read standard error.
    : out_(options.json ? Terminal(stderr) : Terminal(stdout)),
      progress_(out_),
      json_(options.json),
      junit_(options.junit),
      suite_(std::move(suite)) {
  // A file from an earlier run must never pass for this one's, even if this one is killed.
  if (junit_) {
    std::error_code ec;
    // A file that does not exist is no error for remove, and any other failure is left in ec
    // without stopping the run.
    fs::remove(*junit_, ec);
  }
}

// Does nothing without --json, so callers need no check of their own. The flush after each line
// hands every outcome to a pipe's reader at once, and keeps it if the process is killed later.
void Reporter::json_out(const std::string& text) {
  if (!json_) return;
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Reporter::started(const std::string& label) {
  // Only output that is not interactive, such as a log, gets a line at the start of a run.
  if (!out_.interactive()) out_.line("RUN   " + printable(label));
}

void Reporter::finished(RunLine line) {
  // The progress line is ended before the result is printed, as interrupted() does too.
  progress_.finish(run_label(line.fixture, line.mode));
  print_run(out_, line);
  json_out(json_line(line));
  cases_.push_back(junit_case(line, project_));
  // The move comes last because the terminal, JSON and JUnit steps above still read the line.
  lines_.push_back(std::move(line));
}

void Reporter::interrupted(const RunLine& line, const std::string& why) {
  const std::string label = run_label(line.fixture, line.mode);
  progress_.finish(label);
  out_.line(out_.paint(Colour::kYellow, "STOP") + "  " + printable(label) + "  " +
            seconds_text(line.seconds) + "  " + printable(why));
  json_out(json::to_compact(json::Value(json::Object{{"fixture", line.fixture},
                                                     {"mode", line.mode},
                                                     {"verdict", "interrupted"},
                                                     {"seconds", line.seconds},
                                                     {"cause", why}})));
  JUnitCase c;
  c.name = label;
  c.classname = project_;
  c.seconds = line.seconds;
  // JUnit gets a stopped run as skipped, while the JSON line calls it "interrupted". The verdict
  // inside the RunLine is not read here.
  c.outcome = Outcome::kSkipped;
  c.failureMessage = why;
  cases_.push_back(std::move(c));
}

void Reporter::skipped(const std::string& fixture, const std::string& mode,
                       const std::string& why) {
  out_.line(out_.paint(Colour::kDim, "SKIP") + "  " + printable(run_label(fixture, mode)) + "  " +
            printable(why));
  json_out(json::to_compact(json::Value(
      json::Object{{"fixture", fixture}, {"mode", mode}, {"verdict", "skipped"}, {"cause", why}})));
  JUnitCase c;
  c.name = run_label(fixture, mode);
  c.classname = project_;
  c.outcome = Outcome::kSkipped;
  c.failureMessage = why;
  cases_.push_back(std::move(c));
}

// Prints nothing to the terminal itself. With no fixture to name, the JSON line has a null fixture
// and carries the name under "mode"; the JUnit case uses it as its own name.
void Reporter::error(supervisor::BrokenRule rule, const std::string& name,
                     std::vector<std::string> cause, std::string output) {
  const supervisor::RuleRow& row = supervisor::rule_row(rule);
  json_out(json::to_compact(json::Value(json::Object{{"fixture", nullptr},
                                                     {"mode", name},
                                                     {"verdict", "error"},
                                                     {"failureCode", row.code},
                                                     {"rule", row.name},
                                                     {"cause", joined(cause)},
                                                     {"hint", row.hint}})));
  JUnitCase c;
  c.name = name;
  c.classname = project_;
  c.outcome = Outcome::kError;
  c.failureType = std::string(row.code);
  c.failureMessage = joined(cause);
  c.output = std::move(output);
  // Ends the output's last line so that the hint starts on a new one; empty output gets no blank
  // line before it.
  if (!c.output.empty() && c.output.back() != '\n') c.output += "\n";
  c.output += "hint: " + std::string(row.hint) + "\n";
  cases_.push_back(std::move(c));
}

bool Reporter::write_junit_file() {
  // Not having asked for a file counts as success, so false means only that the write failed.
  if (!junit_) return true;
  if (auto written = write_junit(*junit_, suite_, cases_); !written) {
    say_error(written.error());
    return false;
  }
  return true;
}

void write_timeline(const RunOptions& options, const std::string& project_dir,
                    const RunLine& line) {
  if (!options.html || line.reportPath.empty()) return;
  std::error_code ec;
  fs::create_directories(*options.html, ec);
  std::string name = report_file_name(line.fixture);
  // report_file_name() puts this suffix on every name, so the subtraction cannot go below zero.
  // Fixture "a" gives "a-report.json", then "a", and in mode "replay" the page is a-replay.html.
  name.erase(name.size() - std::string_view("-report.json").size());
  // Named as the run's report is: FIXTURE-first.html and FIXTURE-replay.html for a release.
  if (line.mode != "run") name += line.mode == "ready" ? "-first" : "-replay";
  const std::string path = (fs::path(*options.html) / (name + ".html")).string();
  explain::ExplainRequest request{line.reportPath, project_dir, std::nullopt, std::nullopt};
  // The run's own trace, found by its session: never another run's.
  if (!line.tracePath.empty()) request.trace = line.tracePath;
  request.harness_pid = static_cast<long>(::getpid());
  auto explanation = explain::explain(request);
  if (!explanation) {
    say_error("no timeline page for " + run_label(line.fixture, line.mode) + ": " +
              explanation.error());
    return;
  }
  const FixtureVerdict& v = line.verdict;
  // The verdict is set from the run itself, so the page agrees with what the terminal said. Only
  // the first line of the cause is taken, and the empty test guards front(), which is undefined on
  // an empty vector.
  explanation->verdict =
      explain::Verdict{v.passed, v.failureCode, v.cause.empty() ? "" : v.cause.front()};
  // Here a value means failure, the reverse of the result of explain() above.
  if (auto failed = explain::write_page(*explanation, path)) {
    say_error("cannot write " + path + ": " + *failed);
  }
}

}  // namespace vorhal::nevik
