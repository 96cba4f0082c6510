// @NAME@: a Vorhal connector in C++ on the connector kit (vorhal_connector.hpp beside this file).
//
// The kit speaks the protocol: the handshake, the lifecycle, pings, receipts and the stop. This
// file is yours: it reads the configuration, publishes the device as a source, then one reading
// after another until the kit says the host asked for the stop. Replace the readings with your
// device's; keep each event id stable (a replay and a restart must publish the same ids).
// @@network-begin
// The device is reached through the service at the configured serviceEndpoint: the host opens
// the connection for the connector (the grant in orvane.connector.json) and the kit finds its
// descriptor. When the service does not answer, the connector reports "degraded" and still
// publishes its readings, without the service's value.
// @@network-end
#include "vorhal_connector.hpp"
@@network-begin

#include <poll.h>
@@network-end

#include <optional>
#include <string>

using vorhal::kit::Result;
@@network-begin

// Asks the service for its value: GET /value over the brokered connection.
std::optional<double> fetch_value(int fd) {
  const std::string request = "GET /value HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (fd < 0 || ::write(fd, request.data(), request.size()) != ssize_t(request.size())) return {};
  std::string answer;
  char chunk[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 2000) <= 0 || answer.size() > 65536) return {};
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  const auto json = vorhal::kit::Json::parse(std::string_view(answer).substr(body + 4));
  const auto value = json ? (*json)["value"] : std::nullopt;
  return value ? value->number() : std::nullopt;
}
@@network-end

int main() {
  vorhal::kit::Connector c;
  if (!c.open()) return 1;
  const auto device = c.config_text("deviceName");
  if (!device) return c.fail("configuration_invalid");
@@network-begin
  const auto service_value = fetch_value(c.broker_fd_for("serviceEndpoint"));
@@network-end
  if (c.ready() != Result::ok) return 1;
@@network-begin
  if (!service_value && c.degraded("service_unavailable") != Result::ok) return c.finish();
@@network-end

  if (c.sources(1, {{*device, "@SOURCE_TYPE@", *device, {{"model", "example"}}}}) != Result::ok) {
    return c.finish();
  }
  for (long long n = 1;; ++n) {
    vorhal::kit::Object payload{{"reading", n},
                                {"temperatureCelsius", 20.0 + static_cast<double>(n % 5) / 2}};
@@network-begin
    if (service_value) payload.emplace_back("serviceValue", *service_value);
@@network-end
    if (c.publish(*device + ":reading:" + std::to_string(n), "@PROTOCOL@", *device, payload) !=
        Result::ok) {
      break;  // Result::stop: the host asked for the stop
    }
  }
  return c.finish();
}
