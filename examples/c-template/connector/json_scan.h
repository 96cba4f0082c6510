/* A small JSON reader for a connector: it finds members and array elements inside a message as
 * spans of the original text, and decodes only the strings and integers the connector needs.
 *
 * Nothing is copied and nothing is allocated: a span points into the caller's buffer. Every
 * function checks the text it walks over, so a malformed message is reported (as a failure
 * return) instead of being read past its end. Values the connector only passes back to the host
 * (its identity, a protocol identity, a number from the gateway) are echoed as their spans. */
#ifndef JSON_SCAN_H
#define JSON_SCAN_H

#include <stddef.h>

typedef struct {
  const char *start;
  size_t length;
} json_span;

/* The kinds of value, told apart by their first character. */
typedef enum {
  JSON_INVALID,
  JSON_OBJECT,
  JSON_ARRAY,
  JSON_STRING,
  JSON_NUMBER,
  JSON_TRUE,
  JSON_FALSE,
  JSON_NULL
} json_kind;

/* The one JSON value that fills `text` (white space around it allowed); 0 when the text is not
 * exactly one well-formed value. */
int json_parse(const char *text, size_t length, json_span *value);

json_kind json_kind_of(json_span value);

/* The value of member `name` of an object: 1 found, 0 absent or `object` is not an object. */
int json_member(json_span object, const char *name, json_span *value);

/* Walks an array: start with *cursor = 0; each call gives the next element and returns 1, or
 * returns 0 after the last one (or when `array` is not an array). */
int json_next_element(json_span array, size_t *cursor, json_span *element);

/* Decodes a string value into `out` as UTF-8 with a final NUL: 1 on success, 0 when the value is
 * not a string, holds a NUL character, or does not fit in `size` bytes. */
int json_string(json_span value, char *out, size_t size);

/* Whether a string value equals `text` exactly, escapes decoded. */
int json_string_equals(json_span value, const char *text);

/* An integer value (no fraction, no exponent) within the range of long long: 1 on success. */
int json_integer(json_span value, long long *out);

#endif
