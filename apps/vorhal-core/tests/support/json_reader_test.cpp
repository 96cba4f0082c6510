/*
 * Pins down what the JSON reader accepts, which values it yields, and the exact text and position
 * of its errors. Two paths are driven: parse, which turns a whole text into a generic value, and
 * Cursor, which typed record readers step through member by member. The sample record follows one
 * order: begin_document, then the reads joined by &&, then end_document, with cursor.error()
 * consulted once a step has returned false. Both paths are held to the same nesting limit.
 */
#include "support/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "support/json_writer.h"
#include "support/redact.h"

namespace vorhal::json {
namespace {

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode hands the bytes over unchanged, which matters because the suite includes files
  // that are not valid UTF-8.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the error text, or "<accepted>" when the parse succeeds, so that a case which should fail
// but does not shows up as an ordinary string mismatch and error() is not called on a result that
// holds a value.
std::string parse_error(std::string_view text, ReadOptions options = {}) {
  auto result = parse(text, options);
  return result ? std::string("<accepted>") : result.error();
}

// ---- JSONTestSuite ----

// y_ files this reader rejects on purpose, with the reason. Every y_ file of the suite fits the
// nesting limit and the double range, so none needs an exception today.
const std::map<std::string, std::string>& accepted_exceptions() {
  static const std::map<std::string, std::string> exceptions;
  return exceptions;
}

// What the reader does with each implementation-defined file: true accepts.
const std::map<std::string, bool>& implementation_defined_decisions() {
  static const std::map<std::string, bool> decisions = {
      // Underflow reads as zero; integers beyond 64 bits read as the nearest double.
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      // A number outside the double range is invalid JSON here.
      {"i_number_huge_exp.json", false},
      {"i_number_neg_int_huge_exp.json", false},
      {"i_number_pos_double_huge_exp.json", false},
      {"i_number_real_neg_overflow.json", false},
      {"i_number_real_pos_overflow.json", false},
      // Lone surrogate escapes are errors unless ReadOptions::replace_lone_surrogates is set.
      {"i_object_key_lone_2nd_surrogate.json", false},
      {"i_string_1st_surrogate_but_2nd_missing.json", false},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},
      {"i_string_incomplete_surrogate_pair.json", false},
      {"i_string_incomplete_surrogates_escape_valid.json", false},
      {"i_string_invalid_lonely_surrogate.json", false},
      {"i_string_invalid_surrogate.json", false},
      {"i_string_inverted_surrogates_U+1D11E.json", false},
      {"i_string_lone_second_surrogate.json", false},
      // Input must be well-formed UTF-8 (no overlongs, encoded surrogates, > U+10FFFF, BOM).
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_lone_utf8_continuation_byte.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes_null.json", false},
      {"i_string_truncated-utf-8.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
      // Deeper than the nesting limit.
      {"i_structure_500_nested_arrays.json", false},
  };
  return decisions;
}

// The first letter of a file name selects the rule: y must parse, n must not, and i must match the
// decision table. Any other first letter is a failure, so a stray file in the directory is
// noticed.
TEST(JsonReaderSuite, EveryFileGetsItsExpectedResult) {
  const std::filesystem::path dir =
      std::filesystem::path(VORHAL_TESTDATA_DIR) / "json/test_parsing";
  std::size_t counts[3] = {0, 0, 0};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    const auto result = parse(text);
    switch (name[0]) {
      case 'y':
        ++counts[0];
        if (accepted_exceptions().contains(name)) {
          EXPECT_FALSE(result.has_value()) << name;
        } else {
          // The streamed part of a gtest assertion is evaluated only when the assertion fails, so
          // error() is reached only for a result that holds no value. The same holds for the
          // ASSERT_TRUE lines further down that stream an error.
          EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
        }
        break;
      case 'n':
        ++counts[1];
        EXPECT_FALSE(result.has_value()) << name;
        break;
      case 'i': {
        ++counts[2];
        const auto decision = implementation_defined_decisions().find(name);
        // This has to be an ASSERT: it leaves the test when the file has no entry, before the next
        // line would dereference the end iterator.
        ASSERT_NE(decision, implementation_defined_decisions().end()) << "no decision for " << name;
        EXPECT_EQ(result.has_value(), decision->second) << name;
        break;
      }
      default:
        ADD_FAILURE() << "unexpected file " << name;
    }
  }
  // Fixed totals catch a test data directory that is empty or incomplete, which the loop alone
  // would pass without a single check.
  EXPECT_EQ(counts[0], 95u);
  EXPECT_EQ(counts[1], 188u);
  // Each i_ file was found in the table above, and file names are unique within a directory, so
  // equal counts also prove that no table entry is left without its file.
  EXPECT_EQ(counts[2], implementation_defined_decisions().size());
}

TEST(JsonReaderSuite, LoneSurrogatesReadAsReplacementWhenAsked) {
  const ReadOptions replace{.replace_lone_surrogates = true};
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {R"(["\uD800"])", "\xEF\xBF\xBD"},
      {R"(["\uDC00x"])", "\xEF\xBF\xBDx"},
      // The escape after a lone leading surrogate is read on its own.
      {R"(["\uD800\u0041"])",
       "\xEF\xBF\xBD"
       "A"},
      {R"(["\uD800\uD800\uDC00"])", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(["\uD83D\uDE00"])", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, replace);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->as_array().at(0).as_string(), c.expected) << c.text;
  }
  // Without the option the same text is an error. Column 8 is the last hex digit of the escape,
  // the point at which the value is known to be a leading surrogate.
  EXPECT_EQ(parse_error(R"(["\uD800"])"),
            "lone leading surrogate in hex escape at line 1 column 8");
}

// ---- diagnostics ----

TEST(JsonReaderErrors, MessagesAndPositions) {
  // Lines and columns count from 1, and column 0 means that nothing has been read on that line.
  // Columns count bytes, not characters: a string holding just E2 82 fails at column 5, the
  // closing quote where a third byte was due. A syntax error names the byte that does not fit,
  // such as the bracket after a trailing comma, whereas an out-of-range number names its last
  // byte, column 6 for [1e400].
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[x]", "expected value at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"[\"\\u12G4\"]", "invalid escape at line 1 column 7"},
      {"[\"a\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 4"},
      {"[\"\xC0\x80\"]", "invalid UTF-8 at line 1 column 3"},
      {"[\"\xED\xA0\x80\"]", "invalid UTF-8 at line 1 column 4"},
      {"[\"\xF4\x90\x80\x80\"]", "invalid UTF-8 at line 1 column 4"},
      {"[\"\xE2\x82\"]", "invalid UTF-8 at line 1 column 5"},
      {"[1,\n  2,\n  x]", "expected value at line 3 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// The first error sticks. After it, value, skip and end_document all return false and the message
// stays as it was, although the array itself is well formed and could have been read. Record
// readers rely on this: they chain calls and look at the error once, at the end.
TEST(JsonReaderErrors, NoReadSucceedsAfterAnError) {
  Cursor cursor("[1, true]");
  std::string s;
  ASSERT_TRUE(cursor.begin_document());
  EXPECT_FALSE(cursor.string(s));
  const std::string first = cursor.error();
  EXPECT_EQ(first, "invalid type: sequence, expected a string at line 1 column 1");
  Value v;
  EXPECT_FALSE(cursor.value(v));
  EXPECT_FALSE(cursor.skip());
  EXPECT_FALSE(cursor.end_document());
  EXPECT_EQ(cursor.error(), first);
}

// ---- generic values ----

TEST(JsonReaderValues, NumbersReadAsTheirKind) {
  // The written form decides the kind. A plain integer is int64 if it fits, else uint64, else
  // double, so 9223372036854775808 (2^63) is the first to turn uint64 and 18446744073709551616
  // (2^64) the first to turn double. Below the int64 minimum there is no unsigned step, so the
  // value goes straight to double. A fraction or an exponent makes a double even when the value is
  // whole, as in 2.0 and 1e0.
  const struct {
    std::string_view text;
    boost::json::kind kind;
    double as_double;
  } cases[] = {
      {"0", boost::json::kind::int64, 0},
      {"-0", boost::json::kind::int64, 0},
      {"42", boost::json::kind::int64, 42},
      {"-42", boost::json::kind::int64, -42},
      {"9223372036854775807", boost::json::kind::int64, 9223372036854775807.0},
      {"-9223372036854775808", boost::json::kind::int64, -9223372036854775808.0},
      {"9223372036854775808", boost::json::kind::uint64, 9223372036854775808.0},
      {"18446744073709551615", boost::json::kind::uint64, 18446744073709551615.0},
      {"18446744073709551616", boost::json::kind::double_, 18446744073709551616.0},
      {"-9223372036854775809", boost::json::kind::double_, -9223372036854775809.0},
      {"2.0", boost::json::kind::double_, 2.0},
      {"1e0", boost::json::kind::double_, 1.0},
      {"1E+2", boost::json::kind::double_, 100.0},
      {"0.1", boost::json::kind::double_, 0.1},
      {"1e-400", boost::json::kind::double_, 0.0},
      {"5e-324", boost::json::kind::double_, 5e-324},
      {"1.7976931348623157e308", boost::json::kind::double_, 1.7976931348623157e308},
      // Correct rounding of a long digit string (halfway case just above 2^53 + 1).
      {"9007199254740993.0000000000000000001", boost::json::kind::double_, 9007199254740994.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(v->to_number<double>(), c.as_double) << c.text;
  }
  auto negative_zero = parse("-0.0");
  ASSERT_TRUE(negative_zero.has_value());
  // Negative zero compares equal to zero, so the sign bit has to be checked by itself. The integer
  // form -0 in the table above has no sign to keep and reads as int64 zero.
  EXPECT_TRUE(std::signbit(negative_zero->as_double()));
  // The largest finite double is about 1.7977e308, so 1.8e308 overflows. Underflow is treated
  // differently: 1e-400 in the table reads as zero.
  EXPECT_EQ(parse_error("1.8e308"), "number out of range at line 1 column 7");
}

// The signed readers of fixed records: each type's whole range, one past either end refused.
TEST(JsonReaderValues, SignedIntegersKeepToTheirRange) {
  const struct {
    std::string_view text;
    bool wide;  // i64 rather than i32
    std::int64_t value;
    // An empty text marks a case that must succeed; otherwise value is not looked at.
    std::string_view error;
  } cases[] = {
      {"2147483647", false, 2147483647, ""},
      {"-2147483648", false, -2147483648LL, ""},
      {"-0", false, 0, ""},
      {"2147483648", false, 0,
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", false, 0,
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"9223372036854775807", true, 9223372036854775807LL, ""},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), ""},
      {"-1797328677142", true, -1797328677142LL, ""},
      {"9223372036854775808", true, 0,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", true, 0,
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"99999999999999999999", true, 0,
       "invalid value: integer `99999999999999999999`, expected i64 at line 1 column 20"},
      {"1.0", true, 0, "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"\"1\"", true, 0, "invalid type: string \"1\", expected i64 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    Cursor cursor(c.text);
    std::int64_t value = 0;
    std::int32_t narrow = 0;
    ASSERT_TRUE(cursor.begin_document()) << c.text;
    // One table serves both widths. The i32 result lands in narrow and is widened on the next
    // line, so that the comparison below works on int64 in either case.
    const bool read = c.wide ? cursor.i64(value) : cursor.i32(narrow);
    if (!c.wide) value = narrow;
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << cursor.error();
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
      EXPECT_EQ(cursor.error(), c.error) << c.text;
    }
  }
}

// Generic objects let a repeated name overwrite the earlier value, at the top level and in nested
// objects: "a" goes from 1 to "last" and "x" from 1 to [2], with each name counted once. Records
// behave differently and refuse the repeat as a duplicate field.
TEST(JsonReaderValues, RepeatedMemberKeepsLastValue) {
  auto v = parse(R"({"a": 1, "b": {"x": 1, "x": [2]}, "a": "last"})");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("a").as_string(), "last");
  EXPECT_EQ(o.at("b").as_object().size(), 1u);
  EXPECT_EQ(o.at("b").at("x").as_array().at(0).as_int64(), 2);
}

