// Network endpoint checks over the texts authors typically write: loopback and private-LAN
// origins, IPv6 literals, and the common mistakes (no port, a path, a DNS name).
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "project/network_endpoint.h"
#include "support/url.h"

namespace {

constexpr std::array<std::string_view, 8> kEndpoints = {
    "http://127.0.0.1:8080",    "http://localhost:9000/", "http://192.168.1.20:8080",
    "http://[fe80::1]:8080",    "http://LOCALHOST:3000",  "http://127.0.0.1",
    "http://10.0.0.5:8080/api", "http://printer.lan:631",
};

void BM_CheckNetworkEndpoint(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = vorhal::project::check_network_endpoint(kEndpoints[i]);
    benchmark::DoNotOptimize(result);
    i = (i + 1) % kEndpoints.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckNetworkEndpoint);

void BM_ParseLoopbackOrigin(benchmark::State& state) {
  for (auto _ : state) {
    auto url = vorhal::url::parse("http://127.0.0.1:8080");
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLoopbackOrigin);

}  // namespace
