// Observations submitted to the validation-service double on loopback: on the client's kept-alive
// connection, and with the service closing the connection after every reply (one connection per
// request), to show what the reuse is worth.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <stdexcept>

#include "tarsel/observation_handler.h"
#include "tarsel/tarsel_session.h"
#include "tarsel_double.h"

namespace {

namespace asio = boost::asio;
using namespace vorhal;
using vorhal::testing::DoubleReply;
using vorhal::testing::Exchange;

// Used in the declared protocol, the observation and the contracts reply, so all three name the
// same payload schema.
constexpr char kDigest[] =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// Declares the contribution and protocol under the same names that the double's contracts reply
// lists. A change here has to be made in that JSON text as well.
project::LoadedProject bench_project() {
  project::LoadedProject loaded;
  loaded.project.activityContract.contributionId = "acme.monitor";
  loaded.declaredProtocols = {{"acme.reading", kDigest, 1, "{}\n"}};
  return loaded;
}

supervisor::ConnectorObservation bench_observation() {
  supervisor::ConnectorObservation out;
  out.protocol = {"acme.reading", 1, kDigest};
  out.sourceId = "station-1";
  out.occurredAt = "2026-01-01T00:00:00Z";
  out.observedAt = "2026-01-01T00:00:01Z";
  out.payload = boost::json::parse(
                    R"({"station":"north","celsius":21.5,"humidity":0.43,"flags":["calibrated"]})")
                    .as_object();
  return out;
}

// Shared body of both benchmarks. Only the observations exchange takes the mode; the contracts
// exchange answers normally in both, so the two runs differ just in how observation replies end.
void submit_observations(benchmark::State& state, DoubleReply::Mode mode) {
  vorhal::testing::TarselDouble server;
  server.set_recording(false);
  const std::string contracts =
      R"({"activities":[{"contributionId":"acme.monitor","acceptedProtocols":[)"
      R"({"type":"acme.reading","contractVersion":1,"payloadSchemaDigest":")" +
      std::string(kDigest) + R"("}]}]})";
  server.set_default(Exchange::contracts, {200, contracts, DoubleReply::Mode::answer, 0});
  server.set_default(Exchange::observations,
                     {200, R"({"accepted":true,"code":"ok","revision":1})", mode, 0});

  asio::io_context io(1);
  // The coroutine captures these locals by reference. They stay valid because io.run() returns
  // before this function leaves their scope.
  const auto loaded = bench_project();
  project::ConnectorScenario scenario;
  scenario.expectedProtocolTypes = {"acme.reading"};
  std::shared_ptr<tarsel::HttpClient> client;
  std::string failure;
  // The measured loop runs inside the coroutine, on this thread, so nothing but the exchange
  // itself is timed.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Connecting happens before the loop over state, so the setup exchange is not part of the
        // measured time.
        auto session = co_await tarsel::connectTarsel(server.url(), loaded);
        if (!session) {
          failure = session.error();
          co_return;
        }
        // Keeps a shared owner of the client before the session is moved into the context; the
        // connection count is read from it after the coroutine has ended.
        client = session->client;
        const auto context = tarsel::new_observation_context(scenario, std::move(*session));
        auto observation = bench_observation();
        std::uint64_t n = 0;
        for (auto _ : state) {
          // Gives each submission its own event id, event-1, event-2 and so on, while the rest of
          // the observation is reused unchanged.
          observation.sourceEventId = "event-" + std::to_string(++n);
          const auto outcome = co_await tarsel::handleObservation(context, observation);
          if (!outcome) {
            failure = outcome.error();
            break;
          }
        }
      },
      asio::detached);
  io.run();
  // A failed connect leaves client null, so this return must come before the counters are read.
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(client->connections_opened());
}

void BM_SubmitReusedConnection(benchmark::State& state) {
  submit_observations(state, DoubleReply::Mode::answer);
}
void BM_SubmitConnectionPerRequest(benchmark::State& state) {
  submit_observations(state, DoubleReply::Mode::close_after_reply);
}

// Wall-clock time is used because a round trip is partly waiting, which this thread's CPU time
// would leave out.
BENCHMARK(BM_SubmitReusedConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubmitConnectionPerRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
