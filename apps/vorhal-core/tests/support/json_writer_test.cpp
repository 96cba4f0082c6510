/*
 * Pins the exact bytes the JSON writer produces, through the one-shot to_pretty and to_compact and
 * through the streaming Writer. Expected text is either spelled out or obtained by another route,
 * such as parsing a streamed record and printing the resulting value. Where a sink is installed,
 * the output is split between the chunks handed over and what is still in text(), so the two are
 * joined before comparing. Writer calls must be balanced: a key is followed by one value, and
 * every container opened is closed before its text is compared.
 */
#include "support/json_writer.h"

#include <gtest/gtest.h>

namespace vorhal::json {
namespace {

// A parse error is recorded as a non-fatal failure and a default Value is returned, so the calling
// test carries on. The message operands, v.error() among them, are evaluated only when the
// expectation fails, so error() is not read from a successful result.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
  return v ? *v : Value();
}

TEST(JsonWriter, PrettyAndCompactFormsOfANestedValue) {
  // Keys arrive unsorted at both object levels (z, a, m, d, u and b before a), so echoing the
  // input order cannot pass. The value of "u" is 2^64 - 1, which fits neither a signed 64-bit
  // integer nor a double exactly; getting all its digits back shows it stayed an unsigned integer.
  const Value v =
      parsed(R"({"z": [1, [], {}, [2, {"b": null, "a": true}]], "a": {"y": {}, "x": "s"},
                            "m": -5, "d": 2.5, "u": 18446744073709551615})");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": \"s\",\n"
            "    \"y\": {}\n"
            "  },\n"
            "  \"d\": 2.5,\n"
            "  \"m\": -5,\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"z\": [\n"
            "    1,\n"
            "    [],\n"
            "    {},\n"
            "    [\n"
            "      2,\n"
            "      {\n"
            "        \"a\": true,\n"
            "        \"b\": null\n"
            "      }\n"
            "    ]\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_compact(v), R"({"a":{"x":"s","y":{}},"d":2.5,"m":-5,"u":18446744073709551615,)"
                           R"("z":[1,[],{},[2,{"a":true,"b":null}]]})");
  // Even in pretty style, empty containers and a lone scalar take no line break or indentation.
  EXPECT_EQ(to_pretty(Value(Object())), "{}");
  EXPECT_EQ(to_pretty(Value(Array())), "[]");
  EXPECT_EQ(to_pretty(Value("x")), "\"x\"");
}

TEST(JsonWriter, KeysSortByBytes) {
  // Byte order: upper case before lower case, U+00E9 (C3 A9) after ASCII, and a prefix first.
  const Value v = parsed(R"({"b": 1, "a": 2, "B": 3, "\u00e9": 4, "ab": 5})");
  // The last key was given as an escape but comes out as its raw UTF-8 bytes C3 A9.
  EXPECT_EQ(to_compact(v), "{\"B\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xC3\xA9\":4}");
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string_view raw;
    std::string_view quoted;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"/\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.raw);
    EXPECT_EQ(out, c.quoted);
    // The reader gives the same bytes back.
    EXPECT_EQ(parsed(out).as_string(), c.raw);
  }
}

