// The memory watchdog: polls the started process until it ends, kills it above the memory limit
// and turns its end into the launcher's outcome. The decisions live here; how a process is waited
// for, measured and killed comes from the backend through WatchedProcess.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace vorhal::sandbox {

inline constexpr std::chrono::milliseconds kPollInterval{100};
inline constexpr std::chrono::milliseconds kShortestPollInterval{1};
// The fastest a single connector thread fills fresh memory, with margin: about 6.5 GiB/s was
// measured with huge pages on our machines, 16 GiB/s is assumed.
inline constexpr std::uint64_t kFastestGrowthKibPerMs = 16 * 1024;
inline constexpr std::string_view kUnreadableMemory =
    "could not inspect sandboxed connector memory";

// memoryMiB * 1024, saturating at the largest 64-bit value, which no reading can exceed.
std::uint64_t limit_kib(std::uint64_t memory_mib);

// A process status tool's resident-set figure: lossy UTF-8, trimmed, unsigned decimal with one
// optional "+". Anything else is no figure at all.
std::optional<std::uint64_t> parse_resident_kib(std::string_view output);

// How long the watch waits before its next look, given the last figure and the limit (both KiB).
using PollSchedule = std::chrono::milliseconds (*)(std::uint64_t resident_kib,
                                                   std::uint64_t limit_kib);

// Every 100 ms, whatever the figure: for a memory figure that is costly to get (running a tool).
std::chrono::milliseconds fixed_poll_interval(std::uint64_t resident_kib, std::uint64_t limit_kib);

// For a cheap memory figure: the time a connector growing at kFastestGrowthKibPerMs needs to go
// from the last figure to twice the limit, between 1 and 100 ms. An idle connector far below its
// limit is looked at every few ms to every 100 ms; one racing upwards ever more often, so the
// verdict comes before it holds twice its limit as long as the watchdog gets the processor when it
// asks for it (a loaded machine may let a fast connector past that at small limits).
std::chrono::milliseconds adaptive_poll_interval(std::uint64_t resident_kib,
                                                 std::uint64_t limit_kib);

class WatchedProcess {
 public:
  virtual ~WatchedProcess() = default;
  // Non-blocking: the wait status once the process has ended, nullopt while it runs. The error
  // is the failure message.
  virtual vorhal::expected<std::optional<int>, std::string> poll_exit() = 0;
  // The resident set in KiB; the error is the failure message.
  virtual vorhal::expected<std::uint64_t, std::string> resident_kib() = 0;
  // Sends SIGKILL and waits until the process has ended; failures of either are ignored.
  virtual void kill_and_reap() = 0;
  // Waits up to `interval`; may return early once the process has ended.
  virtual void pause(std::chrono::milliseconds interval) = 0;
  // How often the figure may be asked for.
  virtual PollSchedule schedule() const { return fixed_poll_interval; }
};

// nullopt: the connector exited with status 0. Otherwise the failure message. Whenever the watch
// is given up the process is killed and reaped first, so no connector outlives its launcher.
std::optional<std::string> watch_connector(WatchedProcess& process, std::uint64_t memory_mib);

// The outcome of an ended process: nullopt for status 0, else "sandboxed connector exited with
// ...".
std::optional<std::string> describe_connector_end(int wait_status);

}  // namespace vorhal::sandbox
