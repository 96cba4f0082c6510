/* @NAME@: a Vorhal connector in C on the connector kit (vorhal_connector.h beside this file).
 *
 * The kit speaks the protocol: the handshake, the lifecycle, pings, receipts and the stop. This
 * file is yours: it reads the configuration, publishes the device as a source, then one reading
 * after another until the kit says the host asked for the stop. Replace the readings with your
 * device's; keep each event id stable (a replay and a restart must publish the same ids).
 * @@network-begin
 * The device is reached through the service at the configured serviceEndpoint: the host opens
 * the connection for the connector (the grant in orvane.connector.json) and the kit finds its
 * descriptor. When the service does not answer, the connector reports "degraded" and still
 * publishes its readings, without the service's value.
 * @@network-end
 */
#define _POSIX_C_SOURCE 200809L /* before any header: the kit needs POSIX threads and clocks */

#include "vorhal_connector.h"
@@network-begin

#include <poll.h>
@@network-end

static vhc_connector c;
@@network-begin

/* Asks the service for its value: GET /value over the brokered connection. 1 when it answered. */
static int fetch_value(int fd, double *value) {
  static const char request[] = "GET /value HTTP/1.0\r\nHost: localhost\r\n\r\n";
  static char answer[4096];
  size_t length = 0;
  const char *body;
  vhc_span json, member;
  if (fd < 0 || write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 0;
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    ssize_t got;
    if (poll(&ready, 1, 2000) <= 0 || length == sizeof answer - 1) return 0;
    got = read(fd, answer + length, sizeof answer - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 0;
    if (got == 0) break;
    length += (size_t)got;
  }
  answer[length] = '\0';
  body = strstr(answer, "\r\n\r\n");
  return body && vhc_json_parse(body + 4, strlen(body + 4), &json) &&
         vhc_json_member(json, "value", &member) && vhc_json_number(member, value);
}
@@network-end

int main(void) {
  char device[128];
@@network-begin
  double service_value = 0;
  int service_answered;
@@network-end

  if (vhc_open(&c) != VHC_OK) return 1;
  if (!vhc_config_text(&c, "deviceName", device, sizeof device)) {
    return vhc_fail(&c, "configuration_invalid");
  }
@@network-begin
  service_answered = fetch_value(vhc_broker_fd_for(&c, "serviceEndpoint"), &service_value);
@@network-end
  if (vhc_ready(&c) != VHC_OK) return 1;
@@network-begin
  if (!service_answered && vhc_degraded(&c, "service_unavailable") != VHC_OK) return vhc_finish(&c);
@@network-end

  vhc_sources_begin(&c, 1);
  vhc_source_begin(&c, device, "@SOURCE_TYPE@", device);
  vhc_put_text(&c, "model", "example");
  vhc_source_end(&c);
  if (vhc_sources_send(&c) != VHC_OK) return vhc_finish(&c);

  for (long long n = 1;; n++) {
    char event_id[192];
    snprintf(event_id, sizeof event_id, "%s:reading:%lld", device, n);
    vhc_observation_begin(&c, event_id, "@PROTOCOL@", device);
    vhc_put_integer(&c, "reading", n);
    vhc_put_number(&c, "temperatureCelsius", 20.0 + (double)(n % 5) / 2);
@@network-begin
    if (service_answered) vhc_put_number(&c, "serviceValue", service_value);
@@network-end
    if (vhc_publish(&c) != VHC_OK) break; /* VHC_STOP: the host asked for the stop */
  }
  return vhc_finish(&c);
}