TEST(JsonReaderValues, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00", "é€😀"])");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Array& a = v->as_array();
  // The length is spelled out because the decoded text holds a NUL, at which a plain C string
  // would end. The 18 bytes are nine single-byte characters followed by 2, 3 and 4 bytes of UTF-8.
  // The second element holds the last three characters unescaped and must give the same nine
  // bytes.
  EXPECT_EQ(a.at(0).as_string(),
            std::string_view("\"\\/\b\f\n\r\t\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 18));
  EXPECT_EQ(a.at(1).as_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// Strings are scanned in blocks of 16 and 8 bytes before a byte-by-byte tail, so every byte
// that needs a closer look is placed at every offset of strings long enough to cross both block
// sizes, and read as a value, as a member name and through a record's string read.
TEST(JsonReaderValues, SpecialBytesAreFoundAtEveryOffset) {
  struct Case {
    std::string_view raw;         // as written inside the quotes
    std::string_view decoded;     // what it reads as, when valid
    // Null means that the case is valid and decoded applies.
    const char* error;            // error text without its position, when invalid
    // A bare C3 is a correct lead byte, so the fault only shows at the byte after it, be that a
    // padding letter or the closing quote.
    std::size_t error_after = 0;  // the error names the byte this far past the special one
  };
  const Case cases[] = {
      {"\\n", "\n", nullptr},
      {"\\u00e9", "\xC3\xA9", nullptr},
      {"\xC3\xA9", "\xC3\xA9", nullptr},
      {"\x7F", "\x7F", nullptr},
      {"\x1F", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xFF", "", "invalid UTF-8"},
      {"\xC3", "", "invalid UTF-8", 1},  // found at the byte that should continue it
  };
  for (const Case& c : cases) {
    // Length counts the padding around the special bytes, and at is how much of it comes first.
    // That makes 861 placements for each case, from no padding at all to 40 bytes wholly before or
    // wholly after.
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        const std::string inner = before + std::string(c.raw) + after;
        const std::string expected = before + std::string(c.decoded) + after;
        SCOPED_TRACE(testing::Message()
                     << "case " << &c - cases << " length " << length << " at " << at);
        const std::string value_text = "\"" + inner + "\"";
        const std::string member_text = "{\"" + inner + "\":1}";
        auto value = parse(value_text);
        auto member = parse(member_text);
        // This is the third way to the same bytes, a direct typed read. It starts on the string
        // itself, with no begin_document call before it.
        Cursor cursor(value_text);
        std::string read;
        const bool read_ok = cursor.string(read);
        if (c.error) {
          // Column: the offending byte, one past the opening quote (or brace and quote).
          const std::size_t column = at + 2 + c.error_after;
          // With at = 3 and a bare C3, the quote is column 1, the padding columns 2 to 4 and C3
          // column 5, which is at + 2. The error is one byte further, at column 6. The member form
          // has a brace in front, so its columns are one higher.
          const std::string where = " at line 1 column " + std::to_string(column);
          const std::string where_member = " at line 1 column " + std::to_string(column + 1);
          ASSERT_FALSE(value.has_value());
          EXPECT_EQ(value.error(), c.error + where);
          ASSERT_FALSE(member.has_value());
          EXPECT_EQ(member.error(), c.error + where_member);
          EXPECT_FALSE(read_ok);
          EXPECT_EQ(cursor.error(), c.error + where);
        } else {
          ASSERT_TRUE(value.has_value()) << value.error();
          EXPECT_EQ(value->as_string(), expected);
          ASSERT_TRUE(member.has_value()) << member.error();
          EXPECT_TRUE(member->as_object().contains(expected));
          ASSERT_TRUE(read_ok) << cursor.error();
          EXPECT_EQ(read, expected);
          // The read must stop right behind the closing quote, here the end of the text. Stopping
          // short would leave the quote for the next read to trip over.
          EXPECT_EQ(cursor.offset(), value_text.size());
        }
      }
    }
  }
}

// A quote ends the string wherever it falls in a block.
TEST(JsonReaderValues, QuoteEndsTheStringAtEveryOffset) {
  for (std::size_t at = 0; at <= 40; ++at) {
    // The 40 letters after the closing quote give a block scan plenty to run into, so a scan that
    // took too much would show in the text or in the offset.
    const std::string text = "\"" + std::string(at, 'a') + "\"" + std::string(40, 'b');
    Cursor cursor(text);
    std::string read;
    ASSERT_TRUE(cursor.string(read)) << cursor.error();
    EXPECT_EQ(read, std::string(at, 'a'));
    // The offset covers the letters plus the two quotes.
    EXPECT_EQ(cursor.offset(), at + 2);
    std::string_view view;
    std::string scratch;
    // A fresh cursor is needed because the first one has already moved past the string.
    Cursor by_ref(text);
    ASSERT_TRUE(by_ref.string_ref(view, scratch)) << by_ref.error();
    EXPECT_EQ(view, std::string(at, 'a'));
  }
}

// Wraps inner in depth copies of open and close: depth 2 with brackets around 1 gives [[1]]. With
// inner and close empty it yields just a run of openers, an unfinished text.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// The limit lies between 127 levels, which are accepted, and 128, which are refused, for arrays
// and objects alike. skip has to refuse the same texts with the same message and position as
// parse, or a member that is passed over could nest deeper than one that is read.
TEST(JsonReaderDepth, GenericValuesAndSkip) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    const std::string ok = nested(127, open, "1", close);
    const std::string deep = nested(128, open, "1", close);
    EXPECT_TRUE(parse(ok).has_value()) << open;
    const std::string error = parse_error(deep);
    EXPECT_TRUE(error.starts_with("recursion limit exceeded at line 1 column ")) << error;

    Cursor skip_ok(ok);
    EXPECT_TRUE(skip_ok.begin_document() && skip_ok.skip() && skip_ok.end_document());
    Cursor skip_deep(deep);
    EXPECT_FALSE(skip_deep.begin_document() && skip_deep.skip());
    EXPECT_EQ(skip_deep.error(), error);
  }
  // The error comes at the 128th bracket, column 128. The reader therefore stops at the limit
  // instead of descending 100000 levels and reporting the missing end.
  EXPECT_EQ(parse_error(nested(100000, "[", "", "")),
            "recursion limit exceeded at line 1 column 128");
}

