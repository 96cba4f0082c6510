/* vorhal_connector.h: the Vorhal connector kit for C. One header, C99 with POSIX threads; copy it
 * next to your connector and include it. Nothing is allocated: all state lives in one
 * `vhc_connector` that you declare (static, it is about 200 KiB).
 *
 *   static vhc_connector c;
 *   if (vhc_open(&c) != VHC_OK) return 1;        initialize, hello (identity echoed), start,
 *                                                "starting"; host pings are answered from now on
 *   vhc_config_text(&c, "key", buf, sizeof buf)  configuration value by key (also _number,
 *   vhc_config_bool, vhc_config_json             _integer, _bool and the raw JSON text)
 *   vhc_broker_fd(&c, "http://127.0.0.1:8765")   brokered network descriptor of a network grant
 *   vhc_broker_fd_for(&c, "endpointKey")         ... whose resource is a configuration value
 *   vhc_ready(&c);  vhc_degraded(&c, detail);    lifecycle statuses, in the allowed order only
 *   vhc_sources_begin(&c, revision);             sources: begin, then for each source
 *     vhc_source_begin(&c, id, type, name);        its metadata members (vhc_put_*), then
 *     vhc_source_end(&c);
 *   vhc_sources_send(&c);
 *   vhc_health(&c, status, summary_or_NULL);
 *   vhc_observation_begin(&c, event_id, protocol_type, source_id);
 *     vhc_put_text(&c, "key", "value");          payload members: _text, _number, _integer,
 *     vhc_begin_object(&c, "key") ... vhc_end(&c)  _bool, _null, _json; nested objects/arrays
 *   if (vhc_publish(&c) != VHC_OK) break;        waits for the receipt; VHC_STOP: the host asked
 *                                                to stop, publish nothing more
 *   vhc_publish_json(&c, id, type, source, "{...}")  the same with the payload as JSON text
 *   return vhc_finish(&c);                       waits for host.stop, "stopping", "stopped"; 0
 *   return vhc_fail(&c, "source_unavailable");   status "failed" with that code; returns 1
 *
 * Every call that writes returns VHC_OK, VHC_STOP (the host asked to stop: do not publish
 * anything more, go to vhc_finish) or VHC_ERROR (the host went away, a frame would pass the
 * 64 KiB limit, or a call came out of order; the reason is in c.error).
 *
 * Why publishing waits for its receipt: after a restart the host counts the receipts of earlier
 * attempts, so "host.stop" may follow any receipt, and an observation written after it fails the
 * run as late. The host writes the receipt that reaches its boundary and "host.stop" in one
 * write, so once a receipt is read the kit reads whatever else is already there, without
 * waiting: a stop among it makes vhc_publish return VHC_STOP. Nothing in the kit sleeps.
 *
 * Build: cc -std=c99 -O2 -pthread connector.c. Include the kit before any system header (it
 * asks for POSIX with _POSIX_C_SOURCE), or define _POSIX_C_SOURCE 200809L yourself. */
#ifndef VORHAL_CONNECTOR_H
#define VORHAL_CONNECTOR_H

#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L
#endif

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define VHC_MAX_FRAME 65536
#define VHC_MAX_DEPTH 128
#define VHC_OK 0
#define VHC_STOP 1
#define VHC_ERROR (-1)

#if defined(__GNUC__)
#define VHC_API static __attribute__((unused))
#else
#define VHC_API static
#endif

/* A piece of JSON text inside one of the kit's buffers. */
typedef struct {
  const char* start;
  size_t length;
} vhc_span;

/* Splits the host's byte stream into frames (one JSON text per line, at most VHC_MAX_FRAME bytes
 * before the line feed). */
typedef struct {
  char data[VHC_MAX_FRAME + 1 + 8192];
  size_t length;   /* bytes held */
  size_t scanned;  /* bytes known to hold no line feed */
  size_t consumed; /* length of the frame last returned, line feed included */
} vhc_frame_reader;

typedef enum { VHC_HANDSHAKE, VHC_STARTING, VHC_READY, VHC_STOPPING, VHC_DONE } vhc_phase;

typedef struct {
  /* What the reader thread shares with the caller's thread, under `lock`. */
  pthread_mutex_t lock;
  pthread_cond_t changed;
  pthread_mutex_t write_lock; /* one frame at a time on standard output */
  pthread_t reader_thread;
  int initialized, started, stop, closed, idle;
  unsigned long long receipts;
  char receipt_disposition[16];
  char receipt_detail[512];

  vhc_frame_reader reader;
  char init[VHC_MAX_FRAME + 1]; /* host.initialize, kept for the whole session */
  vhc_span identity, protocols, configuration, brokers;
  char session[512]; /* sessionId as JSON text */
  char pong[VHC_MAX_FRAME + 2];

  /* The frame the caller's thread is building. */
  vhc_phase phase;
  char out[VHC_MAX_FRAME + 2];
  size_t out_length;
  int out_overflow;
  int depth;
  unsigned char first[VHC_MAX_DEPTH]; /* no member written yet at this level */
  char closer[VHC_MAX_DEPTH];         /* '}' or ']' */
  size_t last_frame_length;           /* of the last frame written, line feed not counted */
  int building;                       /* 1 sources, 2 source, 3 observation */
  char error[256];
} vhc_connector;

