/* The JSON reader behind json_scan.h. Every walk goes through skip_value, which checks the
 * grammar as it goes and never reads past the end of its span, so the lookups can trust each
 * other's results. */
#include "json_scan.h"

#include <limits.h>
#include <string.h>

/* Deeper nesting than this is refused rather than followed: the recursion stays bounded
 * whatever a message holds. */
#define MAX_DEPTH 128

static const char *skip_space(const char *p, const char *end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  return p;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* p is at the opening quote; returns the position after the closing one, or NULL. */
static const char *skip_string(const char *p, const char *end) {
  p++;
  while (p < end) {
    /* Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control
       character test below. */
    unsigned char c = (unsigned char)*p;
    if (c == '"') return p + 1;
    if (c < 0x20) return NULL;
    if (c != '\\') {
      p++;
      continue;
    }
    if (++p == end) return NULL;
    if (*p == 'u') {
      /* Needs the u and its four digits inside the span before any of them is read. */
      if (end - p < 5) return NULL;
      for (int i = 1; i <= 4; i++) {
        if (hex_value(p[i]) < 0) return NULL;
      }
      p += 5;
    } else if (strchr("\"\\/bfnrt", *p) != NULL && *p != '\0') {
      /* The NUL test in the condition matters because strchr also finds the terminator of its
         list. */
      p++;
    } else {
      return NULL;
    }
  }
  return NULL;
}

static const char *skip_digits(const char *p, const char *end) {
  while (p < end && *p >= '0' && *p <= '9') p++;
  return p;
}

/* Stops at the first character that cannot continue the number and leaves the rest to the caller.
   For "01" it returns after the 0, and json_parse then refuses the text because the 1 is left
   over. */
static const char *skip_number(const char *p, const char *end) {
  if (p < end && *p == '-') p++;
  if (p == end) return NULL;
  if (*p == '0') {
    p++;
  } else if (*p >= '1' && *p <= '9') {
    p = skip_digits(p, end);
  } else {
    return NULL;
  }
  if (p < end && *p == '.') {
    const char *digits = ++p;
    p = skip_digits(p, end);
    /* No digit was consumed after the point, so "1." is refused; the exponent below is checked in
       the same way. */
    if (p == digits) return NULL;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < end && (*p == '+' || *p == '-')) p++;
    const char *digits = p;
    p = skip_digits(p, end);
    if (p == digits) return NULL;
  }
  return p;
}

static const char *skip_literal(const char *p, const char *end, const char *word) {
  size_t n = strlen(word);
  /* The length is compared first so that memcmp stays inside the span. */
  if ((size_t)(end - p) < n || memcmp(p, word, n) != 0) return NULL;
  return p + n;
}

/* p is at the first character of a value; returns the position after it, or NULL. */
static const char *skip_value(const char *p, const char *end, int depth) {
  if (p == end) return NULL;
  switch (*p) {
    case '"':
      return skip_string(p, end);
    case 't':
      return skip_literal(p, end, "true");
    case 'f':
      return skip_literal(p, end, "false");
    case 'n':
      return skip_literal(p, end, "null");
    case '{':
    case '[': {
      const char close = *p == '{' ? '}' : ']';
      const int object = *p == '{';
      /* The outermost container has depth 0, so 128 nested levels pass and the 129th is refused. */
      if (depth >= MAX_DEPTH) return NULL;
      p = skip_space(p + 1, end);
      /* An empty container is accepted only here, before the loop. After a comma another entry is
         required, so "[1,]" fails. */
      if (p < end && *p == close) return p + 1;
      for (;;) {
        if (object) {
          if (p == end || *p != '"') return NULL;
          if ((p = skip_string(p, end)) == NULL) return NULL;
          p = skip_space(p, end);
          if (p == end || *p != ':') return NULL;
          p = skip_space(p + 1, end);
        }
        if ((p = skip_value(p, end, depth + 1)) == NULL) return NULL;
        p = skip_space(p, end);
        if (p == end) return NULL;
        if (*p == close) return p + 1;
        if (*p != ',') return NULL;
        p = skip_space(p + 1, end);
      }
    }
    default:
      /* Whatever starts no other kind is tried as a number, so a stray character is refused there. */
      return skip_number(p, end);
  }
}

int json_parse(const char *text, size_t length, json_span *value) {
  const char *end = text + length;
  const char *start = skip_space(text, end);
  const char *after = skip_value(start, end, 0);
  /* The value must be followed by nothing but white space. *value is written only on success. */
  if (after == NULL || skip_space(after, end) != end) return 0;
  value->start = start;
  value->length = (size_t)(after - start);
  return 1;
}

/* Looks at the first character alone, so it relies on the span having come from a successful parse
   or lookup. */
json_kind json_kind_of(json_span value) {
  if (value.length == 0) return JSON_INVALID;
  switch (value.start[0]) {
    case '{':
      return JSON_OBJECT;
    case '[':
      return JSON_ARRAY;
    case '"':
      return JSON_STRING;
    case 't':
      return JSON_TRUE;
    case 'f':
      return JSON_FALSE;
    case 'n':
      return JSON_NULL;
    default:
      return JSON_NUMBER;
  }
}

/* One step through the members or elements of a container span: *cursor is the offset of the
 * next entry (0 before the first). For objects, *key receives the member name. */
