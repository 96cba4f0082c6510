#include "verdict.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "explain.h"
#include "payload_checks.h"

namespace vorhal::nevik {
namespace {

struct Hint {
  std::string_view key;  // a rule the explainer names, or a failure code
  std::string_view text;
};

// What to change, by the rule that was broken; failure codes stand in where no rule is known.
constexpr Hint kHints[] = {
    {"strict frame decoding",
     "write exactly one JSON message per line on standard output, with the members the protocol "
     "lists and no others; debug text goes to standard error"},
    {"message size", "keep every message under 64 KiB, line feed included"},
    {"identity handshake",
     "answer host.initialize with one connector.hello that echoes its sessionId and identity "
     "exactly, with protocolVersion 1"},
    {"health ping",
     "answer every host.ping with a connector.pong carrying its nonce, also while your code is "
     "busy (read standard input on a thread of its own, or build on a connector kit)"},
    {"session identity", "keep the sessionId of host.initialize in every message"},
    {"lifecycle timeouts",
     "send each message within its time limit: the hello soon after host.initialize, and "
     "\"stopped\" soon after host.stop"},
    {"status transitions",
     "report status in the allowed order (starting, ready, ... stopping, stopped) and publish "
     "sources and observations only while ready, never after host.stop"},
    {"declared source types", "publish only sources whose type the descriptor declares"},
    {"fixture sources", "publish only the sources the fixture's expectedSourceIds lists"},
    {"declared protocols", "publish observations only of the protocols the descriptor declares"},
    {"contract versions", "use the contractVersion the descriptor declares for the protocol"},
    {"schema digests",
     "use the payloadSchemaDigest that host.initialize announces for the protocol"},
    {"connector status failed",
     "the connector reported status \"failed\"; its standard error "
     "usually says why"},
    {"connector process",
     "the connector's output ended early: look at its standard error, and run it under a "
     "debugger with the fixture's configuration if it crashed"},
    {"process exit", "exit with status 0 right after sending status \"stopped\""},
    {"network brokers",
     "start the service the network grant names before the run, or fix the grant's address"},
    {"fixture evidence",
     "publish exactly the fixture's sources and expectedObservationCount observations"},
    {"run preparation", "check the executable path and the fixture's configuration"},
    {"launch checks", "rebuild the connector and run again without changing it during the run"},
    {"evidence cap",
     "publish only what the fixture asks for: the run stops a connector that sends far more"},
    {kPayloadSchemaCode,
     "make every payload match its protocol's payload schema (the finding names the member); "
     "--lenient gives the exact run's verdict"},
    {kProtocolCountsCode,
     "publish one observation of each type the fixture's expectedProtocolTypes lists, entry for "
     "entry; --lenient gives the exact run's verdict"},
    {"fixture_mismatch",
     "publish exactly the fixture's sources and expectedObservationCount observations"},
    {"protocol_failed", "compare what the connector writes with the protocol reference"},
    {"process_failed", "look at the connector's standard error; it crashed or exited early"},
    {"observation_rejected", "the Tarsel service refused an observation; see its diagnostics"},
};

std::string hint_for(std::string_view rule, std::string_view code) {
  for (const std::string_view key : {rule, code}) {
    if (key.empty()) continue;
    const auto it = std::find_if(std::begin(kHints), std::end(kHints),
                                 [&](const Hint& h) { return h.key == key; });
    if (it != std::end(kHints)) return std::string(it->text);
  }
  return {};
}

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

std::string finding_text(const explain::PayloadFinding& f) {
  return f.sourceEventId + " (" + f.protocol + ") at " +
         (f.pointer.empty() ? std::string("the payload") : f.pointer) + ": " + f.keyword + " - " +
         f.message;
}

std::string cut(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // Never inside a UTF-8 sequence.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

void explain_failure(const VerdictInput& in, FixtureVerdict& v) {
  const run::NevikReport& report = *in.report;
  v.failureCode = report.errorCode;
  const std::string last_diagnostic = report.diagnostics.empty() ? "" : report.diagnostics.back();
  // The run was this process's own: its id tells the run's trace from any other.
  auto explanation =
      explain::explain({in.reportPath, in.projectDir, std::nullopt, static_cast<long>(::getpid())});
  if (!explanation) {
    v.cause.push_back(last_diagnostic.empty() ? "the run failed" : last_diagnostic);
    v.cause.push_back("(not explained: " + explanation.error() + ")");
    v.hint = hint_for("", report.errorCode.value_or(""));
    return;
  }
  const explain::Explanation& e = *explanation;
  v.explanation = explain::render_text(e);
  v.attempts = static_cast<std::uint32_t>(e.restarts + 1);
  if (e.cause) {
    const explain::Cause& c = *e.cause;
    v.cause.push_back(c.rule + ": " + c.explanation);
    std::string where;
    if (c.record != 0) {
      where = "attempt " + std::to_string(c.attempt) + ", " +
              std::to_string(static_cast<long long>(c.atMs)) + " ms in";
    }
    if (!c.frame.empty()) where += (where.empty() ? "" : ", ") + ("frame " + cut(c.frame, 120));
    if (!where.empty()) v.cause.push_back(where);
    v.hint = hint_for(c.rule, c.code);
  } else {
    v.cause.push_back(last_diagnostic.empty() ? "the run failed" : last_diagnostic);
    v.hint = hint_for("", report.errorCode.value_or(""));
  }
  // An earlier attempt that failed otherwise is often the root: a crash, then a restart that
  // failed on something else.
  if (e.root) {
    v.cause.push_back("likely root, attempt " + std::to_string(e.root->attempt) + ": " +
                      e.root->failureKind + ": " + e.root->ended);
  }
  for (std::size_t i = 0; i + 1 < e.attempts.size(); ++i) {
    const auto& a = e.attempts[i];
    if (!a.cause) continue;
    if (e.cause && a.cause->rule == e.cause->rule && a.cause->explanation == e.cause->explanation) {
      continue;
    }
    v.cause.push_back("earlier, attempt " + std::to_string(a.number) + ": " + a.cause->rule + ": " +
                      a.cause->explanation);
  }
}

}  // namespace

std::string protocol_count_difference(const project::ConnectorScenario& fixture,
                                      const run::NevikReport& report) {
  std::map<std::string, std::uint64_t> expected, got;
  for (const auto& type : fixture.expectedProtocolTypes) ++expected[type];
  const auto& observations = report.evidence.observations;
  for (std::size_t i = 0; i < observations.size(); ++i) ++got[observations.protocol(i).type];
  if (expected == got) return {};
  std::map<std::string, std::uint64_t> keys = expected;
  for (const auto& [type, n] : got) keys.emplace(type, n);
  return "observations by protocol type: " + counts_text(got, keys) + "; the fixture expects " +
         counts_text(expected, keys);
}

FixtureVerdict judge_fixture(const VerdictInput& in) {
  FixtureVerdict v;
  const run::NevikReport& report = *in.report;
  v.observations = report.evidence.observations.size();
  v.expectedObservations = in.fixture->expectedObservationCount;
  for (std::size_t i = 0; i < report.events.size(); ++i) {
    if (report.events.label(i) == "host.restart") ++v.attempts;
  }
  if (report.status != "passed") {
    explain_failure(in, v);
    return v;
  }
  if (!in.lenient) {
    if (auto difference = protocol_count_difference(*in.fixture, report); !difference.empty()) {
      v.failureCode = kProtocolCountsCode;
      v.strict = true;
      v.cause.push_back("wrong mix of protocol types (a check stricter than the exact run): " +
                        difference);
      v.hint = hint_for(kProtocolCountsCode, "");
      return v;
    }
    auto payloads = explain::check_payloads(*in.project, report.evidence.observations);
    if (!payloads.findings.empty()) {
      const auto n = payloads.findings.size();
      v.failureCode = kPayloadSchemaCode;
      v.strict = true;
      v.cause.push_back(std::to_string(n) + " payload finding" + (n == 1 ? "" : "s") +
                        " against the protocol's payload schema (a check stricter than the "
                        "exact run)");
      v.cause.push_back(finding_text(payloads.findings.front()));
      v.hint = hint_for(kPayloadSchemaCode, "");
      for (const auto& f : payloads.findings) v.explanation += finding_text(f) + "\n";
      return v;
    }
  }
  v.passed = true;
  return v;
}

}  // namespace vorhal::nevik