/* ---- JSON reading ---------------------------------------------------------------------------- */

static const char* vhc__ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  return p;
}

static int vhc__hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

/* The end of the string starting at p (its opening quote), or NULL. */
static const char* vhc__skip_string(const char* p, const char* end) {
  for (p++; p < end; p++) {
    const unsigned char ch = (unsigned char)*p;
    if (ch == '"') return p + 1;
    if (ch < 0x20) return NULL;
    if (ch == '\\') {
      if (++p >= end) return NULL;
      if (*p == 'u') {
        if (end - p < 5) return NULL;
        for (int i = 1; i <= 4; i++)
          if (vhc__hex(p[i]) < 0) return NULL;
        p += 4;
      } else if (!strchr("\"\\/bfnrt", *p) || *p == '\0') {
        return NULL;
      }
    }
  }
  return NULL;
}

static const char* vhc__skip_digits(const char* p, const char* end) {
  const char* start = p;
  while (p < end && *p >= '0' && *p <= '9') p++;
  return p == start ? NULL : p;
}

static const char* vhc__skip_number(const char* p, const char* end) {
  if (p < end && *p == '-') p++;
  if (p < end && *p == '0') {
    p++;
  } else if (!(p = vhc__skip_digits(p, end))) {
    return NULL;
  }
  if (p < end && *p == '.' && !(p = vhc__skip_digits(p + 1, end))) return NULL;
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < end && (*p == '+' || *p == '-')) p++;
    if (!(p = vhc__skip_digits(p, end))) return NULL;
  }
  return p;
}

/* The end of the value starting at p (no white space before it), or NULL when it is not one
 * well-formed JSON value nested at most VHC_MAX_DEPTH levels. */
static const char* vhc__skip_value(const char* p, const char* end, int depth) {
  if (p >= end) return NULL;
  switch (*p) {
    case '"':
      return vhc__skip_string(p, end);
    case '{':
    case '[': {
      const char close = *p == '{' ? '}' : ']';
      if (depth > VHC_MAX_DEPTH) return NULL;
      p = vhc__ws(p + 1, end);
      if (p < end && *p == close) return p + 1;
      for (;;) {
        if (close == '}') {
          if (p >= end || *p != '"' || !(p = vhc__skip_string(p, end))) return NULL;
          p = vhc__ws(p, end);
          if (p >= end || *p != ':') return NULL;
          p = vhc__ws(p + 1, end);
        }
        if (!(p = vhc__skip_value(p, end, depth + 1))) return NULL;
        p = vhc__ws(p, end);
        if (p < end && *p == close) return p + 1;
        if (p >= end || *p != ',') return NULL;
        p = vhc__ws(p + 1, end);
      }
    }
    case 't':
      return end - p >= 4 && memcmp(p, "true", 4) == 0 ? p + 4 : NULL;
    case 'f':
      return end - p >= 5 && memcmp(p, "false", 5) == 0 ? p + 5 : NULL;
    case 'n':
      return end - p >= 4 && memcmp(p, "null", 4) == 0 ? p + 4 : NULL;
    default:
      return vhc__skip_number(p, end);
  }
}

/* The one JSON value that fills `text` (white space around it allowed): 1, or 0 when the text is
 * not exactly one well-formed value. */
VHC_API int vhc_json_parse(const char* text, size_t length, vhc_span* value) {
  const char* end = text + length;
  const char* p = vhc__ws(text, end);
  const char* after = vhc__skip_value(p, end, 1);
  if (!after || vhc__ws(after, end) != end) return 0;
  value->start = p;
  value->length = (size_t)(after - p);
  return 1;
}

static int vhc__json_string(vhc_span value, char* out, size_t size);

/* Decodes a JSON string into UTF-8 with a final NUL: 1, or 0 when it is no string, holds a NUL
 * character or a lone surrogate, or does not fit in `size` bytes; `out` is then the empty
 * string, never a part of the text. */
VHC_API int vhc_json_string(vhc_span value, char* out, size_t size) {
  if (size == 0) return 0;
  if (vhc__json_string(value, out, size)) return 1;
  out[0] = '\0';
  return 0;
}