static int next_entry(json_span container, size_t *cursor, json_span *key, json_span *value) {
  const char *end = container.start + container.length;
  /* Offset 0 means the opening bracket must be stepped over; later offsets point just after the
     previous value. In "[10,20]" the first call reads from 1 and stores 3, the second skips the
     comma and stores 6, and the third meets the bracket and returns 0. */
  const char *p = container.start + (*cursor == 0 ? 1 : *cursor);
  const int object = container.start[0] == '{';
  p = skip_space(p, end);
  if (p < end && *p == ',') p = skip_space(p + 1, end);
  if (p == end || *p == '}' || *p == ']') return 0;
  if (object) {
    const char *key_end = skip_string(p, end);
    if (key_end == NULL) return 0;
    key->start = p;
    key->length = (size_t)(key_end - p);
    p = skip_space(key_end, end);
    if (p == end || *p != ':') return 0;
    p = skip_space(p + 1, end);
  }
  /* Depth starts at 1 because the value already lies inside a container. */
  const char *after = skip_value(p, end, 1);
  if (after == NULL) return 0;
  value->start = p;
  value->length = (size_t)(after - p);
  *cursor = (size_t)(after - container.start);
  return 1;
}

int json_member(json_span object, const char *name, json_span *value) {
  if (json_kind_of(object) != JSON_OBJECT) return 0;
  size_t cursor = 0;
  json_span key, member;
  while (next_entry(object, &cursor, &key, &member)) {
    if (json_string_equals(key, name)) {
      *value = member;
      return 1;
    }
  }
  return 0;
}

int json_next_element(json_span array, size_t *cursor, json_span *element) {
  if (json_kind_of(array) != JSON_ARRAY) return 0;
  json_span unused;
  return next_entry(array, cursor, &unused, element);
}

/* Writes one to four bytes, which is why the caller's piece holds four. For example, 0xE9 becomes
   C3 A9. */
static size_t put_utf8(char *out, unsigned long code) {
  if (code < 0x80) {
    out[0] = (char)code;
    return 1;
  }
  if (code < 0x800) {
    out[0] = (char)(0xC0 | (code >> 6));
    out[1] = (char)(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = (char)(0xE0 | (code >> 12));
    out[1] = (char)(0x80 | ((code >> 6) & 0x3F));
    out[2] = (char)(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (code >> 18));
  out[1] = (char)(0x80 | ((code >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((code >> 6) & 0x3F));
  out[3] = (char)(0x80 | (code & 0x3F));
  return 4;
}

/* Does not check its digits: skip_string has already done so for any span that reaches
   json_string. */
static unsigned long hex4(const char *p) {
  return (unsigned long)(hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 |
                         hex_value(p[3]));
}

int json_string(json_span value, char *out, size_t size) {
  if (json_kind_of(value) != JSON_STRING || value.length < 2 || size == 0) return 0;
  const char *p = value.start + 1;
  const char *end = value.start + value.length - 1; /* the closing quote */
  size_t n = 0;
  while (p < end) {
    char piece[4];
    size_t length = 1;
    if (*p != '\\') {
      piece[0] = *p++;
    } else {
      p++;
      switch (*p) {
        case 'b': piece[0] = '\b'; break;
        case 'f': piece[0] = '\f'; break;
        case 'n': piece[0] = '\n'; break;
        case 'r': piece[0] = '\r'; break;
        case 't': piece[0] = '\t'; break;
        case 'u': {
          unsigned long code = hex4(p + 1);
          /* Leaves p on the last hex digit; the shared p++ after the switch then moves past the
             escape. */
          p += 4;
          /* A high surrogate followed by an escaped low one is one character; a lone surrogate
           * has no UTF-8 form and is refused. */
          if (code >= 0xD800 && code <= 0xDBFF && end - p > 6 && p[1] == '\\' && p[2] == 'u') {
            unsigned long low = hex4(p + 3);
            if (low < 0xDC00 || low > 0xDFFF) return 0;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          } else if (code >= 0xD800 && code <= 0xDFFF) {
            return 0;
          }
          /* A decoded NUL would end the C string early and let strcmp match on a mere prefix. */
          if (code == 0) return 0;
          length = put_utf8(piece, code);
          break;
        }
        default: piece[0] = *p; break; /* " \ / */
      }
      p++;
    }
    /* Using >= keeps one byte for the final NUL. On failure, out may hold a partial text without a
       terminator. */
    if (n + length >= size) return 0;
    memcpy(out + n, piece, length);
    n += length;
  }
  out[n] = '\0';
  return 1;
}

int json_string_equals(json_span value, const char *text) {
  char decoded[256];
  /* A text of 256 bytes or more never matches, since it could not fit in decoded with its NUL. */
  if (strlen(text) >= sizeof decoded) return 0;
  return json_string(value, decoded, sizeof decoded) && strcmp(decoded, text) == 0;
}

int json_integer(json_span value, long long *out) {
  if (json_kind_of(value) != JSON_NUMBER) return 0;
  const char *p = value.start;
  const char *end = value.start + value.length;
  const int negative = *p == '-';
  if (negative) p++;
  long long result = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return 0; /* a fraction or an exponent */
    const int digit = *p - '0';
    /* Tests for overflow before multiplying. With a 64-bit long long, 922337203685477580 may still
       take the digit 7, but 8 is refused. */
    if (result > (LLONG_MAX - digit) / 10) return 0;
    result = result * 10 + digit;
  }
  *out = negative ? -result : result;
  return 1;
}
