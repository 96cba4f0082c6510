/* A connector that never becomes ready: it says hello, reports "starting" twice, then only
 * answers pings, and exits when its standard input closes.
 *
 *   cc -static -o patient patient.c
 */
#include <stdio.h>
#include <string.h>

static char line[65537];

/* Copies the text of the string member "name" of the host's line (these strings hold no
   escapes). */
static void text(const char *name, char *out, size_t size) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\":\"", name);
  const char *start = strstr(line, key);
  out[0] = '\0';
  if (!start) return;
  start += strlen(key);
  const char *end = strchr(start, '"');
  size_t n = end ? (size_t)(end - start) : 0;
  if (n >= size) n = 0;
  memcpy(out, start, n);
  out[n] = '\0';
}

/* Copies the object member "name" of the host's line (it holds no nested object). */
static void object(const char *name, char *out, size_t size) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\":{", name);
  const char *start = strstr(line, key);
  start = start ? strchr(start, '{') : NULL;
  const char *end = start ? strchr(start, '}') : NULL;
  size_t n = end ? (size_t)(end - start + 1) : 0;
  if (n >= size) n = 0;
  memcpy(out, start ? start : "", n);
  out[n] = '\0';
}

int main(void) {
  char session[128], identity[1024], nonce[128];
  if (!fgets(line, sizeof line, stdin)) return 0; /* host.initialize */
  text("sessionId", session, sizeof session);
  object("expectedIdentity", identity, sizeof identity);
  printf("{\"type\":\"connector.hello\",\"sessionId\":\"%s\",\"protocolVersion\":1,"
         "\"identity\":%s}\n", session, identity);
  fflush(stdout);
  if (!fgets(line, sizeof line, stdin)) return 0; /* host.start */
  for (int i = 0; i < 2; i++) {
    printf("{\"type\":\"connector.status\",\"sessionId\":\"%s\",\"status\":\"starting\","
           "\"occurredAt\":\"2024-05-01T12:00:00Z\"}\n", session);
  }
  fflush(stdout);
  /* The end of standard input means the host is gone: stop at once, write nothing more. */
  while (fgets(line, sizeof line, stdin)) {
    if (!strstr(line, "\"type\":\"host.ping\"")) continue;
    text("nonce", nonce, sizeof nonce); /* a JSON string, echoed as one */
    printf("{\"type\":\"connector.pong\",\"sessionId\":\"%s\",\"occurredAt\":"
           "\"2024-05-01T12:00:03Z\",\"nonce\":\"%s\"}\n", session, nonce);
    fflush(stdout);
  }
  return 0;
}
