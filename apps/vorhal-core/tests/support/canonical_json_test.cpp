/*
 * Checks that JSON text is brought to one canonical form, byte for byte, and that numbers are
 * written as ECMAScript writes them. Most tests go through canonical_text, which parses,
 * canonicalizes and returns either the result or the error as text. Larger sets of cases come from
 * files in the test data directory, and their exact number is asserted so that a missing or
 * shortened file cannot pass. The remaining tests spell out edge cases and the numbers that have
 * no JSON form.
 */
#include "support/canonical_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace vorhal::json {
namespace {

const std::filesystem::path kJcsDir = std::filesystem::path(VORHAL_TESTDATA_DIR) / "jcs";

// Opened in binary so that the bytes compared are the bytes on disk. A missing file is reported
// but does not stop the test; the caller then gets an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Errors come back as text, so a failed comparison prints the reason beside the expected bytes.
std::string canonical_text(std::string_view json) {
  auto v = parse(json);
  if (!v) return "parse error: " + v.error();
  auto c = canonicalize(*v);
  return c ? *c : "canonicalize error: " + c.error();
}

TEST(CanonicalJson, PublishedVectors) {
  for (const char* name : {"arrays", "french", "structures", "unicode", "values", "weird"}) {
    const std::string input = read_file(kJcsDir / "input" / (std::string(name) + ".json"));
    const std::string output = read_file(kJcsDir / "output" / (std::string(name) + ".json"));
    // Stops at a missing expected file, where a comparison with nothing would say little.
    ASSERT_FALSE(output.empty()) << name;
    EXPECT_EQ(canonical_text(input), output) << name;
  }
}

TEST(CanonicalJson, EcmascriptNumberVectors) {
  std::ifstream in(kJcsDir / "numbers.txt");
  std::string line;
  std::size_t lines = 0, failures = 0;
  while (std::getline(in, line)) {
    ++lines;
    const std::size_t comma = line.find(',');
    // A line holds the 16 hex digits of a double's bits, a comma and the expected text:
    // 3ff0000000000000,1 stands for 1.0.
    ASSERT_EQ(comma, 16u) << line;
    std::uint64_t bits = 0;
    std::from_chars(line.data(), line.data() + comma, bits, 16);
    const double value = std::bit_cast<double>(bits);
    const std::string_view expected = std::string_view(line).substr(comma + 1);
    // The count rises on each mismatch, but only the first 20 are printed, so a broad error does
    // not flood the log.
    if (ecmascript_number(value) != expected && ++failures <= 20) {
      ADD_FAILURE() << line << " gave " << ecmascript_number(value);
    }
    // The reader reads the ECMAScript text back to the same double (-0 aside).
    auto back = parse(expected);
    ASSERT_TRUE(back.has_value()) << expected << ": " << back.error();
    if (value != 0) {
      EXPECT_EQ(back->to_number<double>(), value) << line;
    }
  }
  EXPECT_EQ(lines, 22849u);
  EXPECT_EQ(failures, 0u);
}

TEST(CanonicalJson, RandomCasesByteForByte) {
  std::ifstream in(kJcsDir / "random-cases.jsonl", std::ios::binary);
  std::string line;
  std::size_t cases = 0;
  while (std::getline(in, line)) {
    ++cases;
    auto pair = parse(line);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    // Both members are strings that themselves contain JSON text. The views point into `pair`,
    // which lives until the end of this pass.
    const std::string_view input = pair->at("input").as_string();
    const std::string_view canonical = pair->at("canonical").as_string();
    EXPECT_EQ(canonical_text(input), canonical) << "case " << cases << ": " << input;
    // Canonical text is a fixed point.
    EXPECT_EQ(canonical_text(canonical), canonical) << "case " << cases;
  }
  EXPECT_EQ(cases, 500u);
}

TEST(CanonicalJson, EdgeCases) {
  // Numbers go through double: 9007199254740993 is 2^53 + 1 and rounds to the even neighbour
  // ending in 992, while 18446744073709551615 rounds to 2^64 and is printed with its shortest
  // digits, padded with zeros. Exponents appear from 1e21 upwards and below 0.000001.
  const struct {
    std::string_view input;
    std::string_view canonical;
  } cases[] = {
      {"{}", "{}"},
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      // U+1F600 is a surrogate pair (D83D DE00) and sorts before U+FB33 in UTF-16 order.
      {"{\"\xEF\xAC\xB3\":1,\"\xF0\x9F\x98\x80\":2}",
       "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":1}"},
      {"{\"\xEF\xBF\xBF\":1,\"\xF0\x9F\x98\x80\":2,\"\xE2\x82\xAC\":3}",
       "{\"\xE2\x82\xAC\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBF\":1}"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      {"[1e21, 1e20, 0.000001, 1e-7, -0, -0.0, 10.0, 1.0, 1E0, 1]",
       "[1e+21,100000000000000000000,0.000001,1e-7,0,0,10,1,1,1]"},
      {"[18446744073709551615, 9007199254740993, -9223372036854775808, 1.5e300, 4.50]",
       "[18446744073709552000,9007199254740992,-9223372036854776000,1.5e+300,4.5]"},
      {R"(["\u001f/\u007f\u00e9", "\"\\\b\f\n\r\t\u0000"])",
       "[\"\\u001f/\x7F\xC3\xA9\",\"\\\"\\\\\\b\\f\\n\\r\\t\\u0000\"]"},
      // A repeated member keeps its last value and appears once.
      {R"({"a":1,"a":{"z":null,"y":[true,false]}})", R"({"a":{"y":[true,false],"z":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_text(c.input), c.canonical) << c.input;
  // Whitespace, member order and number spelling do not change the bytes.
  EXPECT_EQ(canonical_text(" { \"x\" : [ 1.0 ] ,\n\"a\":1E0 } "),
            canonical_text(R"({"a":1,"x":[1]})"));
}

TEST(CanonicalJson, NonFiniteNumbersFail) {
  for (const double d :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    Object o;
    // The number sits in an array inside an object, so the failure has to travel up through both
    // levels.
    o["a"] = Array{1, Value(d)};
    EXPECT_FALSE(canonicalize(Value(std::move(o))).has_value()) << d;
  }
  EXPECT_EQ(ecmascript_number(-0.0), "0");
  // The formatter alone does write a name for infinity; the refusal above belongs to canonicalize.
  EXPECT_EQ(ecmascript_number(std::numeric_limits<double>::infinity()), "Infinity");
}

}  // namespace
}  // namespace vorhal::json