// ---- records ----

// A small record as the descriptor and protocol readers write them.
struct Limits {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};
struct Sample {
  std::string name;
  std::uint32_t version = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Limits limits;
  std::int32_t offset = 0;
  bool enabled = false;
};

// The position of a name in kFields is tied to both the case label in the switch and the bit in
// the mask, so the three must change together. Members is created anew for each object, which
// keeps the record of seen names separate for each one. The required members are checked only
// after the object has been read without error.
bool read_limits(Cursor& cursor, Limits& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"count", "bytes"};
  Members members(cursor, kFields);
  return cursor.object("struct Limits", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.u32(out.count);
      case 1:
        return cursor.u64(out.bytes);
      default:
        return false;
    }
  }) && members.require_mask(0b11);
}

bool read_sample(Cursor& cursor, Sample& out) {
  static constexpr std::array<std::string_view, 7> kFields = {"name",   "version", "note",   "tags",
                                                              "limits", "offset",  "enabled"};
  Members members(cursor, kFields);
  return cursor.object("struct Sample", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.name);
      case 1:
        return cursor.u32(out.version);
      case 2:
        return cursor.optional_string(out.note);
      case 3:
        // An empty element is appended first and the string is read straight into it. If that read
        // fails the element stays behind, which does no harm here because decode_sample returns
        // the error and not the sample.
        return cursor.array("a sequence", [&] { return cursor.string(out.tags.emplace_back()); });
      case 4:
        return read_limits(cursor, out.limits);
      case 5:
        return cursor.i32(out.offset);
      case 6:
        return cursor.boolean(out.enabled);
      default:
        return false;
    }
  }) && members.require_mask(0b10011);  // name, version, limits
}

