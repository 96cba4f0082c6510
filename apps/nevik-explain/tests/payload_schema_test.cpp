// What a payload finding says: the value found (cut short) and what the schema allows, with
// numbers in their shortest form. Each case is a schema, a payload and every finding it gives, in
// the validator's order.
#include "payload_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"

namespace vorhal::explain {
namespace {

// The count is of copies, not bytes: repeated("\xC3\xA4", 100) is 100 characters but 200 bytes.
// Zero copies give an empty string.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Flattens a compile and a check into plain strings, so that a table row can be compared with one
// EXPECT_EQ and a mismatch prints readable text. An empty result means the payload passed.
std::vector<std::string> findings_of(const json::Value& schema, const json::Value& payload) {
  auto compiled = PayloadSchema::compile(schema);
  // A compile error becomes the only entry. No row of the table expects that text, so the
  // comparison fails and prints the error instead of dereferencing an empty result.
  if (!compiled) return {"schema does not compile: " + compiled.error()};
  std::vector<std::string> out;
  for (const auto& f : compiled->check(payload)) {
    // The brackets keep an empty pointer visible: a finding on the payload itself starts with "[]
    // ", one on its member celsius with "[/celsius] ".
    out.push_back("[" + f.pointer + "] " + f.keyword + ": " + f.message);
  }
  return out;
}

// Messages are compared word for word, so a change of wording, number form or cutting in the
// explainer has to be made in these rows too.
TEST(PayloadSchema, FindingsSayWhatWasFoundAndWhatIsAllowed) {
  struct Case {
    const char* name;
    std::string schema;
    // JSON text rather than a built value, because the spelling matters: "1.0" must reach the
    // validator as a number with a fraction, which the type integer refuses although the message
    // prints it as 1.
    std::string payload;
    // The whole list is compared, so an extra finding or another order fails the row. Under anyOf,
    // the findings of the branches come before the one for anyOf itself.
    std::vector<std::string> findings;  // "[pointer] keyword: message"
  };
  // A connector's string long enough that a finding must cut it: two-byte characters, so the cut
  // has a sequence boundary to respect, and quotation marks, whose escapes must stay whole.
  const std::string umlauts = repeated("\xC3\xA4", 100);
  // Each copy is a backslash and a quotation mark, which JSON reads as one quotation mark and the
  // message escapes again. The expected cut keeps the opening quote and 39 pairs, 1 + 39 * 2 = 79
  // bytes; a 40th pair would make 81. The two-byte umlauts come to the same sum.
  const std::string quotes = repeated("\\\"", 100);
  // Only the message cuts this name, to 78 of its 300 letters. The pointer keeps it whole, since a
  // shortened pointer would no longer lead to the member.
  const std::string long_name = repeated("n", 300);
  // Some rows rest on a small sum. 12.55 / 0.1 is 125.5 and 1.5e-8 / 1e-8 is 1.5, so neither is a
  // whole multiple. The long enum has 20 values, of which the message lists 13, value-00 to
  // value-12, and counts the other 7. Two unwanted members, b and d, give a single finding at /b
  // that names both, while x-c passes through the pattern. One array that is too long for its
  // items list gives two findings, one under additionalItems and one under items.
  const Case cases[] = {
      {"type",
       R"({"properties":{"celsius":{"type":"number"}}})",
       R"({"celsius":"hot"})",
       {R"([/celsius] type: "hot" is a string, the schema allows number)"}},
      {"type list",
       R"({"type":["number","null"]})",
       "true",
       {"[] type: true is a boolean, the schema allows number or null"}},
      {"null for a type",
       R"({"type":"string"})",
       "null",
       {"[] type: null is not allowed, the schema allows string"}},
      {"integer written with a fraction",
       R"({"type":"integer"})",
       "1.0",
       {"[] type: 1 is a number written with a fraction or an exponent, the schema allows "
        "integer"}},
      {"maximum", R"({"maximum":100})", "121", {"[] maximum: 121 is above the maximum 100"}},
      {"maximum written as a fraction",
       R"({"maximum":100.0})",
       "100.5",
       {"[] maximum: 100.5 is above the maximum 100"}},
      {"minimum", R"({"minimum":-40})", "-41.5", {"[] minimum: -41.5 is below the minimum -40"}},
      {"exclusiveMaximum",
       R"({"exclusiveMaximum":100})",
       "100",
       {"[] exclusiveMaximum: 100 is not below the exclusive maximum 100"}},
      {"exclusiveMinimum as draft 4 writes it",
       R"({"$schema":"http://json-schema.org/draft-04/schema#","minimum":0,
           "exclusiveMinimum":true})",
       "0",
       {"[] exclusiveMinimum: 0 is not above the exclusive minimum 0"}},
      {"large numbers",
       R"({"maximum":1e300})",
       "1e301",
       {"[] maximum: 1e+301 is above the maximum 1e+300"}},
      {"small numbers",
       R"({"maximum":0.00001})",
       "0.5",
       {"[] maximum: 0.5 is above the maximum 0.00001"}},
      {"multipleOf",
       R"({"multipleOf":0.1})",
       "12.55",
       {"[] multipleOf: 12.55 is not a multiple of 0.1"}},
      {"multipleOf a tiny step",
       R"({"multipleOf":1e-8})",
       "0.000000015",
       {"[] multipleOf: 1.5e-8 is not a multiple of 1e-8"}},
      {"multipleOf an integer",
       R"({"multipleOf":3})",
       "10",
       {"[] multipleOf: 10 is not a multiple of 3"}},
      {"required",
       R"({"required":["celsius","unit"]})",
       R"({"unit":"C"})",
       {R"([] required: missing required member "celsius")"}},
      {"required as draft 3 writes it",
       R"({"$schema":"http://json-schema.org/draft-03/schema#",
           "properties":{"celsius":{"required":true}}})",
       "{}",
       {R"([] required: missing required member "celsius")"}},
      {"enum",
       R"({"enum":["a","b","c"]})",
       R"("xyz")",
       {R"([] enum: "xyz" is not one of the allowed values "a", "b" or "c")"}},
      {"enum with many values",
       R"({"enum":["value-00","value-01","value-02","value-03","value-04","value-05",
                   "value-06","value-07","value-08","value-09","value-10","value-11",
                   "value-12","value-13","value-14","value-15","value-16","value-17",
                   "value-18","value-19"]})",
       R"("value-99")",
       {R"([] enum: "value-99" is not one of the allowed values "value-00", "value-01", )"
        R"("value-02", "value-03", "value-04", "value-05", "value-06", "value-07", "value-08", )"
        R"("value-09", "value-10", "value-11", "value-12" and 7 more)"}},
      {"const", R"({"const":3})", "2", {"[] const: 2 is not 3, the only value the schema allows"}},
      {"minLength",
       R"({"minLength":3})",
       R"("ab")",
       {R"([] minLength: "ab" is 2 characters long, shorter than the minimum length 3)"}},
      {"maxLength counts characters",
       R"({"maxLength":2})",
       "\"\xC3\xA4\xC3\xB6\xC3\xBC\"",
       {"[] maxLength: \"\xC3\xA4\xC3\xB6\xC3\xBC\" is 3 characters long, longer than the maximum "
        "length 2"}},
      {"a long string is cut between characters",
       R"({"maxLength":5})",
       "\"" + umlauts + "\"",
       {"[] maxLength: \"" + repeated("\xC3\xA4", 39) +
        "... is 100 characters long, longer than the maximum length 5"}},
      {"a long string is cut between escapes",
       R"({"enum":["a"]})",
       "\"" + quotes + "\"",
       {"[] enum: \"" + repeated("\\\"", 39) + "... is not one of the allowed values \"a\""}},
      {"pattern",
       R"({"pattern":"^[0-9]+$"})",
       R"("12a")",
       {R"([] pattern: "12a" does not match the pattern "^[0-9]+$")"}},
      {"minItems",
       R"({"minItems":2})",
       "[1]",
       {"[] minItems: [1] has 1 item, fewer than the minimum 2"}},
      {"maxItems",
       R"({"maxItems":2})",
       "[1,2,3]",
       {"[] maxItems: [1,2,3] has 3 items, more than the maximum 2"}},
      {"a long array is cut",
       R"({"maxItems":2})",
       "[" + repeated("1000,", 30) + "1]",
       {"[] maxItems: [" + repeated("1000,", 15) +
        "1000... has 31 items, more than the maximum 2"}},
      {"minProperties",
       R"({"minProperties":2})",
       R"({"a":1})",
       {R"([] minProperties: {"a":1} has 1 member, fewer than the minimum 2)"}},
      {"uniqueItems",
       R"({"uniqueItems":true})",
       "[1,2,1]",
       {"[] uniqueItems: items 0 and 2 are both 1, the schema wants every item to differ"}},
      {"additionalProperties",
       R"({"properties":{"celsius":{}},"additionalProperties":false})",
       R"({"celsius":1,"unit":"C"})",
       {R"([/unit] additionalProperties: member "unit" is not allowed: the schema allows only )"
        R"("celsius")"}},
      {"additionalProperties names the others",
       R"({"properties":{"a":{}},"patternProperties":{"^x-":{}},"additionalProperties":false})",
       R"({"a":1,"b":2,"x-c":3,"d":4})",
       {R"([/b] additionalProperties: member "b" is not allowed, nor is "d": the schema allows )"
        R"(only "a" and names matching "^x-")"}},
      {"additionalProperties cuts a long name",
       R"({"additionalProperties":false})",
       R"({")" + long_name + R"(":1})",
       {"[/" + long_name + "] additionalProperties: member \"" + repeated("n", 78) +
        "... is not allowed: the schema allows no members here"}},
      {"additionalItems",
       R"({"items":[{}],"additionalItems":false})",
       "[1,2,3]",
       {"[] additionalItems: [1,2,3] has 3 items, more than the 1 that items lists, and "
        "additionalItems is false",
        "[] items: item 1 and those after it are not allowed: items lists 1, and "
        "additionalItems is false"}},
      {"format",
       R"({"format":"date"})",
       R"("2022-13-01")",
       {R"([] format: "2022-13-01" is not a valid date)"}},
      {"dependencies",
       R"({"dependencies":{"a":["b"]}})",
       R"({"a":1})",
       {R"([] dependencies: missing member "b", required when "a" is present)"}},
      {"through $ref",
       R"({"definitions":{"t":{"maximum":100}},"properties":{"celsius":{"$ref":"#/definitions/t"}}})",
       R"({"celsius":121})",
       {"[/celsius] maximum: 121 is above the maximum 100"}},
      {"through $defs in 2020-12",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
           "$defs":{"n":{"type":"number"}},"properties":{"v":{"$ref":"#/$defs/n"}}})",
       R"({"v":"x"})",
       {R"([/v] type: "x" is a string, the schema allows number)"}},
      {"array items",
       R"({"items":{"maximum":3}})",
       "[1,5]",
       {"[/1] maximum: 5 is above the maximum 3"}},
      {"patternProperties",
       R"({"patternProperties":{"^t":{"type":"number"}}})",
       R"({"temp":"x"})",
       {R"([/temp] type: "x" is a string, the schema allows number)"}},
      {"the failing one of two limits",
       R"({"allOf":[{"maximum":50},{"maximum":10}]})",
       "20",
       {"[] maximum: 20 is above the maximum 10"}},
      {"two limits, two findings",
       R"({"anyOf":[{"maximum":10},{"maximum":5}]})",
       "20",
       {"[] maximum: 20 is above the maximum 10", "[] maximum: 20 is above the maximum 5",
        "[] anyOf: 20 matches none of the schemas under anyOf"}},
      {"anyOf",
       R"({"anyOf":[{"type":"string"},{"maximum":3}]})",
       "5",
       {"[] type: 5 is a number, the schema allows string", "[] maximum: 5 is above the maximum 3",
        "[] anyOf: 5 matches none of the schemas under anyOf"}},
      {"oneOf",
       R"({"oneOf":[{},{}]})",
       "1",
       {"[] oneOf: 1 matches more than one of the schemas under oneOf, where exactly one must "
        "match"}},
      {"not",
       R"({"not":{"type":"string"}})",
       R"("x")",
       {R"([] not: "x" matches the schema under not, which it must not)"}},
      // Keywords not worded here keep the validator's sentence.
      {"if",
       R"({"if":{"type":"number"},"then":{"maximum":3}})",
       "5",
       {"[] maximum: 5 is above the maximum 3",
        "[] if: Failed to validate against a conditional schema set by if-then-else "
        "constraints."}},
  };
  for (const auto& c : cases) {
    // The rows share the assertions below, so only this name tells which of them failed.
    SCOPED_TRACE(c.name);
    auto schema = json::parse(c.schema);
    auto payload = json::parse(c.payload);
    // A row whose JSON does not parse ends the whole test here, as both results are dereferenced
    // below. A wrong finding is only an EXPECT, and the remaining rows still run.
    ASSERT_TRUE(schema) << schema.error();
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(findings_of(*schema, *payload), c.findings);
  }
}

