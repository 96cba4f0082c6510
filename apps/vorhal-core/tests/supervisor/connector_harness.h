// Shared pieces of the supervisor tests: a configuration that starts the script-driven test
// connector through the pass-through launcher, hooks that record everything the supervisor
// reports, and a blocking runner for the awaitables under test.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "supervisor/launch.h"
#include "supervisor/session_hooks.h"
#include "supervisor/supervise.h"
#include "supervisor/supervisor_config.h"
#include "support/digest.h"
#include "support/file_io.h"
#include "test_support.h"

namespace vorhal::supervisor {

// Test failure output shows the technical text.
inline void PrintTo(const ConnectorFailure& failure, std::ostream* os) {
  *os << failure.text();
}

}  // namespace vorhal::supervisor

namespace vorhal::supervisor::testing {

using vorhal::testing::built_program;
using vorhal::testing::TempDir;

// The path is looked up on the first call and kept for the life of the process, so the returned
// reference stays valid.
inline const std::string& test_connector_path() {
  static const std::string path = built_program("testing/test_connector");
  return path;
}

inline const std::string& pass_through_launcher_path() {
  static const std::string path = built_program("testing/pass_through_launcher");
  return path;
}

// Hashes the program once per process, as many configurations need the value. If the file cannot
// be read the digest is an empty string and no error is raised here.
inline const std::string& test_connector_digest() {
  static const std::string digest = [] {
    auto bytes = vorhal::read_file(test_connector_path());
    return bytes ? digest_string(*bytes) : std::string();
  }();
  return digest;
}

// The 64 letters only give the value the shape of a SHA-256 digest; nothing is hashed for it.
inline ObservationProtocolIdentity declared_protocol() {
  return {"weather.reading", 1, "sha256:" + std::string(64, 'a')};
}

// Limits small enough that timeouts cost little; tests that wait for one of them say so.
inline ConnectorLimits quick_limits() {
  ConnectorLimits limits;
  limits.startupTimeoutMs = 5000;
  limits.healthTimeoutMs = 5000;
  limits.shutdownGraceMs = 5000;
  return limits;
}

// A configuration for the test connector; `script` is its configuration.script (omit for the
// well-behaved default).
inline SupervisorConfig connector_config(const std::filesystem::path& workdir,
                                         const boost::json::array* script = nullptr) {
  SupervisorConfig config;
  config.sandboxPath = pass_through_launcher_path();
  config.executablePath = test_connector_path();
  config.workingDirectory = workdir;
  // The fields are filled by position. The last one is the real digest of the test connector, the
  // same value as `reviewedExecutableDigest`, while the "b" digest is made up.
  config.expectedIdentity = {"org.example.weather", "1.2.3", "sha256:" + std::string(64, 'b'),
                             "weather-station", test_connector_digest()};
  // Throws if the test connector has not been built, so a missing program stops the test here.
  config.reviewedExecutableSize = std::filesystem::file_size(test_connector_path());
  config.reviewedExecutableDigest = test_connector_digest();
  config.reviewedExecutableTarget = "linux";
  config.declaredSourceTypes = {"weather.station"};
  config.declaredProtocols = {declared_protocol()};
  config.configuration["sources"] = boost::json::array{boost::json::object{
      {"sourceId", "station-1"}, {"sourceType", "weather.station"}, {"displayName", "Roof"}}};
  // The script is copied into the configuration, so the pointer needs to be valid only during this
  // call. Without a script the key is left out altogether.
  if (script) config.configuration["script"] = *script;
  config.limits = quick_limits();
  return config;
}

inline SupervisorConfig connector_config(const std::filesystem::path& workdir,
                                         const boost::json::array& script) {
  return connector_config(workdir, &script);
}

using Event = std::pair<std::string, std::optional<std::string>>;

// An event without a detail is a different value from one with an empty detail, hence the two
// overloads.
inline Event ev(std::string label) {
  return {std::move(label), std::nullopt};
}
inline Event ev(std::string label, std::string detail) {
  return {std::move(label), std::move(detail)};
}

// Hooks that keep everything they are told. Observations whose sourceEventId starts with "dup"
// are duplicates, with "bad" rejected; the others are spooled.
struct Recorder {
  // Filled in call order, with restarts mixed in as "host.restart", so a test can check what came
  // before or after a restart. There is no lock on any of these lists: read them after the run has
  // returned.
  std::vector<Event> events;
  std::vector<std::uint32_t> restarts;
  std::vector<std::vector<ConnectorSource>> sources;
  std::vector<std::optional<std::string>> summaries;
  std::optional<std::string> fail_sources;  // handleSources fails with this text when set
  // When set, the restart is refused with this text and neither `restarts` nor `events` gains an
  // entry.
  std::optional<std::string> fail_restart;
  std::optional<std::string> fail_event;  // recordEvent fails for this label