expected<Sample, std::string> decode_sample(std::string_view text) {
  Cursor cursor(text);
  Sample sample;
  // The order matters: && stops at the first step that fails, and end_document runs last so that
  // text after the record is refused.
  if (!cursor.begin_document() || !read_sample(cursor, sample) || !cursor.end_document()) {
    return unexpected(cursor.error());
  }
  return sample;
}

TEST(JsonReaderRecords, ReadsAWellFormedRecord) {
  // The members come in a different order from kFields, and the numbers sit at the ends of their
  // ranges: the u32 and u64 maximum and the i32 minimum. A null note reads as no value.
  auto s = decode_sample(
      "{\"tags\": [\"a\", \"b\"], \"name\": \"n\", \"version\": 4294967295, \"note\": null,\n"
      " \"limits\": {\"bytes\": 18446744073709551615, \"count\": 0}, \"offset\": -2147483648,"
      " \"enabled\": true}");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->version, 4294967295u);
  EXPECT_FALSE(s->note.has_value());
  EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->limits.bytes, 18446744073709551615u);
  EXPECT_EQ(s->offset, -2147483648);
  EXPECT_TRUE(s->enabled);

  auto with_note =
      decode_sample(R"({"name":"","version":0,"note":"x","limits":{"count":1,"bytes":2}})");
  ASSERT_TRUE(with_note.has_value()) << with_note.error();
  EXPECT_EQ(with_note->note, "x");
}

