/* greenhouse-connector: a Vorhal connector in plain C with no dependencies, meant to be copied.
 *
 * It watches a greenhouse gateway on the local network: the gateway answers GET /readings.json
 * with its own status and the latest reading of each bench sensor. The connector publishes the
 * sensors (and, when configured, the gateway) as sources, then one climate observation per
 * sensor (after the gateway's own status observation, when configured), each awaiting its
 * receipt, and stops when the host asks it to.
 *
 * The host talks to the connector over standard input and output, one JSON document per line in
 * each direction. The connector may not open network connections itself: the host connects to
 * the gateway for it and hands over the connection as an inherited descriptor (64 and up),
 * announced in "host.initialize" under networkBrokers with the granted resource text.
 *
 * Everything published is derived from what the gateway answers, never from a clock or a
 * counter, so that a replay of a fixture publishes the same evidence; only the occurredAt and
 * observedAt time stamps change from run to run.
 *
 * Build: cc -std=c11 -O2 -Wall -Wextra -o greenhouse-connector connector/main.c connector/json_scan.c
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "json_scan.h"

/* The host's frame limit (limits.maximumMessageBytes of "host.initialize" is 65536 in every
 * run); the connector's own frames stay far below it. */
#define MAX_FRAME 65536
/* How long the gateway may take to answer, per read. The host pings after 3 s of silence and
 * this connector does not read its standard input while it waits for the gateway. */
#define GATEWAY_TIMEOUT_MS 2000
#define MAX_GATEWAY_RESPONSE 16384

/* Failure codes the host keeps as they are when a connector reports "failed"; any other code is
 * recorded as connector_failed. */
#define FAILED_CONFIGURATION "configuration_invalid"
#define FAILED_NO_BROKER "network_broker_unavailable"
#define FAILED_SOURCE "source_unavailable"

/* ---- Frames from the host ---------------------------------------------------------------- */

static char input[MAX_FRAME + 1];
static size_t input_length;

/* Reads the next line from the host into `frame` (NUL-terminated, line feed dropped) and parses
 * it. The host closing standard input ends the connector. */
static json_span read_frame(char *frame) {
  for (;;) {
    char *newline = memchr(input, '\n', input_length);
    if (newline != NULL) {
      const size_t length = (size_t)(newline - input);
      memcpy(frame, input, length);
      frame[length] = '\0';
      input_length -= length + 1;
      memmove(input, newline + 1, input_length);
      json_span message;
      if (!json_parse(frame, length, &message) || json_kind_of(message) != JSON_OBJECT) {
        fprintf(stderr, "greenhouse-connector: the host sent a malformed frame\n");
        exit(1);
      }
      return message;
    }
    if (input_length == sizeof input) {
      fprintf(stderr, "greenhouse-connector: a host frame exceeds %d bytes\n", MAX_FRAME);
      exit(1);
    }
    const ssize_t n = read(STDIN_FILENO, input + input_length, sizeof input - input_length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exit(0);
    input_length += (size_t)n;
  }
}

static int is_type(json_span message, const char *type) {
  json_span value;
  return json_member(message, "type", &value) && json_string_equals(value, type);
}

/* ---- Frames to the host ------------------------------------------------------------------ */

static char output[MAX_FRAME + 1];
static size_t output_length;

static void put(const char *text, size_t length) {
  if (output_length + length > MAX_FRAME) {
    fprintf(stderr, "greenhouse-connector: a frame would exceed %d bytes\n", MAX_FRAME);
    exit(1);
  }
  memcpy(output + output_length, text, length);
  output_length += length;
}

static void put_raw(const char *text) { put(text, strlen(text)); }

static void put_span(json_span value) { put(value.start, value.length); }

/* A JSON string: quotes, and escapes for the quote, the backslash and control characters. */
static void put_text(const char *text) {
  put("\"", 1);
  for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
    if (*p == '"' || *p == '\\') {
      const char escaped[2] = {'\\', (char)*p};
      put(escaped, 2);
    } else if (*p < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", *p);
      put(escaped, 6);
    } else {
      put((const char *)p, 1);
    }
  }
  put("\"", 1);
}

static void put_format(const char *format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0 || (size_t)n >= sizeof buffer) exit(1);
  put(buffer, (size_t)n);
}

static void write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exit(1);
    data += n;
    length -= (size_t)n;
  }
}

/* Sends the frame built since the last send, with its line feed. */
static void send_frame(void) {
  output[output_length++] = '\n';
  write_all(STDOUT_FILENO, output, output_length);
  output_length = 0;
}

