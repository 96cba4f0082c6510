/* The C connector kit's frame reader and JSON reader (kits/c/vorhal_connector.h) on arbitrary
 * host bytes: the input is fed in chunks whose sizes come from its first byte, every frame found
 * is parsed, and the members a connector reads from host messages are looked up and decoded. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>

#include "../kits/c/vorhal_connector.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static vhc_frame_reader reader;

static void read_message(const char* frame, size_t length) {
  static const char* const members[] = {
      "type",   "sessionId",     "nonce",          "disposition",
      "detail", "configuration", "networkBrokers", "observationProtocols"};
  vhc_span message, value, element, inner;
  char text[256];
  long long number;
  double real;
  if (!vhc_json_parse(frame, length, &message)) return;
  for (size_t i = 0; i < sizeof members / sizeof *members; i++) {
    size_t cursor = 0;
    if (!vhc_json_member(message, members[i], &value)) continue;
    vhc_json_string(value, text, sizeof text);
    vhc_json_integer(value, &number);
    vhc_json_number(value, &real);
    /* Lists the kit walks: brokers by resource and descriptor, protocols by type. */
    while (vhc_json_next(value, &cursor, &element)) {
      if (vhc_json_member(element, "resource", &inner)) vhc_json_string_equals(inner, "x");
      if (vhc_json_member(element, "fileDescriptor", &inner)) vhc_json_integer(inner, &number);
      if (vhc_json_member(element, "type", &inner)) vhc_json_string(inner, text, sizeof text);
    }
  }
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t chunk = size > 0 ? (size_t)data[0] % 64 + 1 : 1;
  const char* frame;
  size_t length;
  memset(&reader, 0, sizeof reader);
  if (size > 0) data++, size--;
  while (size > 0) {
    size_t room;
    char* space = vhc_frame_space(&reader, &room);
    const size_t n = size < chunk ? size : (chunk < room ? chunk : room);
    memcpy(space, data, n);
    reader.length += n;
    data += n;
    size -= n;
    for (;;) {
      const int got = vhc_frame_next(&reader, &frame, &length);
      if (got < 0) return 0; /* the kit ends the session on an oversized frame */
      if (got == 0) break;
      read_message(frame, length);
    }
  }
  return 0;
}