TEST(JsonReaderRecords, Errors) {
  // For a wrong scalar the column is its last byte, since the message quotes all of it: null after
  // {"version": ends at column 15. For a wrong array or object it is the opening bracket. A
  // missing field is reported at the closing brace of the object that lacks it, so bytes is missed
  // at column 44, the inner brace. If several are missing, the first in kFields order is named:
  // version, not limits.
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"name":"n","version":1,"limits":{"count":1,"bytes":2},"foo":1})",
       "unknown field `foo`, expected one of `name`, `version`, `note`, `tags`, `limits`, "
       "`offset`, `enabled` at line 1 column 60"},
      {R"({"name":"n","version":1,"limits":{"count":1,"size":2}})",
       "unknown field `size`, expected one of `count`, `bytes` at line 1 column 50"},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {"{\"name\":\"n\",\n\"limits\":{\"count\":1,\"bytes\":2}\n}",
       "missing field `version` at line 3 column 1"},
      {R"({"name":"n","version":1,"limits":{"count":1}})",
       "missing field `bytes` at line 1 column 44"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"n","version":"x"})",
       "invalid type: string \"x\", expected u32 at line 1 column 25"},
      {R"({"version":2.0})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
      {R"({"version":1e0})",
       "invalid type: floating point `1e0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"version\":\"a\\u0001\\\"\"}",
       "invalid type: string \"a\\u0001\\\"\", expected u32 at line 1 column 22"},
      {R"({"version":null})", "invalid type: null, expected u32 at line 1 column 15"},
      {R"({"version":true})", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {R"({"limits":{"count":1,"bytes":18446744073709551616}})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 49"},
      {R"({"offset":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
      {R"({"enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"tags":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"limits":[1,2]})", "invalid type: sequence, expected struct Limits at line 1 column 11"},
      {R"(["n",1])", "invalid type: sequence, expected struct Sample at line 1 column 1"},
      {R"({"note":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"name":"a\"b\n"})", "missing field `version` at line 1 column 17"},
      {R"({"name":"n","version":1,"limits":{"count":1,"bytes":2}} {})",
       "trailing characters at line 1 column 57"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto s = decode_sample(c.text);
    EXPECT_EQ(s ? std::string("<accepted>") : s.error(), c.error) << c.text;
  }
}