// Escapes are looked for sixteen bytes at a time: each byte that needs one (and bytes at the
// edges of what does not) is placed at every offset of strings that cross a block boundary.
TEST(JsonWriter, EscapesAreFoundAtEveryOffset) {
  // Here quoted is the escaped form without surrounding quotes, unlike the table in the previous
  // test; the loop adds the quotes together with the filler.
  const struct {
    std::string_view raw;
    std::string_view quoted;
  } cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\x1F", R"(\u001f)"},
      {"\n", R"(\n)"},
      {std::string_view("\0", 1), R"(\u0000)"},
      {" ", " "},
      {"\x7F", "\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    for (std::size_t length = 0; length <= 40; ++length) {
      // The filler is split as at bytes before and length - at after, which gives 861 placements
      // per case. With at = 15 the two bytes of C3 A9 fall on offsets 15 and 16, on either side of
      // a block boundary.
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        std::string out = "x";  // appends to what is there
        append_quoted(out, before + std::string(c.raw) + after);
        EXPECT_EQ(out, "x\"" + before + std::string(c.quoted) + after + "\"")
            << "length " << length << " at " << at;
      }
    }
  }
}
TEST(JsonWriter, NumbersKeepTheirKind) {
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal. 1.0 must keep its ".0", or it would read back as an integer. 1e300 *
  // 1e300 overflows to infinity, which JSON cannot express, hence null.
  const struct {
    Value value;
    std::string_view text;
  } cases[] = {
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1e+21"},
      // The fixed spelling is the shorter one here; it is the double's exact value.
      {Value(123456789012345680000.0), "123456789012345683968.0"},
      {Value(5e-324), "5e-324"},
      {Value(1e300 * 1e300), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(c.value), c.text);
    // Infinity was written as null, so reading it back cannot give a double again.
    if (c.text == "null") continue;
    const Value back = parsed(c.text);
    // The kind needs its own check: Boost.JSON treats an int64 and a uint64 holding the same
    // number as equal.
    EXPECT_EQ(back.kind(), c.value.kind() == boost::json::kind::uint64 ? boost::json::kind::uint64
                                                                       : c.value.kind())
        << c.text;
    // -0.0 also equals 0.0 here, so the sign is pinned by the text comparison above, not by this
    // line.
    EXPECT_EQ(back, c.value) << c.text;
  }
}

TEST(JsonWriter, RecordsKeepDeclaredOrder) {
  for (const Style style : {Style::kCompact, Style::kPretty}) {
    Writer w(style);
    w.begin_object();
    w.key("schema");
    w.string("s");
    w.key("version");
    w.u64(1);
    w.key("events");
    w.begin_array();
    w.begin_object();
    w.key("sequence");
    w.u64(1);
    w.end_object();
    w.end_array();
    w.key("empty");
    // Nothing is written between begin and end, and the pretty form must still be "[]", so the
    // line break belongs to the first element and not to the opening bracket.
    w.begin_array();
    w.end_array();
    w.key("payload");
    // Members of a generic value are sorted even though the record around it is not: b, a comes
    // out as a, b, while "payload" stays where it was written.
    w.value(parsed(R"({"b": [], "a": 0})"));
    w.key("offset");
    w.i64(-3);
    w.key("ok");
    w.boolean(false);
    w.key("none");
    w.null();
    w.end_object();
    if (style == Style::kCompact) {
      EXPECT_EQ(w.text(), R"({"schema":"s","version":1,"events":[{"sequence":1}],"empty":[],)"
                          R"("payload":{"a":0,"b":[]},"offset":-3,"ok":false,"none":null})");
    } else {
      EXPECT_EQ(w.text(),
                "{\n  \"schema\": \"s\",\n  \"version\": 1,\n  \"events\": [\n    {\n"
                "      \"sequence\": 1\n    }\n  ],\n  \"empty\": [],\n  \"payload\": {\n"
                "    \"a\": 0,\n    \"b\": []\n  },\n  \"offset\": -3,\n  \"ok\": false,\n"
                "  \"none\": null\n}");
    }
  }
}

TEST(JsonWriter, OutputReadsBackAsTheSameValue) {
  const std::string_view texts[] = {
      R"({"k":[1,-2,3.25,"\u0000x\ud83d\ude00",{"":{}}],"n":null,"t":true,"e":1e-7})",
      R"([[[]],{"a":{"b":{"c":[0.5,1e100,-1.5e-300]}}}])",
  };
  for (const auto text : texts) {
    const Value v = parsed(text);
    // Values are compared, not texts, since the writer sorts members and may spell a number
    // differently from the input.
    EXPECT_EQ(parsed(to_compact(v)), v) << text;
    EXPECT_EQ(parsed(to_pretty(v)), v) << text;
  }
}

}  // namespace
}  // namespace vorhal::json

