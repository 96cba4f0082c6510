/*
 * Pins the sandbox profile text byte for byte, so a changed, moved or missing rule fails a test.
 * One profile is written out in full, and later tests pick lines by index: the executable's rule
 * is at 4, the working directory's read rule at 9, and 10 holds either the write rule or nothing.
 * UTF-8 repair and quoting of paths are tested both alone and inside a profile.
 */
#include "profile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace vorhal::sandbox {
namespace {

// Cuts at each line feed and drops it, so "a\n\n" gives "a" and "". An unfinished tail is not
// returned but fails the check: "a\nb" leaves start at 2 with a size of 3.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    lines.push_back(text.substr(start, at - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return lines;
}

TEST(Profile, WithoutStorageEndsWithAnEmptyLine) {
  const std::string profile = buildProfile("/opt/c/conn", "/tmp/w", false);
  EXPECT_EQ(profile,
            "(version 1)\n"
            "(deny default)\n"
            "(import \"dyld-support.sb\")\n"
            "(allow syscall*)\n"
            "(allow process-exec (literal \"/opt/c/conn\"))\n"
            "(allow signal (target self))\n"
            "(allow sysctl-read)\n"
            "(allow file-read-metadata)\n"
            "(allow file-read* (subpath \"/System\") (subpath \"/System/Volumes/Preboot\") "
            "(subpath \"/Library/Apple\") (subpath \"/usr/lib\") (subpath "
            "\"/private/var/db/dyld\") (literal \"/private/etc/localtime\") (literal "
            "\"/opt/c/conn\") (subpath \"/tmp/w\"))\n"
            "(allow file-read* (subpath \"/tmp/w\"))\n"
            "\n");
  const auto lines = lines_of(profile);
  // A second closing line feed makes the eleventh, empty line. ASSERT stops on a smaller count
  // before lines[10] reads past the end.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[10], "");
}

TEST(Profile, StorageRuleIsTheLastLine) {
  const std::string profile = buildProfile("/opt/c/conn", "/tmp/w", true);
  const auto lines = lines_of(profile);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9], "(allow file-read* (subpath \"/tmp/w\"))");
  EXPECT_EQ(lines[10], "(allow file-write* (subpath \"/tmp/w\"))");
  EXPECT_TRUE(profile.ends_with("(allow file-write* (subpath \"/tmp/w\"))\n"));
  const std::string without = buildProfile("/opt/c/conn", "/tmp/w", false);
  // Cutting one character removes only the empty line's feed; the read rule keeps its own, so the
  // write rule starts on a fresh line.
  EXPECT_EQ(profile,
            without.substr(0, without.size() - 1) + "(allow file-write* (subpath \"/tmp/w\"))\n")
      << "the storage rule takes the place of the empty last line";
}

TEST(Profile, EscapesBackslashesBeforeQuotes) {
  struct Case {
    std::string path;
    std::string escaped;
  };
  // With quotes escaped first, the backslash added for a quote would itself be doubled, and the
  // quote would close the profile's string early. The last literals are split because b is a hex
  // digit and would join \xff.
  const std::vector<Case> cases = {
      {"/tmp/a\"b", "/tmp/a\\\"b"},
      {"/tmp/a\\b", "/tmp/a\\\\b"},
      {"/tmp/a\\\"b", "/tmp/a\\\\\\\"b"},  // backslash, quote -> three backslashes, quote
      {"/tmp/(x)\n\ty", "/tmp/(x)\n\ty"},  // nothing else is escaped
      {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
      {"/tmp/a\xff"
       "b",
       "/tmp/a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_profile_path(c.path), c.escaped) << c.path;

  const std::string profile = buildProfile("/opt/q\"c", "/tmp/a\\\"b", true);
  const auto lines = lines_of(profile);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[4], "(allow process-exec (literal \"/opt/q\\\"c\"))");
  EXPECT_EQ(lines[9], "(allow file-read* (subpath \"/tmp/a\\\\\\\"b\"))");
  EXPECT_TRUE(lines[8].ends_with("(literal \"/opt/q\\\"c\") (subpath \"/tmp/a\\\\\\\"b\"))"));
  EXPECT_EQ(lines[10], "(allow file-write* (subpath \"/tmp/a\\\\\\\"b\"))");
}

TEST(Profile, InvalidUtf8BecomesReplacementCharacters) {
  const std::string profile = buildProfile("/opt/\xc3(", "/tmp/\xed\xa0\x80w", false);
  EXPECT_EQ(lines_of(profile)[4], "(allow process-exec (literal \"/opt/\xef\xbf\xbd(\"))");
  // A surrogate's encoding: each of its three bytes is its own ill-formed subpart.
  EXPECT_EQ(lines_of(profile)[9],
            "(allow file-read* (subpath \"/tmp/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdw\"))");
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xef\xbf\xbd";
  // A valid prefix cut short is one subpart: f0 9f 98 gives one replacement. In e0 80 80 the
  // second byte may not follow e0, so each byte is replaced alone. The NUL case passes a length
  // because a plain literal would end there.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // four-byte sequence kept
      {"\xf0\x9f\x98", r},                       // truncated: one replacement
      {"\xf0\x9f\x98x", r + "x"},
      {"\xe2\x82", r},
      {"\xc0\xaf", r + r},                  // overlong lead is never valid
      {"\xe0\x80\x80", r + r + r},          // overlong three-byte
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80", r},
      {"a\xffz", "a" + r + "z"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vorhal::sandbox