// A bad member name, variant, string or number longer than the excerpt is quoted by its first
// 160 characters only, so that a 64 KiB bad frame gives a short message.
TEST(JsonReaderRecords, MessagesQuoteAnExcerptOfTheTextAtFault) {
  // The pair 160 and 161 marks the boundary: the first is quoted whole, the second is cut and
  // followed by three dots.
  const std::string x160(160, 'x');
  const std::string x161(161, 'x');
  const std::string long_text(65000, 'x');
  const std::string digits(200, '7');
  // 159 characters, then a two-byte one that is the 160th and a last one that is cut.
  const std::string accented = std::string(159, 'a') + "\xc3\xa9" + "b";
  // The limit counts characters, not bytes. These 200 two-byte characters are cut at 160, which is
  // 320 bytes, so the expected text below takes substr(0, 320). Likewise, accented keeps 161
  // bytes, 159 letters and one two-byte character.
  const std::string umlauts = repeated("\xc3\xa4", 200);
  const std::string at = " at line 1 column ";
  // Takes the text up to and including the byte at fault, so its size in bytes is the column.
  // Where the cases append two dots, these fill the place of the opening and closing quotes.
  // Cutting the message does not change the column, which still counts the whole bad text.
  const auto column = [&](std::string_view text) { return at + std::to_string(text.size()); };
  const std::string versions = R"({"name":"n","version":)";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string unknown = R"({"name":"n",")" + x161 + R"(":1})";
  const std::string unknown_at = R"({"name":"n",")" + x161 + "\"";
  // In the Token case the word lies beyond the quoted excerpt, so the message names it in a note.
  // Redaction can then still react to a word that the excerpt no longer shows.
  const Case cases[] = {
      {versions + "\"" + x160 + "\"}",
       "invalid type: string \"" + x160 + "\", expected u32" + column(versions + x160 + "..")},
      {versions + "\"" + x161 + "\"}",
       "invalid type: string \"" + x160 + "\"..., expected u32" + column(versions + x161 + "..")},
      {versions + "\"" + long_text + "\"}", "invalid type: string \"" + x160 +
                                                "\"..., expected u32" +
                                                column(versions + long_text + "..")},
      {versions + "\"" + accented + "\"}", "invalid type: string \"" + accented.substr(0, 161) +
                                               "\"..., expected u32" +
                                               column(versions + accented + "..")},
      {versions + "\"" + umlauts + "\"}", "invalid type: string \"" + umlauts.substr(0, 320) +
                                              "\"..., expected u32" +
                                              column(versions + umlauts + "..")},
      {versions + "\"" + x161 + "Token\"}",
       "invalid type: string \"" + x160 + "\"... (it holds the word token), expected u32" +
           column(versions + x161 + "Token..")},
      {versions + digits + "}", "invalid value: integer `" + digits.substr(0, 160) +
                                    "`..., expected u32" + column(versions + digits)},
      {versions + digits + ".5}", "invalid type: floating point `" + digits.substr(0, 160) +
                                      "`..., expected u32" + column(versions + digits + ".5")},
      {R"({"name":)" + digits + "}", "invalid type: integer `" + digits.substr(0, 160) +
                                          "`..., expected a string" +
                                          column(R"({"name":)" + digits)},
      {unknown, "unknown field `" + x160 +
                    "`..., expected one of `name`, `version`, `note`, `tags`, `limits`, "
                    "`offset`, `enabled`" + column(unknown_at)},
  };
  for (const auto& c : cases) {
    auto s = decode_sample(c.text);
    EXPECT_EQ(s ? std::string("<accepted>") : s.error(), c.error) << c.text.substr(0, 80);
  }
}

