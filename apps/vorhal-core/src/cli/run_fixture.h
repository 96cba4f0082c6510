// One fixture run: drive the connector through the fixture under supervision and judge what it
// published. Used by `run` (mode "run") and `ready` (modes "ready" and "replay").
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "project/model.h"
#include "run/nevik_report.h"
#include "supervisor/supervision_record.h"
#include "tarsel/tarsel_session.h"

namespace vorhal::cli {

// How far a fixture run has got, for a person watching it. Updated by the run's hooks on worker
// threads and read from any thread; the counts are only a display, so relaxed order is enough.
struct RunProgress {
  std::atomic<std::uint64_t> observations{0};  // observation messages received, every attempt
  std::atomic<std::uint32_t> attempt{1};
};

struct FixtureRunRequest {
  std::string mode;  // "run", "ready" or "replay"
  std::string projectDir;
  const project::LoadedProject* project = nullptr;
  const project::ConnectorScenario* fixture = nullptr;
  std::string executable;
  std::string sandbox;
  std::optional<tarsel::TarselSession> session;
  std::shared_ptr<RunProgress> progress;  // optional
  // What a caller that shows the run to people asks for beyond the report: how each attempt
  // ended (filled when given), a deadline for the whole run and the tail of standard error.
  std::shared_ptr<supervisor::SupervisionRecord> record;
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t standardErrorTail = 0;
  // Ends the run early when requested (nevik's --fail-fast, Ctrl-C in --watch).
  std::shared_ptr<supervisor::StopSignal> stop;
};

// Never fails: whatever goes wrong ends up in the report.
boost::asio::awaitable<run::NevikReport> run_fixture(FixtureRunRequest request);

}  // namespace vorhal::cli