static int vhc__json_string(vhc_span value, char* out, size_t size) {
  const char *p = value.start, *end = value.start + value.length;
  size_t n = 0;
  if (value.length < 2 || *p != '"') return 0;
  for (p++; p < end - 1; p++) {
    unsigned long code = (unsigned char)*p;
    if (code == '\\') {
      const char e = *++p;
      if (e != 'u') {
        const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
        code = (unsigned char)to[strchr(from, e) - from];
      } else {
        code = 0;
        for (int i = 1; i <= 4; i++) code = code * 16 + (unsigned long)vhc__hex(p[i]);
        p += 4;
        if (code >= 0xDC00 && code <= 0xDFFF) return 0;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned long low = 0;
          if (end - 1 - p < 7 || p[1] != '\\' || p[2] != 'u') return 0;
          for (int i = 3; i <= 6; i++) low = low * 16 + (unsigned long)vhc__hex(p[i]);
          if (low < 0xDC00 || low > 0xDFFF) return 0;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        }
      }
      if (code == 0) return 0;
      {
        char utf8[4];
        size_t k;
        if (code < 0x80) {
          utf8[0] = (char)code, k = 1;
        } else if (code < 0x800) {
          utf8[0] = (char)(0xC0 | (code >> 6)), utf8[1] = (char)(0x80 | (code & 0x3F)), k = 2;
        } else if (code < 0x10000) {
          utf8[0] = (char)(0xE0 | (code >> 12)), utf8[1] = (char)(0x80 | ((code >> 6) & 0x3F));
          utf8[2] = (char)(0x80 | (code & 0x3F)), k = 3;
        } else {
          utf8[0] = (char)(0xF0 | (code >> 18)), utf8[1] = (char)(0x80 | ((code >> 12) & 0x3F));
          utf8[2] = (char)(0x80 | ((code >> 6) & 0x3F)), utf8[3] = (char)(0x80 | (code & 0x3F));
          k = 4;
        }
        if (n + k >= size) return 0;
        memcpy(out + n, utf8, k);
        n += k;
      }
    } else {
      if (n + 1 >= size) return 0;
      out[n++] = (char)code;
    }
  }
  out[n] = '\0';
  return 1;
}

/* Whether a JSON string equals `text`, escapes decoded. */
VHC_API int vhc_json_string_equals(vhc_span value, const char* text) {
  char decoded[1024];
  return vhc_json_string(value, decoded, sizeof decoded) && strcmp(decoded, text) == 0;
}

/* The value of member `name` of an object (the last one when it is repeated): 1 found, 0 not. */
VHC_API int vhc_json_member(vhc_span object, const char* name, vhc_span* value) {
  const char *p = object.start, *end = object.start + object.length;
  int found = 0;
  if (object.length < 2 || *p != '{') return 0;
  p = vhc__ws(p + 1, end);
  while (p < end && *p == '"') {
    const char* key_end = vhc__skip_string(p, end);
    vhc_span key = {p, (size_t)(key_end - p)};
    const char* start = vhc__ws(vhc__ws(key_end, end) + 1, end);
    const char* after = vhc__skip_value(start, end, 1);
    if (vhc_json_string_equals(key, name)) {
      value->start = start;
      value->length = (size_t)(after - start);
      found = 1;
    }
    p = vhc__ws(after, end);
    if (p < end && *p == ',') p = vhc__ws(p + 1, end);
  }
  return found;
}

/* Walks an array: start with *cursor = 0; each call gives the next element and returns 1, then 0
 * after the last one (or when `array` is not an array). */
VHC_API int vhc_json_next(vhc_span array, size_t* cursor, vhc_span* element) {
  const char* end = array.start + array.length;
  const char* p = array.start + (*cursor == 0 ? 1 : *cursor);
  if (array.length < 2 || *array.start != '[') return 0;
  p = vhc__ws(p, end);
  if (p < end && *p == ',') p = vhc__ws(p + 1, end);
  if (p >= end || *p == ']') return 0;
  element->start = p;
  p = vhc__skip_value(p, end, 1);
  element->length = (size_t)(p - element->start);
  *cursor = (size_t)(p - array.start);
  return 1;
}

VHC_API int vhc_json_number(vhc_span value, double* out) {
  char text[64];
  if (value.length == 0 || value.length >= sizeof text ||
      vhc__skip_number(value.start, value.start + value.length) != value.start + value.length) {
    return 0;
  }
  memcpy(text, value.start, value.length);
  text[value.length] = '\0';
  *out = strtod(text, NULL);
  return 1;
}

/* A whole number (no fraction, no exponent) within the range of long long. */
VHC_API int vhc_json_integer(vhc_span value, long long* out) {
  unsigned long long magnitude = 0;
  const char *p = value.start, *end = value.start + value.length;
  const int negative = p < end && *p == '-';
  if (negative) p++;
  if (p >= end) return 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return 0;
    if (magnitude > (9223372036854775808ULL - (unsigned)(*p - '0')) / 10) return 0;
    magnitude = magnitude * 10 + (unsigned)(*p - '0');
  }
  if (!negative && magnitude > 9223372036854775807ULL) return 0;
  *out = negative ? (magnitude == 9223372036854775808ULL ? (-9223372036854775807LL - 1)
                                                         : -(long long)magnitude)
                  : (long long)magnitude;
  return 1;
}

/* ---- Frames from the host -------------------------------------------------------------------- */

/* The next complete frame held: 1 with the frame (line feed not included), 0 when more bytes are
 * needed, -1 when the frame passes the limit. */
VHC_API int vhc_frame_next(vhc_frame_reader* r, const char** frame, size_t* length) {
  if (r->consumed > 0) {
    r->length -= r->consumed;
    memmove(r->data, r->data + r->consumed, r->length);
    r->consumed = 0;
    r->scanned = 0;
  }
  {
    const char* newline = memchr(r->data + r->scanned, '\n', r->length - r->scanned);
    if (newline) {
      *frame = r->data;
      *length = (size_t)(newline - r->data);
      r->consumed = *length + 1;
      return *length > VHC_MAX_FRAME ? -1 : 1;
    }
  }
  r->scanned = r->length;
  return r->length > VHC_MAX_FRAME ? -1 : 0;
}

