/*
 * Pins the edges of the project's string helpers: which text is blank, which text is a namespaced
 * identifier, which relative paths stay inside a project, and how paths are joined and split. The
 * inputs are literals and no file is created, so the path results follow from the text alone. The
 * larger tests walk a table and stream the failing input, which tells one row from another.
 */
#include "project/predicates.h"

#include <gtest/gtest.h>

#include <string>

#include "project/paths.h"

namespace vorhal::project {
namespace {

// The list mixes one-, two- and three-byte sequences, so the text has to be decoded rather than
// tested byte by byte: U+00A0 arrives as C2 A0 and U+3000 as E3 80 80.
TEST(IsBlank, EveryWhiteSpaceCharacterIsBlank) {
  // Each listed character on its own, as UTF-8.
  const char* const white_space[] = {"\t",           "\n",           "\v",
                                     "\f",           "\r",           " ",
                                     "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                     "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                     "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                     "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* c : white_space) {
    EXPECT_TRUE(is_blank(c)) << c;
    // One letter after the white space must flip the result: blank describes the whole text, not
    // its start.
    EXPECT_FALSE(is_blank(std::string(c) + "x")) << c;
  }
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xC2\xA0\xE3\x80\x80 "));
}

// These sit just outside the white space ranges, such as U+0008 below tab and U+0084 below U+0085.
// Malformed UTF-8 counts as content too, so undecodable bytes never pass as blank.
TEST(IsBlank, NearbyCharactersAreContent) {
  const char* const content[] = {
      "\x08",          // U+0008 backspace
      "\x0E",          // U+000E
      "\x1F",          // U+001F
      "\xC2\x84",      // U+0084
      "\xE2\x80\x8B",  // U+200B zero width space: not White_Space
      "\xE2\x80\xAE",  // U+202E
      "\xE2\x81\xA0",  // U+2060 word joiner
      "\xEF\xBB\xBF",  // U+FEFF
      "\xE1\xA0\x8E",  // U+180E, White_Space only in old Unicode versions
      "\xC2",          // truncated sequence
      "\xC0\xA0",      // overlong space
      "\xA0",          // lone continuation byte
  };
  for (const char* c : content) EXPECT_FALSE(is_blank(c)) << static_cast<int>(c[0]);
  // The explicit length matters: built from the pointer alone, the view would stop at the NUL, be
  // empty and therefore blank.
  EXPECT_FALSE(is_blank(std::string_view("\0", 1)));
}

// At least one '.' or '/' is required and may not come first, while a trailing or doubled
// separator passes. The limit counts bytes and is inclusive: 124 + 4 = 128 passes, 125 + 4 = 129
// fails.
TEST(IsNamespacedIdentifier, Cases) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"acme.weather", true},
      {"acme/weather-sensor_2", true},
      {"a.", true},
      {"a/", true},
      {"A-1_b.c/d", true},
      {"acme..x", true},
      {"weather", false},
      {".acme", false},
      {"/acme", false},
      {"", false},
      {"acme weather.x", false},
      {"acme.Wetter-\xC3\xBC", false},
      {"acme:weather", false},
      {"acme.weather\n", false},
      {"acme.we@ther", false},
      {std::string(125, 'a') + ".bcd", false},  // 129 bytes
      {std::string(124, 'a') + ".bcd", true},   // 128 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(is_namespaced_identifier(c.text), c.expected) << c.text;
}

// A ".." component is refused wherever it stands, even in "a//../b", which would resolve to a path
// inside the project. Only the exact component counts, so "..data", "..json" and "..." are
// ordinary names.
TEST(StaysInsideProject, Cases) {
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"schemas/reading.json", true},
      {"./schemas/reading.json", true},
      {"schemas//reading.json", true},
      {"schemas/./reading.json", true},
      {"", true},
      {"..data/x.json", true},
      {"schemas/..json", true},
      {"...", true},
      {"../shared/reading.json", false},
      {"/etc/reading.json", false},
      {"schemas/../../x.json", false},
      {"schemas/..", false},
      {"..", false},
      {"a//../b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(stays_inside_project(c.path), c.expected) << c.path;
}

TEST(Paths, JoinInsertsOneSeparator) {
  EXPECT_EQ(join_path("proj", "orvane.connector.json"), "proj/orvane.connector.json");
  EXPECT_EQ(join_path("proj/", "orvane.connector.json"), "proj/orvane.connector.json");
  EXPECT_EQ(join_path("", "orvane.connector.json"), "orvane.connector.json");
  EXPECT_EQ(join_path("/", "x.json"), "/x.json");
  // An empty name still gets its separator, whereas an empty directory gets none.
  EXPECT_EQ(join_path("proj", ""), "proj/");
}

TEST(Paths, ParentDirectory) {
  EXPECT_EQ(parent_directory("proj/orvane.connector.json"), "proj");
  EXPECT_EQ(parent_directory("a/b/orvane.connector.json"), "a/b");
  EXPECT_EQ(parent_directory("proj//orvane.connector.json"), "proj");
  // An empty string means a bare file name without a directory part; nullopt below means that the
  // path has no parent at all.
  EXPECT_EQ(parent_directory("orvane.connector.json"), "");
  EXPECT_EQ(parent_directory("/orvane.connector.json"), "/");
  EXPECT_EQ(parent_directory(""), std::nullopt);
  EXPECT_EQ(parent_directory("/"), std::nullopt);
}

}  // namespace
}  // namespace vorhal::project
