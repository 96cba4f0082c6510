// weather-station-connector: an example Vorhal connector on the C++ connector kit.
//
// It watches one (simulated) weather station and publishes its readings, plus an alert whenever a
// reading crosses the configured threshold. The kit (vorhal_connector.hpp) speaks the protocol:
// the handshake, the lifecycle, pings, receipts and the stop; this file is the weather station.
//
// The readings come from a fixed series so that a replay of a fixture publishes exactly the same
// evidence; only the time stamps change from run to run.
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "vorhal_connector.hpp"

namespace {

using vorhal::kit::Result;

constexpr double kSeries[] = {31.5, 22.0, 23.5, 24.0, 19.5, 35.0, 21.0, 20.5};
// The station is sampled this often.
constexpr std::chrono::milliseconds kSampleInterval{50};

}  // namespace

int main() {
  vorhal::kit::Connector c;
  if (!c.open()) return 1;
  const auto station = c.config_text("stationName");
  if (!station) return c.fail("configuration_invalid");
  const auto threshold = c.config_number("alertThresholdCelsius");

  if (c.ready() != Result::ok) return 1;
  if (c.sources(1, {{*station,
                     "acme.weather.station",
                     "Weather station " + *station,
                     {{"model", "WS-100"}}}}) != Result::ok) {
    return c.finish();
  }
  // Publishes until the host asks for the stop; the kit says so by returning Result::stop.
  for (std::size_t i = 0;; ++i) {
    const double temperature = kSeries[i % std::size(kSeries)];
    const std::string number = std::to_string(i + 1);
    if (c.publish(*station + ":reading:" + number, "acme.weather.reading", *station,
                  {{"temperatureCelsius", temperature},
                   {"humidityPercent", 40 + static_cast<double>(i % 5) * 2.5},
                   {"pressureHectopascal", 1013.25}}) != Result::ok) {
      break;
    }
    if (threshold && temperature > *threshold &&
        c.publish(*station + ":alert:" + number, "acme.weather.alert", *station,
                  {{"severity", temperature > *threshold + 5 ? "critical" : "warning"},
                   {"message", "Temperature above threshold"},
                   {"temperatureCelsius", temperature},
                   {"thresholdCelsius", *threshold}}) != Result::ok) {
      break;
    }
    std::this_thread::sleep_for(kSampleInterval);
  }
  return c.finish();
}
