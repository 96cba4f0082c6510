// The perf project's connector on the C++ kit (see kit_stream.c).
#include <string>

#include "../../../kits/cpp/vorhal_connector.hpp"

using vorhal::kit::Result;

int main() {
  vorhal::kit::Connector c;
  if (!c.open() || c.ready() != Result::ok) return 2;
  if (c.sources(1, {{"station-1", "acme.sensor", "Station 1", {}}}) != Result::ok) return c.finish();
  for (long long i = 1;; ++i) {
    // The next event is built only after publish returns ok; any other result ends the loop. The
    // celsius value cycles through 0 to 49, so evt-50 carries 0.
    if (c.publish("evt-" + std::to_string(i), "acme.reading", "station-1",
                  {{"celsius", i % 50}, {"station", "station-1"}, {"seq", i}}) != Result::ok) {
      break;
    }
  }
  return c.finish();
}
