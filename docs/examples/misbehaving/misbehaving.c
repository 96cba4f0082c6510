/* A connector that goes wrong on purpose, one way per build, to show the failure codes.
 *
 *   cc -static -DMISTAKE=GARBAGE -o garbage misbehaving.c
 *
 * GARBAGE   answers "host.initialize" with a line that is not JSON   -> protocol_failed
 * SILENT    never says hello                                          -> timeout
 * STRANGER  says hello, then publishes a source the fixture lacks    -> observation_rejected
 * FAILED    says hello, then reports the status "failed"             -> process_failed
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define GARBAGE 1
#define SILENT 2
#define STRANGER 3
#define FAILED 4

static char line[65537];

/* Copies the JSON object that follows "name": in the host's line (the objects used here hold no
   nested object). */
static void member(const char *name, char *out, size_t size) {
  const char *start = strstr(line, name);
  start = start ? strchr(start, '{') : NULL;
  const char *end = start ? strchr(start, '}') : NULL;
  size_t n = end ? (size_t)(end - start + 1) : 0;
  if (n >= size) n = 0;
  memcpy(out, start ? start : "", n);
  out[n] = '\0';
}

static void text(const char *name, char *out, size_t size) {
  const char *start = strstr(line, name);
  out[0] = '\0';
  if (!start) return;
  start += strlen(name);
  const char *end = strchr(start, '"');
  size_t n = end ? (size_t)(end - start) : 0;
  if (n >= size) n = 0;
  memcpy(out, start, n);
  out[n] = '\0';
}

int main(void) {
  char session[128], identity[1024];
  if (!fgets(line, sizeof line, stdin)) return 1;
  text("\"sessionId\":\"", session, sizeof session);
  member("\"expectedIdentity\":", identity, sizeof identity);
#if MISTAKE == GARBAGE
  printf("hello, host\n");
#elif MISTAKE == SILENT
  sleep(10);
#else
  printf("{\"type\":\"connector.hello\",\"sessionId\":\"%s\",\"protocolVersion\":1,\"identity\":%s}\n",
         session, identity);
  fflush(stdout);
  if (!fgets(line, sizeof line, stdin)) return 1; /* host.start */
#if MISTAKE == STRANGER
  printf("{\"type\":\"connector.status\",\"sessionId\":\"%s\",\"status\":\"ready\","
         "\"occurredAt\":\"2026-01-01T00:00:00Z\"}\n", session);
  printf("{\"type\":\"connector.sources\",\"sessionId\":\"%s\",\"revision\":1,"
         "\"observedAt\":\"2026-01-01T00:00:00Z\",\"sources\":[{\"sourceId\":\"station-9\","
         "\"sourceType\":\"acme.weather.station\",\"displayName\":\"Station 9\"}]}\n", session);
#else
  printf("{\"type\":\"connector.status\",\"sessionId\":\"%s\",\"status\":\"failed\","
         "\"detail\":\"source_unavailable\",\"occurredAt\":\"2026-01-01T00:00:00Z\"}\n", session);
#endif
#endif
  fflush(stdout);
  while (fgets(line, sizeof line, stdin)) {
  }
  return 0;
}
