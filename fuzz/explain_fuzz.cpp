// The explainer's readers of outside bytes: a report file, a trace's JSON records (a begin
// record, a run description), and a trace segment replayed through the session's protocol
// machine. A trace is written by connector-trace but holds whatever the connector sent, and any of
// these files may be damaged; none may crash the explainer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "replay.h"
#include "run/nevik_report_reader.h"
#include "trace_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vorhal::run::read_nevik_report(bytes);
  (void)vorhal::explain::read_begin_record(bytes);
  (void)vorhal::explain::read_run_description(bytes);

  vorhal::explain::TraceAttempt attempt;
  attempt.number = 1;
  attempt.cut_short = !vorhal::explain::parse_trace_segment(bytes, attempt.records);
  vorhal::explain::ProjectRules rules;
  rules.declaredSourceTypes = std::vector<std::string>{"acme.station"};
  rules.expectedSourceIds = std::vector<std::string>{"station-1"};
  rules.expectedObservationCount = 2;
  vorhal::supervisor::RunTally tally;
  (void)vorhal::explain::replay_attempt(attempt, rules, tally);
  return 0;
}
