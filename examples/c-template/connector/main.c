/* greenhouse-connector: a Vorhal connector in plain C on the connector kit, meant to be copied.
 *
 * It watches a greenhouse gateway on the local network: the gateway answers GET /readings.json
 * with its own status and the latest reading of each bench sensor. The connector publishes the
 * sensors (and, when configured, the gateway) as sources, then one climate observation per
 * sensor (after the gateway's own status observation, when configured), and stops when the host
 * asks it to. The kit (vorhal_connector.h) speaks the protocol: this file is the greenhouse.
 *
 * The connector may not open network connections itself: the host connects to the gateway for it
 * and hands over the connection as an inherited descriptor, which the kit finds by the grant.
 * Everything published is derived from what the gateway answers, never from a clock or a
 * counter, so that a replay of a fixture publishes the same evidence.
 *
 * Build: cc -std=c99 -O2 -pthread -o greenhouse-connector connector/main.c (with the kit's
 * vorhal_connector.h beside this file, as in the installed template). */
#define _POSIX_C_SOURCE 200809L /* before any header: the kit needs POSIX threads and clocks */

#include <poll.h>

#include "vorhal_connector.h"

/* How long the gateway may take to answer, per read. */
#define GATEWAY_TIMEOUT_MS 2000

static vhc_connector c;
static char response[16384];

/* Sends one HTTP/1.0 request on the broker descriptor and reads the answer to its end (the
 * gateway closes the connection after answering, and so does the host's relay). Returns the
 * body as a JSON value, or NULL with a reason. */
static const char* fetch_readings(int fd, const char* endpoint, vhc_span* body) {
  const char* authority = strncmp(endpoint, "http://", 7) == 0 ? endpoint + 7 : endpoint;
  char request[512];
  size_t length = 0;
  const int n =
      snprintf(request, sizeof request, "GET /readings.json HTTP/1.0\r\nHost: %.*s\r\n\r\n",
               (int)strcspn(authority, "/"), authority);
  if (n < 0 || (size_t)n >= sizeof request) return "the gateway endpoint is too long";
  if (write(fd, request, (size_t)n) != n) return "writing to the gateway failed";
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    ssize_t got;
    if (poll(&ready, 1, GATEWAY_TIMEOUT_MS) == 0) return "the gateway did not answer in time";
    if (length == sizeof response - 1) return "the gateway's answer is too large";
    got = read(fd, response + length, sizeof response - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "reading from the gateway failed";
    if (got == 0) break;
    length += (size_t)got;
  }
  response[length] = '\0';
  if (strncmp(response, "HTTP/1.", 7) != 0 || strncmp(response + 8, " 200", 4) != 0) {
    return "the gateway did not answer 200 OK";
  }
  {
    const char* start = strstr(response, "\r\n\r\n");
    if (!start || !vhc_json_parse(start + 4, length - (size_t)(start + 4 - response), body)) {
      return "the gateway's answer is not JSON";
    }
  }
  return NULL;
}

/* A text member of the gateway's answer; an empty text when it is missing. */
static const char* text_of(vhc_span object, const char* name, char* out, size_t size) {
  vhc_span value;
  if (!vhc_json_member(object, name, &value) || !vhc_json_string(value, out, size)) out[0] = '\0';
  return out;
}

/* A member of the gateway's answer copied into the payload as it is, when it is a number. */
static int put_reading(vhc_span sensor, const char* name) {
  vhc_span value;
  double number;
  if (!vhc_json_member(sensor, name, &value) || !vhc_json_number(value, &number)) return 0;
  vhc_put_number(&c, name, number);
  return 1;
}

int main(void) {
  char greenhouse[128], endpoint[256], gateway_id[128], firmware[64], id[128], name[160];
  char event_id[160];
  int report_gateway = 0, sensor_count = 0;
  size_t cursor = 0;
  vhc_span readings, gateway, sensors, sensor, online;
  const char* why;

  if (vhc_open(&c) != VHC_OK) return 1;
  if (!vhc_config_text(&c, "greenhouseName", greenhouse, sizeof greenhouse) ||
      !vhc_config_text(&c, "gatewayEndpoint", endpoint, sizeof endpoint)) {
    return vhc_fail(&c, "configuration_invalid");
  }
  vhc_config_bool(&c, "reportGateway", &report_gateway);

  /* The grant names the endpoint through configuration:gatewayEndpoint. */
  {
    const int fd = vhc_broker_fd_for(&c, "gatewayEndpoint");
    if (fd < 0) return vhc_fail(&c, "network_broker_unavailable");
    why = fetch_readings(fd, endpoint, &readings);
    close(fd);
  }
  if (why || !vhc_json_member(readings, "gateway", &gateway) ||
      !vhc_json_member(readings, "sensors", &sensors) ||
      !vhc_json_member(gateway, "online", &online) ||
      !*text_of(gateway, "id", gateway_id, sizeof gateway_id) ||
      !*text_of(gateway, "firmware", firmware, sizeof firmware)) {
    fprintf(stderr, "greenhouse-connector: %s\n", why ? why : "unexpected gateway answer");
    return vhc_fail(&c, "source_unavailable");
  }
  if (vhc_ready(&c) != VHC_OK) return 1;

  /* The sources: the gateway (when configured) and every sensor. */
  vhc_sources_begin(&c, 1);
  if (report_gateway) {
    snprintf(name, sizeof name, "%s gateway", greenhouse);
    vhc_source_begin(&c, gateway_id, "acme.greenhouse.gateway", name);
    vhc_put_text(&c, "firmware", firmware);
    vhc_source_end(&c);
  }
  while (vhc_json_next(sensors, &cursor, &sensor)) {
    vhc_source_begin(&c, text_of(sensor, "id", id, sizeof id), "acme.greenhouse.sensor",
                     text_of(sensor, "name", name, sizeof name));
    vhc_put_text(&c, "greenhouse", greenhouse);
    vhc_source_end(&c);
    sensor_count++;
  }
  if (vhc_sources_send(&c) != VHC_OK) return vhc_finish(&c);

  /* The observations; the kit returns VHC_STOP once the host has asked for the stop. */
  if (report_gateway) {
    snprintf(event_id, sizeof event_id, "%s:status:1", gateway_id);
    vhc_observation_begin(&c, event_id, "acme.greenhouse.gateway-status", gateway_id);
    vhc_put_bool(&c, "online", online.length == 4 && memcmp(online.start, "true", 4) == 0);
    vhc_put_text(&c, "firmware", firmware);
    vhc_put_integer(&c, "sensorCount", sensor_count);
    if (vhc_publish(&c) != VHC_OK) return vhc_finish(&c);
  }
  cursor = 0;
  while (vhc_json_next(sensors, &cursor, &sensor)) {
    snprintf(event_id, sizeof event_id, "%s:climate:1", text_of(sensor, "id", id, sizeof id));
    vhc_observation_begin(&c, event_id, "acme.greenhouse.climate", id);
    if (!put_reading(sensor, "temperatureCelsius") || !put_reading(sensor, "humidityPercent")) {
      return vhc_fail(&c, "source_unavailable");
    }
    if (vhc_publish(&c) != VHC_OK) break;
  }
  return vhc_finish(&c);
}