/* Room for the next read, after vhc_frame_next returned 0; the caller adds what it read to
 * r->length. */
VHC_API char* vhc_frame_space(vhc_frame_reader* r, size_t* room) {
  *room = sizeof r->data - r->length;
  return r->data + r->length;
}

/* ---- Frames to the host ---------------------------------------------------------------------- */

static void vhc__now(char out[32]) {
  struct timespec ts;
  struct tm utc;
  int millis;
  clock_gettime(CLOCK_REALTIME, &ts);
  gmtime_r(&ts.tv_sec, &utc);
  strftime(out, 24, "%Y-%m-%dT%H:%M:%S", &utc);
  millis = (int)(ts.tv_nsec / 1000000);
  out[19] = '.';
  out[20] = (char)('0' + millis / 100);
  out[21] = (char)('0' + millis / 10 % 10);
  out[22] = (char)('0' + millis % 10);
  out[23] = 'Z';
  out[24] = '\0';
}

static int vhc__write_all(vhc_connector* c, const char* data, size_t length) {
  int ok = 1;
  pthread_mutex_lock(&c->write_lock);
  while (length > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = 0;
      break;
    }
    data += n;
    length -= (size_t)n;
  }
  pthread_mutex_unlock(&c->write_lock);
  return ok;
}

static void vhc__raw(vhc_connector* c, const char* text, size_t length) {
  if (c->out_length + length > VHC_MAX_FRAME) {
    c->out_overflow = 1;
    return;
  }
  memcpy(c->out + c->out_length, text, length);
  c->out_length += length;
}

static void vhc__lit(vhc_connector* c, const char* text) {
  vhc__raw(c, text, strlen(text));
}

