/* Checks the C kit's JSON reader (kits/c/vorhal_connector.h) on the inputs that matter for a
 * connector reading host messages: malformed and truncated text, nesting,
 * escapes, look-ups that must not match nested members, and integer bounds. Exit status 0 when
 * every case holds; each failing case is printed. */
#include "../c/vorhal_connector.h"

static int failures;

static void check(int condition, const char* what) {
  if (!condition) {
    printf("FAIL: %s\n", what);
    failures++;
  }
}

static int parses(const char* text) {
  vhc_span value;
  return vhc_json_parse(text, strlen(text), &value);
}

static vhc_span parse(const char* text) {
  vhc_span value = {text, 0};
  if (!vhc_json_parse(text, strlen(text), &value)) printf("FAIL: does not parse: %s\n", text);
  return value;
}

int main(void) {
  /* Whole documents: accepted and refused. */
  static const char* const accepted[] = {
      "{}",
      " [ ] ",
      "{\"a\":[1,-0.5,2e10,1E-3,true,false,null,\"x\"]}",
      "\"\\u00e9\\n\"",
      "{\"a\":{\"b\":{}}}\r\n",
  };
  static const char* const refused[] = {
      "",      "{",          "{\"a\"}",     "{\"a\":}", "{\"a\":1,}",  "[1,]",
      "[1 2]", "{\"a\":1}x", "01",          "-",        "1.",          "1e",
      ".5",    "tru",        "\"a",         "\"\\x\"",  "\"\\u12g4\"", "\"tab\tinside\"",
      "{a:1}", "[1]]",       "{\"a\":1}{}",
  };
  for (size_t i = 0; i < sizeof accepted / sizeof *accepted; i++)
    check(parses(accepted[i]), accepted[i]);
  for (size_t i = 0; i < sizeof refused / sizeof *refused; i++)
    check(!parses(refused[i]), refused[i]);

  /* Nesting: 128 levels are read, 129 are refused. */
  char deep[400];
  for (int levels = 128; levels <= 129; levels++) {
    memset(deep, '[', (size_t)levels);
    memset(deep + levels, ']', (size_t)levels);
    deep[2 * levels] = '\0';
    check(parses(deep) == (levels == 128), levels == 128 ? "128 levels" : "129 levels");
  }

  /* Members: found at the top level only, by their decoded names. */
  vhc_span message =
      parse("{\"inner\":{\"type\":\"nested\"},\"t\\u0079pe\":\"host.start\",\"n\":7}");
  vhc_span value;
  check(vhc_json_member(message, "type", &value) && vhc_json_string_equals(value, "host.start"),
        "member with an escaped name");
  check(!vhc_json_member(message, "missing", &value), "absent member");
  check(vhc_json_member(message, "inner", &value) && *value.start == '{', "object member");
  check(!vhc_json_member(value, "n", &value), "a nested object does not see its parent's members");

  /* Arrays: every element in order, then the end. */
  vhc_span array = parse("[ {\"fileDescriptor\":64} , {\"fileDescriptor\":65} ]");
  size_t cursor = 0;
  long long fd = 0, expected = 64;
  vhc_span element;
  int count = 0;
  while (vhc_json_next(array, &cursor, &element)) {
    check(vhc_json_member(element, "fileDescriptor", &value) && vhc_json_integer(value, &fd) &&
              fd == expected++,
          "array element");
    count++;
  }
  check(count == 2, "two elements");
  cursor = 0;
  check(!vhc_json_next(parse("[]"), &cursor, &element), "empty array");

  /* Strings: escapes, surrogate pairs, and what cannot be decoded. */
  char text[16];
  check(vhc_json_string(parse("\"a\\\"\\\\\\/\\t\""), text, sizeof text) &&
            strcmp(text, "a\"\\/\t") == 0,
        "simple escapes");
  check(vhc_json_string(parse("\"\\ud83d\\udca9\""), text, sizeof text) &&
            strcmp(text, "\xf0\x9f\x92\xa9") == 0,
        "surrogate pair");
  check(!vhc_json_string(parse("\"\\ud83d\""), text, sizeof text), "lone high surrogate");
  check(!vhc_json_string(parse("\"\\udca9x\""), text, sizeof text), "lone low surrogate");
  check(!vhc_json_string(parse("\"\\u0000\""), text, sizeof text), "NUL character");
  check(!vhc_json_string(parse("\"0123456789abcdef\""), text, sizeof text),
        "too long for the buffer");
  check(vhc_json_string(parse("\"0123456789abcde\""), text, sizeof text),
        "exactly fits the buffer");
  check(!vhc_json_string(parse("12"), text, sizeof text), "not a string");
  /* A string that cannot be decoded leaves the empty string, never a cut or unterminated part
   * of it (the buffer is filled with 'x' first, so a missing NUL shows). */
  {
    static const char* const undecodable[] = {
        "\"0123456789abcdef\"",
        "\"abc\\u0000\"",
        "\"abc\\ud83d\"",
        /* cut inside a character written as an escape: eight of two bytes each */
        "\"\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\"",
        "12",
    };
    for (size_t i = 0; i < sizeof undecodable / sizeof *undecodable; i++) {
      memset(text, 'x', sizeof text);
      check(!vhc_json_string(parse(undecodable[i]), text, sizeof text) && text[0] == '\0',
            undecodable[i]);
    }
  }

  /* Integers: whole numbers within long long only. */
  long long n = 0;
  check(vhc_json_integer(parse("9223372036854775807"), &n) && n == 9223372036854775807LL,
        "largest");
  check(!vhc_json_integer(parse("9223372036854775808"), &n), "one past the largest");
  check(vhc_json_integer(parse("-64"), &n) && n == -64, "negative");
  check(!vhc_json_integer(parse("64.0"), &n), "fraction");
  check(!vhc_json_integer(parse("6e1"), &n), "exponent");
  check(!vhc_json_integer(parse("\"64\""), &n), "string");

  if (failures == 0) printf("all cases hold\n");
  return failures == 0 ? 0 : 1;
}