// A failure line is printed redacted: cut after 160 characters, or "[redacted]" when it holds a
// word that may give a secret away. What it shows is the same whether the message quotes the
// whole bad text or its excerpt.
TEST(JsonReaderRecords, APrintedMessageDoesNotDependOnTheExcerpt) {
  // The texts put a telling word in different places: past the cut, within a short text, or across
  // the cut. With 157 letters before "secret", the word takes characters 158 to 163, so the
  // excerpt of 160 ends in "sec" and does not hold the word itself.
  const std::string texts[] = {
      std::string(300, 'x'),
      std::string(300, 'x') + "Token",
      std::string(300, 'x') + "pass" + "word",
      std::string(157, 'x') + "secret" + std::string(100, 'x'),  // across the cut
      repeated("\xc3\xa4", 400),
      "a short secret",
      "short",
  };
  const std::string versions = R"({"name":"n","version":)";
  for (const std::string& text : texts) {
    std::string quoted;
    // The quoted form is used twice, as the value in the document and inside the uncut message
    // built below, so both carry the same escaping.
    append_quoted(quoted, text);
    const auto s = decode_sample(versions + quoted + "}");
    ASSERT_FALSE(s.has_value());
    const std::string whole = "invalid type: string " + quoted + ", expected u32 at line 1 column " +
                              std::to_string(versions.size() + quoted.size());
    // A longer prefix uses up part of the 160 characters that are printed, so the cut falls at a
    // different place in the message.
    for (const std::string prefix : {"", "Connector project descriptor is invalid: "}) {
      EXPECT_EQ(redactText(prefix + s.error()), redactText(prefix + whole)) << text.substr(0, 40);
    }
  }
}

