// weather-station-connector: an example Vorhal connector.
//
// It watches one (simulated) weather station and publishes its readings, plus an alert whenever a
// reading crosses the configured threshold. Everything goes over the line-framed JSON protocol on
// standard input and output: one JSON document per line, in both directions.
//
// The readings come from a fixed series so that a replay of a fixture publishes exactly the same
// evidence; only the time stamps change from run to run.
#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace json = boost::json;

namespace {

constexpr double kSeries[] = {31.5, 22.0, 23.5, 24.0, 19.5, 35.0, 21.0, 20.5};
// The station is sampled this often; between samples the connector listens to the host.
constexpr int kSampleIntervalMs = 50;

std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(millis));
  return buf;
}

void send(const json::object& message) {
  std::string line = json::serialize(message);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines from the host on standard input; the host closing it ends the connector.
class HostInput {
 public:
  // The next message, waiting at most timeout_ms (-1: no limit); nothing when the time is up.
  std::optional<json::object> receive(int timeout_ms = -1) {
    for (;;) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        json::object message =
            json::parse(std::string_view(buffer_).substr(0, newline)).as_object();
        buffer_.erase(0, newline + 1);
        return message;
      }
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&fd, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return std::nullopt;
      char chunk[8192];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::exit(1);
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
};

class Connector {
 public:
  Connector(HostInput& input, const json::object& initialize)
      : input_(input),
        session_(initialize.at("sessionId").as_string()),
        protocols_(initialize.at("observationProtocols").as_array()) {
    const auto& configuration = initialize.at("configuration").as_object();
    station_ = configuration.at("stationName").as_string().c_str();
    if (const auto* threshold = configuration.if_contains("alertThresholdCelsius")) {
      threshold_ = threshold->to_number<double>();
    }
    // A production connector compares this with its own build metadata; the example trusts the
    // host to have reviewed the exact bytes it runs.
    send({{"type", "connector.hello"},
          {"sessionId", session_},
          {"protocolVersion", 1},
          {"identity", initialize.at("expectedIdentity")}});
  }

  void run() {
    expect("host.start");
    status("starting");
    status("ready");
    send({{"type", "connector.sources"},
          {"sessionId", session_},
          {"revision", 1},
          {"observedAt", now_rfc3339()},
          {"sources", json::array{{{"sourceId", station_},
                                   {"sourceType", "acme.weather.station"},
                                   {"displayName", "Weather station " + station_},
                                   {"metadata", {{"model", "WS-100"}}}}}}});
    for (std::size_t i = 0; !stop_requested_; ++i) {
      const double temperature = kSeries[i % std::size(kSeries)];
      if (!observe("reading", "acme.weather.reading", i,
                   {{"temperatureCelsius", temperature},
                    {"humidityPercent", 40 + static_cast<double>(i % 5) * 2.5},
                    {"pressureHectopascal", 1013.25}})) {
        break;
      }
      if (threshold_ && temperature > *threshold_ &&
          !observe("alert", "acme.weather.alert", i,
                   {{"severity", temperature > *threshold_ + 5 ? "critical" : "warning"},
                    {"message", "Temperature above threshold"},
                    {"temperatureCelsius", temperature},
                    {"thresholdCelsius", *threshold_}})) {
        break;
      }
      wait_for_next_sample();
    }
    status("stopping");
    status("stopped");
  }

 private:
  // Publishes one observation; false once the host has asked us to stop.
  bool observe(const std::string& kind, const std::string& type, std::size_t index,
               json::object payload) {
    const json::value* protocol = nullptr;
    for (const auto& p : protocols_) {
      if (p.as_object().at("type").as_string() == type) protocol = &p;
    }
    if (protocol == nullptr) return true;  // not a protocol this host expects from us
    const std::string time = now_rfc3339();
    send({{"type", "connector.observation"},
          {"sessionId", session_},
          {"observation",
           {{"sourceEventId", station_ + ":" + kind + ":" + std::to_string(index + 1)},
            {"protocol", *protocol},
            {"sourceId", station_},
            {"occurredAt", time},
            {"observedAt", time},
            {"payload", std::move(payload)}}}});
    for (;;) {
      const json::object message = *input_.receive();
      if (message.at("type").as_string() == "host.observation.receipt") return true;
      if (!handle_control(message)) return false;
    }
  }

  // Listens to the host until the next sample is due (or the host asks us to stop).
  void wait_for_next_sample() {
    const auto due =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSampleIntervalMs);
    while (!stop_requested_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          due - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      const auto message = input_.receive(static_cast<int>(left.count()));
      if (!message) return;
      handle_control(*message);
    }
  }

  // Pings and stops may arrive at any time; false when the host asked us to stop.
  bool handle_control(const json::object& message) {
    const auto& type = message.at("type").as_string();
    if (type == "host.ping") {
      send({{"type", "connector.pong"},
            {"sessionId", session_},
            {"occurredAt", now_rfc3339()},
            {"nonce", message.at("nonce")}});
      return true;
    }
    if (type == "host.stop") {
      stop_requested_ = true;
      return false;
    }
    return true;
  }

  void expect(const char* type) {
    for (;;) {
      const json::object message = *input_.receive();
      if (message.at("type").as_string() == type) return;
      if (!handle_control(message)) std::exit(0);
    }
  }

  void status(const char* value) {
    send({{"type", "connector.status"},
          {"sessionId", session_},
          {"status", value},
          {"occurredAt", now_rfc3339()}});
  }

  HostInput& input_;
  json::string session_;
  json::array protocols_;
  std::string station_;
  std::optional<double> threshold_;
  bool stop_requested_ = false;
};

}  // namespace

int main() {
  HostInput input;
  const json::object initialize = *input.receive();
  if (initialize.at("type").as_string() != "host.initialize") return 1;
  Connector connector(input, initialize);
  connector.run();
  return 0;
}
