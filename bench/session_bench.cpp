// A full supervised session with a connector that streams observations (reading its receipts
// as they come), against the floor: a minimal C host that answers every observation line with a
// fixed receipt, run against the same connector in the same iteration.
//
// Counters: host_cpu_us_per_obs (CPU time of this process, the host, per observation),
// session_ms and floor_ms (wall time of each, start to reaped connector) and wall_ratio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "supervisor/supervise.h"
#include "support/digest.h"
#include "support/file_io.h"

namespace {

namespace json = boost::json;
using namespace vorhal;
using namespace vorhal::supervisor;
using Clock = std::chrono::steady_clock;

// User and system time of this process over all its threads. RUSAGE_SELF leaves out child
// processes, so neither the connector nor the floor host adds to it.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Size and digests come from one read of the connector binary, so they agree with each other. This
// is called before the benchmark loop, which keeps the reading and hashing out of the measured
// times.
SupervisorConfig bench_config(std::uint64_t count, const std::filesystem::path& workdir) {
  const std::string bytes = *vorhal::read_file(TEST_CONNECTOR);
  SupervisorConfig config;
  config.sandboxPath = PASS_THROUGH_LAUNCHER;
  config.executablePath = TEST_CONNECTOR;
  config.workingDirectory = workdir;
  config.expectedIdentity = {"p", "1", "m", "c", digest_string(bytes)};
  config.reviewedExecutableSize = bytes.size();
  config.reviewedExecutableDigest = digest_string(bytes);
  config.reviewedExecutableTarget = "linux";
  config.declaredSourceTypes = {"weather.station"};
  config.declaredProtocols = {{"weather.reading", 1, "d"}};
  // These steps match the script in the floor host's initialize line: hello, ready, count
  // observations with streamed receipts, wait for host.stop, stopped, exit 0. A change here must
  // be made there too, or wall_ratio compares different work.
  config.configuration["script"] = json::array{
      json::object{{"op", "hello"}},
      json::object{{"op", "status"}, {"status", "ready"}},
      // A small reading, as a weather station sends; the floor host asks for the same.
      json::object{{"op", "observations"},
                   {"count", count},
                   {"receipts", "stream"},
                   {"payload", json::object{{"celsius", 21.5}}}},
      json::object{{"op", "readUntil"}, {"type", "host.stop"}},
      json::object{{"op", "status"}, {"status", "stopped"}},
      json::object{{"op", "exit"}, {"code", 0}},
  };
  return config;
}

// Each hook succeeds at once and does no work, so the measured host cost is that of the supervisor
// itself.
SessionHooks quiet_hooks() {
  SessionHooks hooks;
  hooks.recordEvent = [](std::string_view,
                         std::optional<std::string_view>) -> expected<void, std::string> {
    return {};
  };
  // This hook and the ones after it are coroutines without captures. A coroutine lambda reads its
  // captures through the closure object, so adding one would require that object to outlive the
  // suspended call.
  hooks.handleSources = [](const std::vector<ConnectorSource>&, std::uint64_t) -> HookResult<void> {
    co_return expected<void, std::string>{};
  };
  hooks.handleHealth = [](const std::optional<std::string>&) -> HookResult<void> {
    co_return expected<void, std::string>{};
  };
  hooks.handleObservation = [](const ConnectorObservation&) -> HookResult<ObservationOutcome> {
    // Corresponds to the "spooled" disposition in the floor host's fixed receipt.
    co_return ObservationOutcome::kSpooled;
  };
  hooks.recordRestart = [](std::uint32_t) -> HookResult<void> {
    co_return expected<void, std::string>{};
  };
  return hooks;
}

// Returns the floor host's wall time in seconds.
double run_floor(std::uint64_t count) {
  const std::string command =
      std::string(FLOOR_HOST) + " " + TEST_CONNECTOR + " " + std::to_string(count);
  // The floor host times itself and prints the result, so starting the shell is not part of the
  // figure.
  FILE* pipe = ::popen(command.c_str(), "r");
  long long wall_ns = 0;
  long long cpu_ns = 0;
  if (!pipe || std::fscanf(pipe, "%lld %lld", &wall_ns, &cpu_ns) != 2) return -1;
  // The floor host exits with 0 only if it counted all receipts and the connector ended with
  // status 0, so an incomplete run yields -1 instead of a time.
  if (::pclose(pipe) != 0) return -1;
  return static_cast<double>(wall_ns) / 1e9;
}

void BM_StreamingSession(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  const auto workdir = std::filesystem::temp_directory_path() / "vorhal-session-bench";
  const SupervisorConfig config = bench_config(count, workdir);
  const SessionHooks hooks = quiet_hooks();
  double session_wall = 0;
  double floor_wall = 0;
  double host_cpu = 0;
  for (auto _ : state) {
    // Each session gets a fresh context, run by this thread alone; the argument 1 is the
    // concurrency hint for that.
    boost::asio::io_context context(1);
    bool ok = false;
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    // This only queues the session; the work happens in context.run(), which returns once nothing
    // is left to do. The handler's references to locals therefore stay valid.
    boost::asio::co_spawn(context, supervise_connector(count, config, hooks),
                          [&](std::exception_ptr e, expected<void, ConnectorFailure> result) {
                            // The exception is tested first, because result carries no outcome of
                            // the session when one was thrown.
                            ok = !e && result.has_value();
                            if (!e && !result)
                              std::fprintf(stderr, "%s\n", result.error().text().c_str());
                          });
    context.run();
    session_wall += std::chrono::duration<double>(Clock::now() - started).count();
    host_cpu += cpu_seconds() - cpu_before;
    if (!ok) {
      state.SkipWithError("session failed");
      return;
    }
    // Runs after the session has ended, so the two don't compete for the CPU, yet close enough in
    // time to meet similar machine conditions.
    const double floor = run_floor(count);
    if (floor < 0) {
      state.SkipWithError("floor host failed");
      return;
    }
    floor_wall += floor;
  }
  const auto iterations = static_cast<double>(state.iterations());
  // For example, 1.5 s of CPU over 3 iterations of 100000 observations is 1.5 / 3 / 100000 * 1e6 =
  // 5 microseconds each.
  state.counters["host_cpu_us_per_obs"] = host_cpu / iterations / static_cast<double>(count) * 1e6;
  state.counters["session_ms"] = session_wall / iterations * 1e3;
  state.counters["floor_ms"] = floor_wall / iterations * 1e3;
  // A ratio of the two sums, so the iteration count cancels out; 1.2 means the sessions took 20
  // percent longer than the floor.
  state.counters["wall_ratio"] = session_wall / floor_wall;
  std::filesystem::remove_all(workdir);
}
// The time the library reports includes the floor run, as both are in the loop; the counters hold
// the separate figures.
BENCHMARK(BM_StreamingSession)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
