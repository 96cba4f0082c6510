/*
 * Repeats one cycle until something settles the outcome: ask for an exit, read the memory, compare
 * it with the limit, pause. watch_connector holds the loop and reaches the process only through
 * WatchedProcess, while the helpers are stateless. Except when an exit was seen, it kills and
 * reaps before returning.
 */
#include "watchdog.h"

#include <sys/wait.h>

#include <limits>

#include "command_line.h"
#include "common/launcher_contract.h"
#include "common/utf8.h"

namespace vorhal::sandbox {

std::uint64_t limit_kib(std::uint64_t memory_mib) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division because the product itself would wrap around.
  if (memory_mib > kMax / 1024) return kMax;
  return memory_mib * 1024;
}

std::chrono::milliseconds fixed_poll_interval(std::uint64_t, std::uint64_t) {
  return kPollInterval;
}

std::chrono::milliseconds adaptive_poll_interval(std::uint64_t resident_kib,
                                                 std::uint64_t limit_kib) {
  // Doubling such a limit would overflow.
  if (limit_kib > std::numeric_limits<std::uint64_t>::max() / 2) return kPollInterval;
  const std::uint64_t ceiling = 2 * limit_kib;
  // With a limit of 262144 KiB and 131072 in use, the ceiling is 524288 and the headroom 393216,
  // which gives 24 ms. A figure past the ceiling counts as 0 rather than wrapping, and the
  // shortest interval then applies.
  const std::uint64_t headroom = resident_kib < ceiling ? ceiling - resident_kib : 0;
  const std::uint64_t ms = headroom / kFastestGrowthKibPerMs;
  if (ms < static_cast<std::uint64_t>(kShortestPollInterval.count())) return kShortestPollInterval;
  if (ms > static_cast<std::uint64_t>(kPollInterval.count())) return kPollInterval;
  return std::chrono::milliseconds(ms);
}

std::optional<std::uint64_t> parse_resident_kib(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  // Blank output is no figure; otherwise " 5120\n" is cut to "5120" before parsing.
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(kSpace);
  return parse_unsigned_decimal(std::string_view(text).substr(first, last - first + 1));
}

std::optional<std::string> describe_connector_end(int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return std::nullopt;
  return launcher::connector_end_message(wait_status);
}

std::optional<std::string> watch_connector(WatchedProcess& process, std::uint64_t memory_mib) {
  const std::uint64_t limit = limit_kib(memory_mib);
  for (;;) {
    auto ended = process.poll_exit();
    if (!ended) {
      process.kill_and_reap();
      return std::move(ended).error();
    }
    if (*ended) return describe_connector_end(**ended);

    auto resident = process.resident_kib();
    if (!resident) {
      // A process that ends between the wait and the query has no figure any more; its end is
      // what happened, not a failed inspection.
      auto again = process.poll_exit();
      // ChildProcess may skip its wait once after a pause, but the first poll of this round has
      // used that up, so this one really asks the system.
      if (again && *again) return describe_connector_end(**again);
      process.kill_and_reap();
      return std::move(resident).error();
    }
    // Exactly the limit is still allowed.
    if (*resident > limit) {
      process.kill_and_reap();
      return launcher::memory_limit_message(memory_mib);
    }
    process.pause(process.schedule()(*resident, limit));
  }
}

}  // namespace vorhal::sandbox