TEST(JsonReaderRecords, NestingLimitHoldsForRecords) {
  // A record type that nests itself through an optional member.
  struct Node {
    static bool read(Cursor& cursor, std::size_t& depth) {
      static constexpr std::array<std::string_view, 1> kFields = {"next"};
      Members members(cursor, kFields);
      ++depth;
      return cursor.object("struct Node", [&](std::string_view key) {
        if (members.index(key) != 0) return false;
        // The null has to be consumed by skip, or the object would find it where it expects a
        // comma or the closing brace.
        if (cursor.peek() == Cursor::Kind::kNull) return cursor.skip();
        return read(cursor, depth);
      });
    }
  };
  // Here the recursion is in the record reader and not in parse or skip, so the depth has to be
  // counted by the cursor as objects are entered. The limit is the same as for generic values.
  for (const std::size_t levels : {std::size_t{127}, std::size_t{128}}) {
    const std::string text = nested(levels, "{\"next\":", "null", "}");
    Cursor cursor(text);
    std::size_t depth = 0;
    const bool ok = cursor.begin_document() && Node::read(cursor, depth) && cursor.end_document();
    EXPECT_EQ(ok, levels == 127) << levels << ": " << cursor.error();
    if (!ok) {
      EXPECT_EQ(cursor.error(),
                "recursion limit exceeded at line 1 column " + std::to_string(8 * 127 + 1));
    }
  }
}

TEST(JsonReaderRecords, UnknownVariantAndIgnoredMembers) {
  static constexpr std::array<std::string_view, 2> kTags = {"hello", "stopped"};
  static constexpr std::array<std::string_view, 1> kFields = {"type"};
  Cursor cursor(R"({"extra": {"deep": [1, {"x": null}]}, "type": "bye"})");
  Members members(cursor, kFields);
  std::string tag;
  const bool ok = cursor.begin_document() && cursor.object("a message", [&](std::string_view key) {
    // Unlike index, this lookup does not fail on an unknown name but answers -2, as it does for
    // "extra". The callback must then skip the value itself so that the cursor reaches the next
    // member.
    switch (members.index_or_ignore(key)) {
      case 0:
        if (!cursor.string(tag)) return false;
        // The tag has already been read, so the error is placed at its closing quote, column 51.
        // kTags only supplies the names listed in the message.
        if (tag != "hello" && tag != "stopped") return cursor.fail_unknown_variant(tag, kTags);
        return true;
      case -2:
        return cursor.skip();
      default:
        return false;
    }
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(cursor.error(),
            "unknown variant `bye`, expected one of `hello`, `stopped` at line 1 column 51");

  const std::string long_name(40000, 'b');
  const std::string quoted_tag = "\"" + long_name + "\"";
  Cursor long_tag(quoted_tag);
  std::string read;
  ASSERT_TRUE(long_tag.begin_document() && long_tag.string(read));
  EXPECT_FALSE(long_tag.fail_unknown_variant(read, kTags));
  EXPECT_EQ(long_tag.error(), "unknown variant `" + long_name.substr(0, 160) +
                                  "`..., expected one of `hello`, `stopped` at line 1 column " +
                                  std::to_string(long_name.size() + 2));
  // A repeated member is named the same way (a record knows only short names, so the cursor is
  // asked directly).
  Cursor repeated_name(quoted_tag);
  ASSERT_TRUE(repeated_name.begin_document() && repeated_name.string(read));
  EXPECT_FALSE(repeated_name.fail_duplicate_field(read));
  // The compared prefix is 17 characters up to and including the backquote, 160 of the name and 4
  // for the closing backquote and dots.
  EXPECT_EQ(repeated_name.error().substr(0, 17 + 160 + 4),
            "duplicate field `" + long_name.substr(0, 160) + "`...");
  EXPECT_LT(repeated_name.error().size(), 250u);
}

TEST(JsonReaderRecords, CursorCopiesLookAhead) {
  Cursor cursor(R"({"type": "a", "value": 5})");
  ASSERT_TRUE(cursor.begin_document());
  // A copy has its own position. Reading the whole value through ahead leaves cursor at the start,
  // so a caller can look at a member such as "type" first and then read the same object again from
  // the original.
  Cursor ahead = cursor;
  Value v;
  ASSERT_TRUE(ahead.value(v));
  EXPECT_EQ(v.at("type").as_string(), "a");
  Object o;
  EXPECT_TRUE(cursor.object_value(o));
  EXPECT_EQ(o.at("value").as_int64(), 5);
  EXPECT_TRUE(cursor.end_document());
  // Both cursors end behind the same closing brace, as nothing follows it that end_document could
  // pass over.
  EXPECT_EQ(cursor.offset(), ahead.offset());

  Cursor not_object("[1]");
  EXPECT_FALSE(not_object.object_value(o));
  EXPECT_EQ(not_object.error(), "invalid type: sequence, expected a map at line 1 column 1");
}

}  // namespace
}  // namespace vorhal::json