/* The current time in RFC 3339 form, UTC, with milliseconds. */
static const char *now(void) {
  static char text[96];
  struct timespec ts;
  struct tm utc;
  clock_gettime(CLOCK_REALTIME, &ts);
  gmtime_r(&ts.tv_sec, &utc);
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           ts.tv_nsec / 1000000);
  return text;
}

/* ---- The session --------------------------------------------------------------------------- */

static char session_id[128];
static int stop_requested;

/* Opens a connector message: {"type":"...","sessionId":"..." and the members that follow. */
static void begin_message(const char *type) {
  put_raw("{\"type\":");
  put_text(type);
  put_raw(",\"sessionId\":");
  put_text(session_id);
}

static void send_status(const char *status, const char *detail) {
  begin_message("connector.status");
  put_raw(",\"status\":");
  put_text(status);
  if (detail != NULL) {
    put_raw(",\"detail\":");
    put_text(detail);
  }
  put_raw(",\"occurredAt\":");
  put_text(now());
  put_raw("}");
  send_frame();
}

/* Reports a failure the host records with its code, and ends the connector. */
static _Noreturn void fail(const char *code, const char *why) {
  fprintf(stderr, "greenhouse-connector: %s\n", why);
  send_status("failed", code);
  exit(1);
}

/* Messages the host may send at any time: a ping wants its nonce back at once; a stop asks the
 * connector to finish. Returns 1 when the message was one of them. */
static int handle_control(json_span message) {
  if (is_type(message, "host.ping")) {
    json_span nonce;
    if (!json_member(message, "nonce", &nonce) || json_kind_of(nonce) != JSON_STRING) exit(1);
    begin_message("connector.pong");
    put_raw(",\"occurredAt\":");
    put_text(now());
    put_raw(",\"nonce\":");
    put_span(nonce);
    put_raw("}");
    send_frame();
    return 1;
  }
  if (is_type(message, "host.stop")) {
    stop_requested = 1;
    return 1;
  }
  return 0;
}

static char frame[MAX_FRAME + 1];

/* Waits for a message of the given type, answering pings on the way. Returns 0 when the host
 * asked the connector to stop first. */
static int wait_for(const char *type) {
  for (;;) {
    const json_span message = read_frame(frame);
    if (is_type(message, type)) return 1;
    if (!handle_control(message)) {
      fprintf(stderr, "greenhouse-connector: unexpected host message\n");
      exit(1);
    }
    if (stop_requested) return 0;
  }
}

/* ---- The gateway, through the host's network broker ---------------------------------------- */

static char gateway_response[MAX_GATEWAY_RESPONSE + 1];

/* Sends one HTTP/1.0 request on the broker descriptor and reads the answer to its end (the
 * gateway closes the connection after answering an HTTP/1.0 request, and so does the host's
 * relay). Returns the body, or NULL with *why set. */
static const char *fetch_readings(int fd, const char *endpoint, size_t *body_length,
                                  const char **why) {
  /* The endpoint is an origin such as http://127.0.0.1:8765 (a trailing slash allowed); the
   * Host header takes its authority. */
  const char *authority = strncmp(endpoint, "http://", 7) == 0 ? endpoint + 7 : endpoint;
  char request[512];
  const int n = snprintf(request, sizeof request,
                         "GET /readings.json HTTP/1.0\r\nHost: %.*s\r\n"
                         "Accept: application/json\r\n\r\n",
                         (int)strcspn(authority, "/"), authority);
  if (n < 0 || (size_t)n >= sizeof request) {
    *why = "the gateway endpoint is too long";
    return NULL;
  }
  write_all(fd, request, (size_t)n);

  size_t length = 0;
  for (;;) {
    struct pollfd ready = {.fd = fd, .events = POLLIN};
    const int polled = poll(&ready, 1, GATEWAY_TIMEOUT_MS);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      *why = "the gateway did not answer in time";
      return NULL;
    }
    if (length == MAX_GATEWAY_RESPONSE) {
      *why = "the gateway's answer is too large";
      return NULL;
    }
    const ssize_t got = read(fd, gateway_response + length, MAX_GATEWAY_RESPONSE - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = "reading from the gateway failed";
      return NULL;
    }
    if (got == 0) break;
    length += (size_t)got;
  }
  gateway_response[length] = '\0';

  /* A status line "HTTP/1.x 200 ...", headers, an empty line, the body. */
  if (length < 12 || strncmp(gateway_response, "HTTP/1.", 7) != 0 ||
      strncmp(gateway_response + 8, " 200", 4) != 0) {
    *why = "the gateway did not answer 200 OK";
    return NULL;
  }
  const char *body = strstr(gateway_response, "\r\n\r\n");
  if (body == NULL) {
    *why = "the gateway's answer has no body";
    return NULL;
  }
  body += 4;
  *body_length = length - (size_t)(body - gateway_response);
  return body;
}

