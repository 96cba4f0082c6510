// What a supervised run can tell a caller beyond its one failure: how each launch attempt ended,
// in the session's own terms (the rule, the frame, the time, the launcher's end and the tail of
// its standard error). The exact command asks for none of it; a caller that shows a run to
// people passes a record and gets the facts the session had, instead of rebuilding them later.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/connector_failure.h"
#include "supervisor/failure_catalogue.h"

namespace vorhal::supervisor {

struct AttemptEnd {
  std::uint32_t number = 1;  // 1 for the first launch
  std::string sessionId;     // empty when the attempt ended before its session began
  // Nothing when the attempt ended cleanly.
  std::optional<ConnectorFailure> failure;
  std::optional<BrokenRule> rule;
  std::string explanation;        // what exactly was wrong, for a person
  std::uint64_t frame = 0;        // the connector frame it broke on (1 for the first); 0: none
  double atMs = 0;                // since the attempt's session began
  std::string frameText;          // that frame, cut for display
  std::optional<int> waitStatus;  // the launcher's raw wait status, when learnt
  std::string standardError;      // the end of what the launcher's standard error carried
  std::uint64_t accepted = 0;     // observations the run took (new or repeated), in order
};

// An observation the run refused (it got a "rejected" receipt), and why.
struct RejectedObservation {
  std::uint32_t attempt = 1;
  std::string sourceEventId;
  std::string protocolType;
  std::string reason;
};

struct SupervisionRecord {
  std::vector<AttemptEnd> attempts;
  // The first few refused observations, in order of arrival; `rejectedCount` counts them all.
  std::vector<RejectedObservation> rejected;
  std::uint64_t rejectedCount = 0;
  bool deadlineReached = false;    // the run's own deadline ended it
  std::uint64_t observations = 0;  // observation messages across attempts
  // When the last observation (or, before any, the first launch) arrived.
  std::chrono::steady_clock::time_point lastPublished{};
};

// A caller's way to end runs early (nevik's --fail-fast and Ctrl-C in --watch): once requested,
// every launcher a run of this signal has started is killed (as a failed attempt's teardown
// kills it; its own children die with it), no attempt starts or restarts, and the run returns
// its failure. The launchers are held by process descriptors, so a kill never reaches a process
// that merely reuses the number. Shared between threads.
class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }

  // The launch's side: a started launcher, until its attempt has ended (before it is reaped).
  // Enlisting after request() kills at once.
  void enlist(pid_t pid);
  void leave(pid_t pid);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::map<pid_t, int> launchers_;  // pid -> pidfd
};

// The caller's requests beyond the exact run; all off by default.
struct SupervisionOptions {
  // Ends the run early when requested (see StopSignal).
  std::shared_ptr<StopSignal> stop;
  SupervisionRecord* record = nullptr;
  // The whole run ends with kFixtureDeadline once this passes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Keep the last this many bytes of the launcher's standard error (0: it gets the null device).
  std::size_t standardErrorTail = 0;
};

// The time the run's own deadline gives a failure.
inline constexpr std::string_view kFixtureDeadlinePhase = "the fixture deadline";

}  // namespace vorhal::supervisor
