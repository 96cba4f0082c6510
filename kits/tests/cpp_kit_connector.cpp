// A connector on the C++ kit whose behaviour comes from its configuration, for the scripted host
// (kits/tests/scripted_host.py); the same behaviours as c_kit_connector.c.
#include <string>

#include "../cpp/vorhal_connector.hpp"

using vorhal::kit::Array;
using vorhal::kit::Result;

// Exit status 3 is kept for a lifecycle call that was accepted out of order; status 2 means that
// some other step did not give the expected result.
int main() {
  vorhal::kit::Connector c;
  if (!c.open()) return 2;
  const auto mode = c.config_text("mode");
  if (!mode) return c.fail("configuration_invalid");
  const long long count = c.config_integer("count").value_or(1);
  const long long sleep_ms = c.config_integer("sleepMs").value_or(0);
  // "order": calls out of the lifecycle's order are refused and write nothing.
  if (*mode == "order" &&
      (c.health("early") != Result::error || c.degraded("early") != Result::error)) {
    return 3;
  }
  if (c.ready() != Result::ok) return 2;
  if (*mode == "order" && c.ready() != Result::error) return 3;

  if (*mode == "escape") {
    const std::string text = c.config_text("text").value_or("");
    if (c.sources(1, {{text, text, text, {{text, text}}}}) != Result::ok) return 2;
    if (c.health(text, text) != Result::ok || c.degraded(text) != Result::ok) return 2;
    c.publish(text, "kit.test", text, {{text, text}, {"list", Array{text}}});
    return c.finish();
  }
  if (*mode == "frames") {
    auto padded = [&](std::size_t pad) {
      return c.publish("pad", "kit.test", "s1", {{"pad", std::string(pad, 'x')}});
    };
    if (padded(1) != Result::ok) return 2;
    // The one-byte frame measures everything around the padding, since 'x' needs no escaping and
    // the other arguments stay the same. If that frame were 101 bytes long, the rest would take
    // 100, leaving a pad of kMaxFrame - 100, which is 1 + kMaxFrame - 101.
    const std::size_t exact = 1 + vorhal::kit::kMaxFrame - c.last_frame_length();
    if (padded(exact) != Result::ok) return 2;
    if (padded(exact + 1) != Result::error) return 2;
    // A refused frame must leave the connector usable, so a small message has to go out after it.
    if (c.health("oversize", "refused") != Result::ok) return 2;
    return c.finish();
  }

  if (c.sources(1, {{"s1", "kit.source", "Source one", {}}}) != Result::ok) return c.finish();
  for (long long i = 1; i <= count; ++i) {
    if (i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    // The first publish that is not ok ends the loop, and finish() then decides the exit status.
    if (c.publish("e" + std::to_string(i), "kit.test", "s1", {{"n", i}}) != Result::ok) break;
  }
  return c.finish();
}