// Whatever the connector sends, a finding stays short and is well-formed UTF-8.
TEST(PayloadSchema, AReferenceToAnotherDocumentIsRefusedNotFollowed) {
  // Handed to the validator with nothing to fetch it, such a reference recursed until the stack
  // ran out (a project schema could crash nevik test).
  for (const char* text : {R"({"$ref":"other.json"})",
                           R"({"properties":{"a":{"$ref":"other.json#/definitions/x"}}})",
                           R"({"items":[{"$ref":"'/definitions/reading"}]})"}) {
    // The references sit at the root, under a property and inside an items array, so the search
    // for them has to go through objects and arrays alike. The last differs from a local reference
    // only in its first character, ' where # would stand, and must be refused as well.
    const auto schema = json::parse(text);
    ASSERT_TRUE(schema) << text;
    // The refusal has to come from compile: check is not called here, and a caller that holds a
    // compiled schema has no later point at which to learn of the reference.
    const auto compiled = PayloadSchema::compile(*schema);
    ASSERT_FALSE(compiled) << text;
    EXPECT_NE(compiled.error().find("names another document"), std::string::npos)
        << compiled.error();
  }
  // A reference inside the document still works.
  const auto local = json::parse(R"({"definitions":{"n":{"type":"integer"}},
                                     "properties":{"a":{"$ref":"#/definitions/n"}}})");
  // The string "x" breaks the type integer, which only the referenced definition states. Were the
  // reference ignored, member a would be unrestricted and the list empty.
  const auto payload = json::parse(R"({"a":"x"})");
  ASSERT_TRUE(local && payload);
  EXPECT_EQ(findings_of(*local, *payload).size(), 1u);
}