/* ---- Publishing ------------------------------------------------------------------------------ */

static json_span protocols; /* observationProtocols of "host.initialize" */

/* The exact protocol identity the host announced for a type; observations echo it. */
static json_span protocol_identity(const char *type) {
  size_t cursor = 0;
  json_span entry, entry_type;
  while (json_next_element(protocols, &cursor, &entry)) {
    if (json_member(entry, "type", &entry_type) && json_string_equals(entry_type, type)) {
      return entry;
    }
  }
  fail(FAILED_CONFIGURATION, "the host did not announce a protocol this connector publishes");
  return entry; /* not reached */
}

/* Finishes an observation whose payload has just been written, sends it and waits for its
 * receipt. Returns 0 when the host asked the connector to stop instead. */
static int finish_observation(void) {
  put_raw("}}}");
  send_frame();
  return wait_for("host.observation.receipt");
}

/* Opens an observation up to the start of its payload object's members. */
static void begin_observation(const char *event_id, const char *type, const char *source_id) {
  const char *time = now();
  begin_message("connector.observation");
  put_raw(",\"observation\":{\"sourceEventId\":");
  put_text(event_id);
  put_raw(",\"protocol\":");
  put_span(protocol_identity(type));
  put_raw(",\"sourceId\":");
  put_text(source_id);
  put_raw(",\"occurredAt\":");
  put_text(time);
  put_raw(",\"observedAt\":");
  put_text(time);
  put_raw(",\"payload\":{");
}

/* A member of the gateway's answer that must be a string. */
static void gateway_text(json_span object, const char *name, char *out, size_t size) {
  json_span value;
  if (!json_member(object, name, &value) || !json_string(value, out, size) || out[0] == '\0') {
    fail(FAILED_SOURCE, "the gateway's answer lacks a text it needs");
  }
}

/* A member of the gateway's answer that must be a number; it is passed on as written. */
static json_span gateway_number(json_span object, const char *name) {
  json_span value;
  if (!json_member(object, name, &value) || json_kind_of(value) != JSON_NUMBER) {
    fail(FAILED_SOURCE, "the gateway's answer lacks a number it needs");
  }
  return value;
}