/* The length of the well-formed UTF-8 sequence at p, or 0. */
static size_t vhc__utf8(const unsigned char* p) {
  if (p[0] >= 0xC2 && p[0] <= 0xDF) return (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    if ((p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (p[0] == 0xE0 && p[1] < 0xA0) return 0; /* overlong */
    if (p[0] == 0xED && p[1] > 0x9F) return 0; /* surrogate */
    return 3;
  }
  if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    if ((p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if ((p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

/* A JSON string: quotation mark, reverse solidus and control characters escaped, UTF-8 kept;
 * bytes that are not UTF-8 become U+FFFD, since the host refuses a frame that is not UTF-8. */
static void vhc__string(vhc_connector* c, const char* text) {
  const unsigned char* p = (const unsigned char*)(text ? text : "");
  vhc__raw(c, "\"", 1);
  while (*p) {
    if (*p == '"' || *p == '\\') {
      const char escaped[2] = {'\\', (char)*p};
      vhc__raw(c, escaped, 2);
      p++;
    } else if (*p < 0x20 || *p == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", *p);
      vhc__raw(c, escaped, 6);
      p++;
    } else if (*p < 0x80) {
      vhc__raw(c, (const char*)p, 1);
      p++;
    } else {
      const size_t k = vhc__utf8(p);
      if (k == 0) {
        vhc__raw(c, "\xEF\xBF\xBD", 3);
        p++;
      } else {
        vhc__raw(c, (const char*)p, k);
        p += k;
      }
    }
  }
  vhc__raw(c, "\"", 1);
}

/* Starts a member (key given) or an array element (key NULL) at the current level. */
static void vhc__key(vhc_connector* c, const char* key) {
  if (c->depth > 0 && !c->first[c->depth - 1]) vhc__raw(c, ",", 1);
  if (c->depth > 0) c->first[c->depth - 1] = 0;
  if (key) {
    vhc__string(c, key);
    vhc__raw(c, ":", 1);
  }
}

static void vhc__open(vhc_connector* c, const char* key, char bracket) {
  vhc__key(c, key);
  vhc__raw(c, &bracket, 1);
  if (c->depth >= VHC_MAX_DEPTH - 1) {
    c->out_overflow = 1;
    return;
  }
  c->closer[c->depth] = bracket == '{' ? '}' : ']';
  c->first[c->depth++] = 1;
}

static void vhc__close(vhc_connector* c) {
  if (c->depth > 0) vhc__raw(c, &c->closer[--c->depth], 1);
}

static int vhc__set_error(vhc_connector* c, const char* why) {
  snprintf(c->error, sizeof c->error, "%s", why);
  return VHC_ERROR;
}

/* Opens a connector message: {"type":...,"sessionId":... */
static void vhc__begin(vhc_connector* c, const char* type) {
  c->out_length = 0;
  c->out_overflow = 0;
  c->depth = 0;
  vhc__open(c, NULL, '{');
  vhc__key(c, "type");
  vhc__string(c, type);
  vhc__key(c, "sessionId");
  vhc__lit(c, c->session);
}

/* Closes the message and writes it with its line feed. A frame past the limit is not written. */
static int vhc__send(vhc_connector* c) {
  while (c->depth > 0) vhc__close(c);
  if (c->out_overflow) return vhc__set_error(c, "the frame would pass the 64 KiB limit");
  c->last_frame_length = c->out_length;
  c->out[c->out_length] = '\n';
  if (!vhc__write_all(c, c->out, c->out_length + 1)) {
    return vhc__set_error(c, "standard output is closed");
  }
  return VHC_OK;
}

/* ---- Payload and metadata members ------------------------------------------------------------ */

VHC_API void vhc_put_text(vhc_connector* c, const char* key, const char* value) {
  vhc__key(c, key);
  vhc__string(c, value);
}

VHC_API void vhc_put_number(vhc_connector* c, const char* key, double value) {
  char text[40];
  vhc__key(c, key);
  if (!isfinite(value)) {
    vhc__lit(c, "null"); /* JSON has no infinities */
    return;
  }
  snprintf(text, sizeof text, "%.17g", value);
  {
    /* The shortest text that reads back as the same number. */
    for (int precision = 1; precision < 17; precision++) {
      char shorter[40];
      snprintf(shorter, sizeof shorter, "%.*g", precision, value);
      if (strtod(shorter, NULL) == value) {
        memcpy(text, shorter, sizeof text);
        break;
      }
    }
  }
  vhc__lit(c, text);
}

VHC_API void vhc_put_integer(vhc_connector* c, const char* key, long long value) {
  char text[24];
  vhc__key(c, key);
  snprintf(text, sizeof text, "%lld", value);
  vhc__lit(c, text);
}

VHC_API void vhc_put_bool(vhc_connector* c, const char* key, int value) {
  vhc__key(c, key);
  vhc__lit(c, value ? "true" : "false");
}

VHC_API void vhc_put_null(vhc_connector* c, const char* key) {
  vhc__key(c, key);
  vhc__lit(c, "null");
}

/* A value given as JSON text; text that is not one JSON value makes the frame fail to send. */
VHC_API void vhc_put_json(vhc_connector* c, const char* key, const char* json) {
  vhc_span value;
  vhc__key(c, key);
  if (!json || !vhc_json_parse(json, strlen(json), &value)) {
    c->out_overflow = 1;
    return;
  }
  vhc__raw(c, value.start, value.length);
}

VHC_API void vhc_begin_object(vhc_connector* c, const char* key) {
  vhc__open(c, key, '{');
}

VHC_API void vhc_begin_array(vhc_connector* c, const char* key) {
  vhc__open(c, key, '[');
}

/* Closes the innermost object or array begun. */
VHC_API void vhc_end(vhc_connector* c) {
  vhc__close(c);
}

/* ---- The reader thread ----------------------------------------------------------------------- */

/* Whether standard input has nothing to read at this moment (or has ended). */
static int vhc__input_quiet(void) {
  struct pollfd input;
  int n;
  input.fd = STDIN_FILENO;
  input.events = POLLIN;
  input.revents = 0;
  do {
    n = poll(&input, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

static void vhc__close_input(vhc_connector* c) {
  pthread_mutex_lock(&c->lock);
  c->closed = 1;
  pthread_cond_broadcast(&c->changed);
  pthread_mutex_unlock(&c->lock);
}

/* Handles one host frame; 0 when the frame is not a host message. */
static int vhc__host_message(vhc_connector* c, const char* frame, size_t length) {
  vhc_span message, type, value;
  if (!vhc_json_parse(frame, length, &message) || *message.start != '{' ||
      !vhc_json_member(message, "type", &type)) {
    return 0;
  }
  if (vhc_json_string_equals(type, "host.ping")) {
    char now[32];
    size_t n;
    if (!vhc_json_member(message, "nonce", &value) || *value.start != '"') return 0;
    vhc__now(now);
    pthread_mutex_lock(&c->lock); /* the session id is set by the other thread */
    n = (size_t)snprintf(c->pong, sizeof c->pong,
                         "{\"type\":\"connector.pong\",\"sessionId\":%s,\"occurredAt\":\"%s\","
                         "\"nonce\":%.*s}\n",
                         c->session, now, (int)value.length, value.start);
    pthread_mutex_unlock(&c->lock);
    if (n >= sizeof c->pong || n - 1 > VHC_MAX_FRAME) return 0;
    return vhc__write_all(c, c->pong, n);
  }
  pthread_mutex_lock(&c->lock);
  if (vhc_json_string_equals(type, "host.initialize") && !c->initialized) {
    memcpy(c->init, frame, length);
    c->init[length] = '\0';
    c->initialized = 1;
  } else if (vhc_json_string_equals(type, "host.start")) {
    c->started = 1;
  } else if (vhc_json_string_equals(type, "host.stop")) {
    c->stop = 1;
  } else if (vhc_json_string_equals(type, "host.observation.receipt")) {
    c->receipt_disposition[0] = c->receipt_detail[0] = '\0';
    if (vhc_json_member(message, "disposition", &value)) {
      vhc_json_string(value, c->receipt_disposition, sizeof c->receipt_disposition);
    }
    if (vhc_json_member(message, "detail", &value)) {
      vhc_json_string(value, c->receipt_detail, sizeof c->receipt_detail);
    }
    c->receipts++;
  }
  /* The caller's thread hears of it once everything already here is handled (below). */
  pthread_mutex_unlock(&c->lock);
  return 1;
}

/* Reads the host's frames for as long as standard input is open. Pings are answered here, so
 * they are answered while the connector's own code is busy. */
static void* vhc__reader_main(void* argument) {
  vhc_connector* c = (vhc_connector*)argument;
  for (;;) {
    const char* frame;
    size_t length, room;
    char* space;
    ssize_t n;
    const int got = vhc_frame_next(&c->reader, &frame, &length);
    if (got < 0) {
      fprintf(stderr, "vorhal connector kit: a host frame passes the 64 KiB limit\n");
      break;
    }
    if (got > 0) {
      if (!vhc__host_message(c, frame, length)) {
        fprintf(stderr, "vorhal connector kit: the host sent a frame that is not a message\n");
        break;
      }
      continue;
    }
    /* Before waiting for more: the caller's thread learns of every frame handled, in one
     * wake-up, and that the reader is idle (every frame the host has sent so far is handled,
     * none is half read, nothing more is waiting in the pipe), so that a publish that waits for
     * its receipt wakes once and returns at once. */
    {
      const int quiet = c->reader.length == 0 && vhc__input_quiet();
      pthread_mutex_lock(&c->lock);
      if (quiet) c->idle = 1;
      pthread_cond_broadcast(&c->changed);
      pthread_mutex_unlock(&c->lock);
    }
    space = vhc_frame_space(&c->reader, &room);
    do {
      n = read(STDIN_FILENO, space, room);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    pthread_mutex_lock(&c->lock);
    c->idle = 0;
    pthread_mutex_unlock(&c->lock);
    c->reader.length += (size_t)n;
  }
  vhc__close_input(c);
  return NULL;
}

/* Before anything is written in the ready state, and after each receipt: every frame the host
 * has sent so far is read, so a "host.stop" that came with the last receipt is seen before the
 * connector writes again. VHC_STOP when it came. */
static int vhc__settle(vhc_connector* c) {
  int result;
  pthread_mutex_lock(&c->lock);
  for (;;) {
    if (c->stop) {
      result = VHC_STOP;
      break;
    }
    if (c->closed) {
      result = vhc__set_error(c, "the host closed standard input");
      break;
    }
    if (c->idle) {
      result = VHC_OK;
      break;
    }
    pthread_cond_wait(&c->changed, &c->lock);
  }
  pthread_mutex_unlock(&c->lock);
  return result;
}

/* ---- The session ----------------------------------------------------------------------------- */

static int vhc__status(vhc_connector* c, const char* status, const char* detail) {
  char now[32];
  vhc__now(now);
  vhc__begin(c, "connector.status");
  vhc_put_text(c, "status", status);
  if (detail) vhc_put_text(c, "detail", detail);
  vhc_put_text(c, "occurredAt", now);
  return vhc__send(c);
}

/* Reads host.initialize, answers with the hello (the expected identity echoed exactly), waits for
 * host.start and reports "starting". */
VHC_API int vhc_open(vhc_connector* c) {
  vhc_span message, session;
  memset(c, 0, sizeof *c);
  pthread_cond_init(&c->changed, NULL);
  pthread_mutex_init(&c->lock, NULL);
  pthread_mutex_init(&c->write_lock, NULL);
  if (pthread_create(&c->reader_thread, NULL, vhc__reader_main, c) != 0) {
    return vhc__set_error(c, "could not start the reader thread");
  }
  pthread_detach(c->reader_thread); /* it ends with the process */
  pthread_mutex_lock(&c->lock);
  while (!c->initialized && !c->closed) pthread_cond_wait(&c->changed, &c->lock);
  pthread_mutex_unlock(&c->lock);
  if (!c->initialized) return vhc__set_error(c, "the host sent no host.initialize");

  if (!vhc_json_parse(c->init, strlen(c->init), &message) ||
      !vhc_json_member(message, "sessionId", &session) || *session.start != '"' ||
      session.length >= sizeof c->session ||
      !vhc_json_member(message, "expectedIdentity", &c->identity) ||
      !vhc_json_member(message, "observationProtocols", &c->protocols) ||
      !vhc_json_member(message, "configuration", &c->configuration) ||
      !vhc_json_member(message, "networkBrokers", &c->brokers)) {
    return vhc__set_error(c, "host.initialize lacks a member the kit needs");
  }
  pthread_mutex_lock(&c->lock);
  memcpy(c->session, session.start, session.length);
  c->session[session.length] = '\0';
  pthread_mutex_unlock(&c->lock);

  vhc__begin(c, "connector.hello");
  vhc__key(c, "protocolVersion");
  vhc__lit(c, "1");
  vhc__key(c, "identity");
  vhc__raw(c, c->identity.start, c->identity.length);
  if (vhc__send(c) != VHC_OK) return VHC_ERROR;

  pthread_mutex_lock(&c->lock);
  while (!c->started && !c->closed) pthread_cond_wait(&c->changed, &c->lock);
  pthread_mutex_unlock(&c->lock);
  if (!c->started) return vhc__set_error(c, "the host sent no host.start");
  c->phase = VHC_STARTING;
  return vhc__status(c, "starting", NULL);
}

/* ---- Configuration and brokers --------------------------------------------------------------- */

/* The configuration value under `key` as JSON text: 1 found, 0 absent. */
VHC_API int vhc_config_json(const vhc_connector* c, const char* key, vhc_span* value) {
  return vhc_json_member(c->configuration, key, value);
}

/* A text value, decoded into `out`; 0 when absent, not text or too long. */
VHC_API int vhc_config_text(const vhc_connector* c, const char* key, char* out, size_t size) {
  vhc_span value;
  return vhc_config_json(c, key, &value) && vhc_json_string(value, out, size);
}

VHC_API int vhc_config_number(const vhc_connector* c, const char* key, double* out) {
  vhc_span value;
  return vhc_config_json(c, key, &value) && vhc_json_number(value, out);
}

VHC_API int vhc_config_integer(const vhc_connector* c, const char* key, long long* out) {
  vhc_span value;
  return vhc_config_json(c, key, &value) && vhc_json_integer(value, out);
}

/* 1 with *out set when the value is true or false; 0 when absent or of another type. */
VHC_API int vhc_config_bool(const vhc_connector* c, const char* key, int* out) {
  vhc_span value;
  if (!vhc_config_json(c, key, &value)) return 0;
  if (value.length == 4 && memcmp(value.start, "true", 4) == 0) return *out = 1, 1;
  if (value.length == 5 && memcmp(value.start, "false", 5) == 0) return *out = 0, 1;
  return 0;
}

/* The descriptor the host opened for the network grant whose resource is `resource` exactly (as
 * the grant names it, after a configuration reference is filled in); -1 when there is none. */
VHC_API int vhc_broker_fd(const vhc_connector* c, const char* resource) {
  size_t cursor = 0;
  vhc_span broker, value;
  long long fd;
  while (vhc_json_next(c->brokers, &cursor, &broker)) {
    if (vhc_json_member(broker, "resource", &value) && vhc_json_string_equals(value, resource) &&
        vhc_json_member(broker, "fileDescriptor", &value) && vhc_json_integer(value, &fd) &&
        fd >= 3 && fd < 65536) {
      return (int)fd;
    }
  }
  return -1;
}

/* The same for a grant written as "configuration:<key>": the broker of the configured value. */
VHC_API int vhc_broker_fd_for(const vhc_connector* c, const char* key) {
  char resource[1024];
  return vhc_config_text(c, key, resource, sizeof resource) ? vhc_broker_fd(c, resource) : -1;
}

/* ---- Lifecycle, sources, health -------------------------------------------------------------- */

VHC_API int vhc_ready(vhc_connector* c) {
  if (c->phase != VHC_STARTING) return vhc__set_error(c, "ready is allowed once, after starting");
  c->phase = VHC_READY;
  return vhc__status(c, "ready", NULL);
}

/* Writes in the ready state: only while no stop is known, after vhc__settle. */
static int vhc__ready_write(vhc_connector* c) {
  if (c->phase == VHC_STOPPING) return VHC_STOP;
  if (c->phase != VHC_READY) return vhc__set_error(c, "the connector is not ready");
  {
    const int settled = vhc__settle(c);
    if (settled == VHC_STOP) c->phase = VHC_STOPPING;
    return settled;
  }
}

VHC_API int vhc_degraded(vhc_connector* c, const char* detail) {
  const int ok = vhc__ready_write(c);
  return ok != VHC_OK ? ok : vhc__status(c, "degraded", detail);
}

VHC_API int vhc_health(vhc_connector* c, const char* status, const char* summary) {
  char now[32];
  const int ok = vhc__ready_write(c);
  if (ok != VHC_OK) return ok;
  vhc__now(now);
  vhc__begin(c, "connector.health");
  vhc_put_text(c, "status", status);
  if (summary) vhc_put_text(c, "summary", summary);
  vhc_put_text(c, "occurredAt", now);
  return vhc__send(c);
}

VHC_API void vhc_sources_begin(vhc_connector* c, unsigned long long revision) {
  char now[32];
  vhc__now(now);
  vhc__begin(c, "connector.sources");
  vhc__key(c, "revision");
  {
    char text[24];
    snprintf(text, sizeof text, "%llu", revision);
    vhc__lit(c, text);
  }
  vhc_put_text(c, "observedAt", now);
  vhc_begin_array(c, "sources");
  c->building = 1;
}

/* Opens one source; its metadata members follow, then vhc_source_end. */
VHC_API void vhc_source_begin(vhc_connector* c, const char* source_id, const char* source_type,
                              const char* display_name) {
  vhc_begin_object(c, NULL);
  vhc_put_text(c, "sourceId", source_id);
  vhc_put_text(c, "sourceType", source_type);
  vhc_put_text(c, "displayName", display_name);
  vhc_begin_object(c, "metadata");
}

VHC_API void vhc_source_end(vhc_connector* c) {
  vhc_end(c);
  vhc_end(c);
}

VHC_API int vhc_sources_send(vhc_connector* c) {
  const int ok = vhc__ready_write(c);
  c->building = 0;
  return ok != VHC_OK ? ok : vhc__send(c);
}

/* ---- Observations ---------------------------------------------------------------------------- */

static void vhc__observation_head(vhc_connector* c, const char* event_id, const char* protocol_type,
                                  const char* source_id) {
  char now[32];
  size_t cursor = 0;
  vhc_span protocol, type;
  int found = 0;
  while (!found && vhc_json_next(c->protocols, &cursor, &protocol)) {
    found = vhc_json_member(protocol, "type", &type) && vhc_json_string_equals(type, protocol_type);
  }
  vhc__now(now);
  vhc__begin(c, "connector.observation");
  vhc_begin_object(c, "observation");
  vhc_put_text(c, "sourceEventId", event_id);
  vhc__key(c, "protocol");
  if (found) {
    vhc__raw(c, protocol.start, protocol.length);
  } else {
    c->out_overflow = 1;
    snprintf(c->error, sizeof c->error, "the host announced no protocol %s", protocol_type);
  }
  vhc_put_text(c, "sourceId", source_id);
  vhc_put_text(c, "occurredAt", now);
  vhc_put_text(c, "observedAt", now);
  c->building = 3;
}

/* Opens an observation of the protocol the host announced for `protocol_type`; the payload's
 * members follow, then vhc_publish. */
VHC_API void vhc_observation_begin(vhc_connector* c, const char* event_id,
                                   const char* protocol_type, const char* source_id) {
  c->error[0] = '\0';
  vhc__observation_head(c, event_id, protocol_type, source_id);
  vhc_begin_object(c, "payload");
}

/* Sends the observation, waits for its receipt and returns VHC_OK; VHC_STOP when the host asked
 * to stop (before it, or with its receipt); the receipt's disposition is in
 * vhc_disposition(c). */
VHC_API int vhc_publish(vhc_connector* c) {
  unsigned long long before;
  int ok;
  if (c->building != 3) return vhc__set_error(c, "no observation was begun");
  c->building = 0;
  if (c->out_overflow) {
    if (c->error[0] == '\0') vhc__set_error(c, "the frame would pass the 64 KiB limit");
    return VHC_ERROR;
  }
  ok = vhc__ready_write(c);
  if (ok != VHC_OK) return ok;
  pthread_mutex_lock(&c->lock);
  before = c->receipts;
  pthread_mutex_unlock(&c->lock);
  if (vhc__send(c) != VHC_OK) return VHC_ERROR;

  pthread_mutex_lock(&c->lock);
  while (c->receipts == before && !c->closed && !c->stop) pthread_cond_wait(&c->changed, &c->lock);
  pthread_mutex_unlock(&c->lock);
  ok = vhc__settle(c);
  if (ok == VHC_STOP) c->phase = VHC_STOPPING;
  return ok;
}

/* The same with the payload given as JSON text (one object). */
VHC_API int vhc_publish_json(vhc_connector* c, const char* event_id, const char* protocol_type,
                             const char* source_id, const char* payload) {
  vhc_span value;
  if (!payload || !vhc_json_parse(payload, strlen(payload), &value) || *value.start != '{') {
    return vhc__set_error(c, "the payload is not one JSON object");
  }
  c->error[0] = '\0';
  vhc__observation_head(c, event_id, protocol_type, source_id);
  vhc__key(c, "payload");
  vhc__raw(c, value.start, value.length);
  return vhc_publish(c);
}

/* The disposition of the last receipt: "spooled", "duplicate" or "rejected" (detail in
 * c->receipt_detail). */
VHC_API const char* vhc_disposition(const vhc_connector* c) {
  return c->receipt_disposition;
}

/* ---- The end ----------------------------------------------------------------------------------
 */

/* Waits for host.stop (pings are answered meanwhile), reports "stopping" and "stopped" and
 * returns the exit status for main: 0, or 1 when the host went away first. */
VHC_API int vhc_finish(vhc_connector* c) {
  pthread_mutex_lock(&c->lock);
  while (!c->stop && !c->closed) pthread_cond_wait(&c->changed, &c->lock);
  pthread_mutex_unlock(&c->lock);
  if (!c->stop) return 1;
  c->phase = VHC_DONE;
  if (vhc__status(c, "stopping", NULL) != VHC_OK) return 1;
  return vhc__status(c, "stopped", NULL) == VHC_OK ? 0 : 1;
}

/* Reports the status "failed" with a failure code the host keeps (source_io_denied,
 * source_io_failed, source_unavailable, configuration_invalid, source_handshake_rejected,
 * network_broker_unavailable, installation_storage_unavailable) and returns 1 for main. */
VHC_API int vhc_fail(vhc_connector* c, const char* code) {
  c->phase = VHC_DONE;
  if (c->session[0] != '\0') vhc__status(c, "failed", code);
  return 1;
}

#endif /* VORHAL_CONNECTOR_H */