// Runs five schemas against three huge values. Whatever the keyword, a message must stay within
// 400 bytes, be valid UTF-8 and show by "..." that the value was cut.
TEST(PayloadSchema, FindingsStayShortForAnyValue) {
  // Five bytes a copy, a million in all: a three-byte euro sign that a careless cut would split,
  // then a control character and a quotation mark, which both grow when escaped.
  const std::string big = repeated("\xE2\x82\xAC\x01\"", 200000);
  // One huge string, one array of many short strings, and one object with a huge member name and a
  // huge member value. The nine bytes of substr end after the second control character, so no euro
  // sign is split in the input itself.
  const json::Value values[] = {json::Value(big),
                                json::Array(100000, json::Value(big.substr(0, 9))),
                                json::Object{{big, 1}, {"x", big}}};
  // Every schema must fail all three values. The first three do so by type or value; the last two
  // carry one keyword for each kind, such as maxLength for the string, minItems for the array
  // (100000 items against 1000000) and maxProperties for the object.
  const char* schemas[] = {R"({"type":"number"})", R"({"enum":[1,2]})", R"({"const":0})",
                           R"({"maxLength":1,"minItems":1000000,"maxProperties":0})",
                           R"({"pattern":"^$","maxItems":1,"additionalProperties":false})"};
  for (const char* text : schemas) {
    auto schema = json::parse(text);
    ASSERT_TRUE(schema);
    // Compiled once and used for all three values, so a check must not depend on the one before
    // it.
    auto compiled = PayloadSchema::compile(*schema);
    ASSERT_TRUE(compiled) << compiled.error();
    for (const json::Value& v : values) {
      const auto findings = compiled->check(v);
      // Without this, a value that passed would skip the loop below and the limits would go
      // untested.
      EXPECT_FALSE(findings.empty()) << text;
      for (const auto& f : findings) {
        SCOPED_TRACE(std::string(text) + " " + f.keyword);
        // size() counts bytes, so escapes and multi-byte characters count at their written length,
        // along with the words around the value.
        EXPECT_LE(f.message.size(), 400u);
        EXPECT_TRUE(is_valid_utf8(f.message));
        // The failure output is cut as well, so that a message which was not shortened does not
        // print a megabyte.
        EXPECT_NE(f.message.find("..."), std::string::npos) << f.message.substr(0, 400);
      }
    }
  }
}

}  // namespace
}  // namespace vorhal::explain
