// The callbacks through which the supervisor reports to its caller. Each hook but recordEvent is
// asynchronous, and each returns success or a failure text; the supervisor awaits every call before
// it goes on, so the hooks of one run never run at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/messages.h"
#include "support/expected.h"

namespace vorhal::supervisor {

template <class T>
using HookResult = boost::asio::awaitable<expected<T, std::string>>;

// What became of an observation the caller accepted.
enum class ObservationOutcome {
  kSpooled,    // taken as a new source event
  kDuplicate,  // its source event was taken before
};

// Records one transcript event ("host.initialize", "connector.status" with "ready", ...). The one
// hook that is not asynchronous: it is called several times for every message, and recording an
// event is an append in memory.
using RecordEvent = std::function<expected<void, std::string>(
    std::string_view label, std::optional<std::string_view> detail)>;

struct SessionHooks {
  RecordEvent recordEvent;
  std::function<HookResult<void>(const std::vector<ConnectorSource>& sources,
                                 std::uint64_t revision)>
      handleSources;
  std::function<HookResult<void>(const std::optional<std::string>& summary)> handleHealth;
  // A failure text does not end the session: the observation gets a "rejected" receipt.
  std::function<HookResult<ObservationOutcome>(const ConnectorObservation& observation)>
      handleObservation;
  // Called with the number of restarts made in the current restart window (1, 2, ...).
  std::function<HookResult<void>(std::uint32_t attempt)> recordRestart;
};

}  // namespace vorhal::supervisor