  // The hooks point back to this recorder, so it must outlive them and stay where it is. Several
  // are coroutines whose captures live in the lambda itself, so the returned SessionHooks must
  // also exist until the last of them has finished.
  SessionHooks hooks() {
    SessionHooks h;
    h.recordEvent = [this](std::string_view label,
                           std::optional<std::string_view> detail) -> expected<void, std::string> {
      // Returns before the event is stored, so a refused event leaves no trace in `events`.
      if (fail_event && label == *fail_event) return unexpected(std::string("event refused"));
      // Copies both views, as the text behind them need not outlast the call.
      events.emplace_back(std::string(label),
                          detail ? std::optional<std::string>(*detail) : std::nullopt);
      return {};
    };
    h.handleSources = [this](const std::vector<ConnectorSource>& list,
                             std::uint64_t) -> HookResult<void> {
      if (fail_sources) co_return unexpected(*fail_sources);
      sources.push_back(list);
      co_return expected<void, std::string>{};
    };
    h.handleHealth = [this](const std::optional<std::string>& summary) -> HookResult<void> {
      summaries.push_back(summary);
      co_return expected<void, std::string>{};
    };
    h.handleObservation =
        [](const ConnectorObservation& observation) -> HookResult<ObservationOutcome> {
      // Looks only at the id and stores nothing, so the outcome of an observation is chosen by the
      // script that sends it.
      if (observation.sourceEventId.starts_with("dup")) co_return ObservationOutcome::kDuplicate;
      if (observation.sourceEventId.starts_with("bad")) {
        co_return unexpected(std::string("Connector observation is outside the fixture"));
      }
      co_return ObservationOutcome::kSpooled;
    };
    h.recordRestart = [this](std::uint32_t attempt) -> HookResult<void> {
      if (fail_restart) co_return unexpected(*fail_restart);
      restarts.push_back(attempt);
      // The attempt number goes in as the detail, so attempt 1 appears as the pair "host.restart"
      // and "1".
      events.emplace_back("host.restart", std::to_string(attempt));
      co_return expected<void, std::string>{};
    };
    return h;
  }

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::size_t count(std::string_view label) const {
    std::size_t n = 0;
    // The comparison yields 0 or 1, which is added to the count.
    for (const auto& e : events) n += e.first == label;
    return n;
  }
  // Details of every event with this label, in order.
  std::vector<std::string> details(std::string_view label) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // The marker keeps an event without a detail apart from one whose detail is empty.
      if (e.first == label) out.push_back(e.second.value_or("<none>"));
    }
    return out;
  }
};

// Runs the awaitable to completion on a fresh io_context with `threads` threads.
template <class T>
T run_blocking(boost::asio::awaitable<T> operation, int threads = 1) {
  // The operation is spawned before any thread calls run(), so the context has work from the start
  // and run() returns only when that work is done.
  boost::asio::io_context context(threads);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e, T value) {
    failure = e;
    // After an exception `value` carries no result, so `result` stays empty and the exception is
    // passed on below.
    if (!e) result.emplace(std::move(value));
  });
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread runs the context too: with 4 threads, 3 helpers are
  // created.
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { context.run(); });
  context.run();
  // Joining comes before the result is read, since the completion handler may have run on a
  // helper.
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline expected<void, ConnectorFailure> supervise(const SupervisorConfig& config,
                                                  Recorder& recorder,
                                                  std::optional<std::uint64_t> boundary,
                                                  int threads = 1) {
  // Held in a local variable so that the hooks live through the whole blocking run, including any
  // restarts.
  const SessionHooks hooks = recorder.hooks();
  return run_blocking(supervise_connector(boundary, config, hooks), threads);
}

inline expected<void, ConnectorFailure> attempt(const SupervisorConfig& config, Recorder& recorder,
                                                std::optional<std::uint64_t> boundary) {
  const SessionHooks hooks = recorder.hooks();
  // A fresh tally for every call, dropped afterwards, so no attempt is influenced by an earlier
  // one.
  RunTally tally;
  return run_blocking(run_attempt(config, boundary, tally, hooks));
}

inline std::size_t open_descriptor_count() {
  std::size_t n = 0;
  // The iterator holds a descriptor of its own while it counts. The number is therefore useful
  // only in comparison with another result of this function.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// True when this process has no child at all, running or unreaped.
inline bool no_children_left() {
  // waitpid() gives 0 while a child is still running and a process id when it has just reaped one,
  // and both count as a child left over. Only ECHILD means there was none.
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Script steps.
inline boost::json::object step(std::string op) {
  return boost::json::object{{"op", op}};
}
inline boost::json::object step(std::string op, boost::json::object members) {
  // Set last, so the operation name wins over a member that is also called "op".
  members["op"] = op;
  return members;
}
inline boost::json::object status(std::string s) {
  return step("status", {{"status", s}});
}

// hello, "host.start" read, "ready"
inline boost::json::array ready_prefix() {
  return boost::json::array{step("hello"), step("read", {{"expect", "host.start"}}),
                            status("ready")};
}

// Appends `steps` to `script`.
inline boost::json::array then(boost::json::array script,
                               std::initializer_list<boost::json::value> steps) {
  // `script` was taken by value, so the caller's array is unchanged and a prefix can be reused.
  for (const auto& s : steps) script.push_back(s);
  return script;
}

// The stop handshake: wait for "host.stop", "stopping", "stopped", exit with `code`.
inline boost::json::array clean_stop(int code = 0) {
  // Skips whatever else the host sends until "host.stop" arrives, so pings or receipts still under
  // way do not upset the script.
  return boost::json::array{step("readUntil", {{"type", "host.stop"}}), status("stopping"),
                            status("stopped"), step("exit", {{"code", code}})};
}

inline boost::json::array join(boost::json::array a, const boost::json::array& b) {
  for (const auto& v : b) a.push_back(v);
  return a;
}

}  // namespace vorhal::supervisor::testing