namespace vorhal::json {
namespace {

// A record written member by member in an order of its own, with nested records, arrays, empty
// containers and a generic value inside.
void write_sample_record(Writer& w) {
  w.begin_object();
  // The order zeta, Beta, alpha, é differs from the byte order Beta, alpha, zeta, é, and the
  // nested y, x is reversed too. Declared and sorted output can therefore not be mistaken for each
  // other.
  w.key("zeta");
  w.begin_array();
  w.begin_object();
  w.key("y");
  w.u64(1);
  w.key("x");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("Beta");
  w.string("B");
  w.key("alpha");
  w.value(parsed(R"({"q": [true, null], "p": {"s": 1.5, "r": "t"}})"));
  w.key("\xc3\xa9");  // sorts after every ASCII key by its bytes
  w.boolean(false);
  w.end_object();
}

TEST(JsonWriter, SortedMembersModePrintsARecordLikeItsGenericValue) {
  Writer declared(Style::kCompact);
  write_sample_record(declared);
  // The reference value comes from the unsorted compact text of the same calls, so the sorted
  // writer is compared with the ordinary printing of equal data.
  const Value generic = parsed(declared.text());

  for (const Style style : {Style::kCompact, Style::kPretty}) {
    for (const bool with_sink : {false, true}) {
      Writer sorted(style);
      sorted.set_sorted_members(true);
      std::string handed_over;
      if (with_sink) {
        sorted.set_sink([&](std::string_view chunk) { handed_over += chunk; }, 1);
      }
      write_sample_record(sorted);
      // Without a sink handed_over stays empty and text() holds everything; with one, text() holds
      // just the remainder.
      const std::string text = handed_over + sorted.text();
      EXPECT_EQ(text, style == Style::kCompact ? to_compact(generic) : to_pretty(generic))
          << "pretty=" << (style == Style::kPretty) << " sink=" << with_sink;
    }
  }
}

TEST(JsonWriter, SinkReceivesEverythingInOrder) {
  const Value v = parsed(R"([{"b": 1, "a": [1, 2, 3]}, "x", {"c": {}}, 4.5])");
  Writer w(Style::kPretty);
  std::string handed_over;
  int calls = 0;
  w.set_sink(
      [&](std::string_view chunk) {
        handed_over += chunk;
        ++calls;
      },
      4);
  w.value(v);
  // More than one call shows that the text leaves in pieces and is not delivered in a single
  // block.
  EXPECT_GT(calls, 1);
  EXPECT_EQ(handed_over + w.text(), to_pretty(v));
}

}  // namespace
}  // namespace vorhal::json

