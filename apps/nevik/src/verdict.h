// The verdict on one fixture run for a person: the exact run's verdict, the checks `nevik`
// makes beyond it (unless lenient), and for a failure its cause and a hint of what to change,
// told from what the run itself recorded (the report and the session's record of each attempt).
// The terminal line, the JSON line, the JUnit case, the timeline page and the exit status are
// all printed from this one value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "project/model.h"
#include "run/nevik_report.h"
#include "supervisor/failure_catalogue.h"
#include "supervisor/supervision_record.h"

namespace vorhal::nevik {

struct FixtureVerdict {
  bool passed = false;
  std::optional<supervisor::BrokenRule> rule;  // the rule that failed the run
  std::string failureCode;                     // empty when passed
  bool strict = false;                         // failed only by a check stricter than the exact run
  std::vector<std::string> cause;              // a few lines, empty when passed
  std::string hint;                            // what to change, empty when passed
  std::string details;                         // more for CI: findings, earlier attempts
  std::vector<std::string> standardError;      // the last lines the connector wrote there
  std::uint64_t observations = 0;
  std::uint64_t expectedObservations = 0;
  std::uint32_t attempts = 1;
};

struct VerdictInput {
  const project::LoadedProject* project = nullptr;
  const project::ConnectorScenario* fixture = nullptr;
  const run::NevikReport* report = nullptr;
  const supervisor::SupervisionRecord* record = nullptr;  // may be null: the report alone
  bool lenient = false;
  std::optional<double> timeoutSeconds;  // the deadline the run had, if any
};

FixtureVerdict judge_fixture(const VerdictInput& input);

// A verdict nevik gives without a run of its own (a release's replay drift, a build, a refusal).
FixtureVerdict failed_verdict(supervisor::BrokenRule rule, std::vector<std::string> cause);

// The per-protocol-type check alone: empty when the counts of published protocol types are
// those of the fixture's list (one entry per expected observation), else the sentence.
std::string protocol_count_difference(const project::ConnectorScenario& fixture,
                                      const run::NevikReport& report);

// The first source event id repeated within one attempt, with that attempt's number; empty
// when every attempt published distinct ids (a repeat after a restart is lawful).
std::string duplicate_event_difference(const run::NevikReport& report);

// Seconds as a person reads them: "600 s", "2.5 s", "0.25 s".
std::string seconds_words(double seconds);

}  // namespace vorhal::nevik