int main(void) {
  static char initialize_frame[MAX_FRAME + 1];
  const json_span initialize = read_frame(initialize_frame);
  json_span value, identity, configuration, brokers;
  if (!is_type(initialize, "host.initialize") ||
      !json_member(initialize, "sessionId", &value) ||
      !json_string(value, session_id, sizeof session_id) ||
      !json_member(initialize, "expectedIdentity", &identity) ||
      !json_member(initialize, "observationProtocols", &protocols) ||
      !json_member(initialize, "configuration", &configuration) ||
      !json_member(initialize, "networkBrokers", &brokers)) {
    fprintf(stderr, "greenhouse-connector: the first host message is not a usable initialize\n");
    return 1;
  }

  /* The handshake: echo the identity the host expects. A production connector would compare it
   * with its own build first; this one trusts the host to have reviewed the bytes it runs. */
  begin_message("connector.hello");
  put_raw(",\"protocolVersion\":1,\"identity\":");
  put_span(identity);
  put_raw("}");
  send_frame();
  if (!wait_for("host.start")) return 0;
  send_status("starting", NULL);

  /* The configuration the fixture (or, in production, the user's form) supplies. */
  char greenhouse[128], endpoint[256];
  if (!json_member(configuration, "greenhouseName", &value) ||
      !json_string(value, greenhouse, sizeof greenhouse) ||
      !json_member(configuration, "gatewayEndpoint", &value) ||
      !json_string(value, endpoint, sizeof endpoint)) {
    fail(FAILED_CONFIGURATION, "greenhouseName and gatewayEndpoint must be texts");
  }
  const int report_gateway =
      json_member(configuration, "reportGateway", &value) && json_kind_of(value) == JSON_TRUE;

  /* The broker whose resource is the configured endpoint: the grant names the endpoint through
   * configuration:gatewayEndpoint, so the host announces it under exactly that text. */
  long long broker_fd = -1;
  size_t cursor = 0;
  json_span broker;
  while (json_next_element(brokers, &cursor, &broker)) {
    if (json_member(broker, "resource", &value) && json_string_equals(value, endpoint) &&
        json_member(broker, "fileDescriptor", &value) && json_integer(value, &broker_fd)) {
      break;
    }
    broker_fd = -1;
  }
  if (broker_fd < 3 || broker_fd > INT_MAX) {
    fail(FAILED_NO_BROKER, "no network broker was granted for the gateway endpoint");
  }

  const char *why = NULL;
  size_t body_length = 0;
  const char *body = fetch_readings((int)broker_fd, endpoint, &body_length, &why);
  close((int)broker_fd);
  json_span readings, gateway, sensors, sensor;
  if (body == NULL) fail(FAILED_SOURCE, why);
  if (!json_parse(body, body_length, &readings) ||
      !json_member(readings, "gateway", &gateway) ||
      !json_member(readings, "sensors", &sensors) || json_kind_of(sensors) != JSON_ARRAY) {
    fail(FAILED_SOURCE, "the gateway's answer is not the expected JSON");
  }
  char gateway_id[128], firmware[64], id[128], name[128];
  gateway_text(gateway, "id", gateway_id, sizeof gateway_id);
  gateway_text(gateway, "firmware", firmware, sizeof firmware);
  send_status("ready", NULL);

  /* The sources: the gateway (when configured) and every sensor. */
  begin_message("connector.sources");
  put_raw(",\"revision\":1,\"observedAt\":");
  put_text(now());
  put_raw(",\"sources\":[");
  const char *separator = "";
  if (report_gateway) {
    put_raw("{\"sourceId\":");
    put_text(gateway_id);
    put_raw(",\"sourceType\":\"acme.greenhouse.gateway\",\"displayName\":");
    char display_name[160];
    snprintf(display_name, sizeof display_name, "%s gateway", greenhouse);
    put_text(display_name);
    put_raw(",\"metadata\":{\"firmware\":");
    put_text(firmware);
    put_raw("}}");
    separator = ",";
  }
  int sensor_count = 0;
  cursor = 0;
  while (json_next_element(sensors, &cursor, &sensor)) {
    gateway_text(sensor, "id", id, sizeof id);
    gateway_text(sensor, "name", name, sizeof name);
    put_raw(separator);
    put_raw("{\"sourceId\":");
    put_text(id);
    put_raw(",\"sourceType\":\"acme.greenhouse.sensor\",\"displayName\":");
    put_text(name);
    put_raw(",\"metadata\":{\"greenhouse\":");
    put_text(greenhouse);
    put_raw("}}");
    separator = ",";
    sensor_count++;
  }
  put_raw("]}");
  send_frame();

  /* The observations, each answered by a receipt. The host asks the connector to stop once the
   * fixture's count is reached, possibly right after a receipt. */
  int publishing = 1;
  if (report_gateway) {
    char event_id[160];
    json_span online;
    if (!json_member(gateway, "online", &online) ||
        (json_kind_of(online) != JSON_TRUE && json_kind_of(online) != JSON_FALSE)) {
      fail(FAILED_SOURCE, "the gateway's answer lacks its online state");
    }
    snprintf(event_id, sizeof event_id, "%s:status:1", gateway_id);
    begin_observation(event_id, "acme.greenhouse.gateway-status", gateway_id);
    put_raw("\"online\":");
    put_span(online);
    put_raw(",\"firmware\":");
    put_text(firmware);
    put_format(",\"sensorCount\":%d", sensor_count);
    publishing = finish_observation();
  }
  cursor = 0;
  while (publishing && json_next_element(sensors, &cursor, &sensor)) {
    char event_id[160];
    gateway_text(sensor, "id", id, sizeof id);
    const json_span temperature = gateway_number(sensor, "temperatureCelsius");
    const json_span humidity = gateway_number(sensor, "humidityPercent");
    snprintf(event_id, sizeof event_id, "%s:climate:1", id);
    begin_observation(event_id, "acme.greenhouse.climate", id);
    put_raw("\"temperatureCelsius\":");
    put_span(temperature);
    put_raw(",\"humidityPercent\":");
    put_span(humidity);
    publishing = finish_observation();
  }

  /* Everything is published: answer pings until the host asks for the stop. */
  while (!stop_requested) {
    if (!handle_control(read_frame(frame))) {
      fprintf(stderr, "greenhouse-connector: unexpected host message\n");
      return 1;
    }
  }
  send_status("stopping", NULL);
  send_status("stopped", NULL);
  return 0;
}