namespace vorhal::json {
namespace {

// The position of a name here is the member number passed to the callback of write_shaped_record,
// so reordering the names means renumbering its cases. They match the keys of write_sample_record,
// which supplies the expected value.
constexpr RecordShape<4> kSampleShape({"zeta", "Beta", "alpha", "\xc3\xa9"});

TEST(JsonWriter, ShapeOrdersMembersByTheirBytes) {
  // Both arrays list member numbers by output position: sorted {1, 2, 0, 3} puts member 1, "Beta",
  // first and member 0, "zeta", third.
  EXPECT_EQ(kSampleShape.declared, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
  // "Beta" < "alpha" < "zeta" < "é" by bytes.
  EXPECT_EQ(kSampleShape.sorted, (std::array<std::uint8_t, 4>{1, 2, 0, 3}));
}

// The sample record above, given through a shape, with one member left out on request.
void write_shaped_record(Writer& w, std::uint64_t absent) {
  // Bit i of absent leaves out member i, so 1 << 1 drops "Beta" and 0 keeps all four. The callback
  // writes no key of its own, just one complete value for the member asked for.
  w.record(
      kSampleShape,
      [&](std::size_t member) {
        switch (member) {
          case 0:
            w.begin_array();
            w.begin_object();
            w.key("y");
            w.u64(1);
            w.key("x");
            w.begin_object();
            w.end_object();
            w.end_object();
            w.begin_array();
            w.end_array();
            return w.end_array();
          case 1:
            return w.string("B");
          case 2:
            return w.value(parsed(R"({"q": [true, null], "p": {"s": 1.5, "r": "t"}})"));
          default:
            return w.boolean(false);
        }
      },
      absent);
}

TEST(JsonWriter, ShapedRecordsStreamInEitherOrder) {
  for (const std::uint64_t absent : {std::uint64_t{0}, std::uint64_t{1} << 1}) {
    Writer declared(Style::kCompact);
    write_sample_record(declared);
    Value generic = parsed(declared.text());
    // Matches bit 1 of the mask, so that the reference value lacks the same member as the shaped
    // record.
    if (absent) generic.as_object().erase("Beta");

    for (const Style style : {Style::kCompact, Style::kPretty}) {
      SCOPED_TRACE(::testing::Message() << "pretty=" << (style == Style::kPretty)
                                      << " absent=" << absent);
      Writer in_order(style);
      write_shaped_record(in_order, absent);
      EXPECT_EQ(parsed(in_order.text()), generic);
      EXPECT_EQ(in_order.text().find("Beta") == std::string::npos, absent != 0);
      // Value equality ignores member order, so the declared order needs this check of its own:
      // sorted output would have alpha before zeta.
      EXPECT_LT(in_order.text().find("zeta"), in_order.text().find("alpha"));

      // Sorted: the same text as the generic value, and handed over while the record is still
      // being written (nothing waits for the object to close).
      Writer sorted(style);
      sorted.set_sorted_members(true);
      std::string handed_over;
      int calls = 0;
      sorted.set_sink(
          [&](std::string_view chunk) {
            handed_over += chunk;
            ++calls;
          },
          1);
      write_shaped_record(sorted, absent);
      EXPECT_EQ(handed_over + sorted.text(),
                style == Style::kCompact ? to_compact(generic) : to_pretty(generic));
      EXPECT_GT(calls, 3);
    }
  }
}

TEST(JsonWriter, CompactTextIsLaidOutLikeTheValueItself) {
  // The fourth text has brackets, commas, colons and escaped quotes inside strings, which must not
  // be taken for structure. Its "l" is a single backslash, so the quote after the escaped pair
  // really closes the string, whereas in "m" the last escape is a quote that does not.
  const std::string_view texts[] = {
      R"({})",
      R"([])",
      R"({"a":[],"b":{},"c":[{}],"d":[[]]})",
      R"({"k":"a\"},[:{\\","l":"\\","m":"\\\"","n":"é\u0001\t"})",
      R"({"z":[1,-2,3.25,null,true,false,{"y":{"x":[0.5]}}]})",
  };
  for (const auto text : texts) {
    const Value v = parsed(text);
    // At the top and inside two levels of a record.
    for (const int depth : {0, 2}) {
      Writer direct(Style::kPretty);
      Writer from_text(Style::kPretty);
      for (Writer* w : {&direct, &from_text}) {
        // Each round leaves the writer just after a key, waiting for a value. At depth 2 the value
        // under test starts two levels in, and the re-laid text must pick up that indentation.
        for (int i = 0; i < depth; ++i) {
          w->begin_object();
          w->key("outer");
        }
      }
      direct.value(v);
      from_text.compact_value(to_compact(v));
      for (Writer* w : {&direct, &from_text}) {
        for (int i = 0; i < depth; ++i) w->end_object();
      }
      EXPECT_EQ(from_text.text(), direct.text()) << text << " at depth " << depth;
    }
    Writer compact(Style::kCompact);
    // In compact style the text must come out unchanged.
    compact.compact_value(to_compact(v));
    EXPECT_EQ(compact.text(), to_compact(v));
  }
}

}  // namespace
}  // namespace vorhal::json
