/*
 * Pins down the sandbox's command-line grammar by feeding word lists to parse_command_line and
 * checking either the exact error text or the fields of the parsed request. The accepted form is
 * --workdir and --memory-mib in that fixed order, then optional --storage-write and --network-fd
 * in any order, then -- and one executable. Those tests go through the local parse helper, so
 * their lists start at the first real argument. The last test calls parse_signed_decimal directly
 * to check the edges of the int range.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorhal::sandbox {
namespace {

vorhal::expected<SandboxRequest, std::string> parse(std::vector<std::string> words) {
  // Puts a program name in front, as argv[0] would be, so an empty list still reaches the parser
  // as one word.
  words.insert(words.begin(), "connector-sandbox");
  // The views borrow from words, so they are built after the insert, which may reallocate. words
  // is destroyed on return, so the request has to own its strings: the tests read workdir and
  // executable afterwards.
  std::vector<std::string_view> views(words.begin(), words.end());
  return parse_command_line(views);
}

struct Rejected {
  std::vector<std::string> words;
  std::string message;
};

// Several rows sit just past a limit. 18446744073709551616 is 2^64, one more than 64 bits hold;
// 4294967303 is 2^32 + 7, which would pass as descriptor 7 if cut to 32 bits; 2 and 129 lie
// directly outside the accepted 3 to 128. The repeated descriptor is written 7 and then +7, so
// duplicates must be found by number and not by spelling.
TEST(CommandLine, RejectsEachMalformedLineWithItsMessage) {
  const std::vector<Rejected> cases = {
      {{}, "expected --workdir"},
      {{"--memory-mib", "512", "--workdir", "/w", "--", "/c"}, "expected --workdir"},
      {{"--workdir=/w", "--memory-mib", "512", "--", "/c"}, "expected --workdir"},
      {{"--WORKDIR", "/w"}, "expected --workdir"},
      {{"--workdir"}, "missing workdir"},
      {{"--workdir", "/w"}, "expected --memory-mib"},
      {{"--workdir", "/w", "--memory-mib=5"}, "expected --memory-mib"},
      {{"--workdir", "/w", "--memory-mib"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", ""}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "+"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "-1"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "-0"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "1.5"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "512M"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", " 512"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "++5"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "\xff"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "18446744073709551616"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "99999999999999999999"}, "invalid memory limit"},
      {{"--workdir", "/w", "--memory-mib", "5"}, "expected command separator"},
      {{"--workdir", "/w", "--memory-mib", "5", "/c"}, "unsupported sandbox option"},
      {{"--workdir", "/w", "--memory-mib", "5", "--storage-write", "--storage-write", "--", "/c"},
       "storage-write may only be declared once"},
      {{"--workdir", "/w", "--memory-mib", "5", "--storage-write", "yes", "--", "/c"},
       "unsupported sandbox option"},
      {{"--workdir", "/w", "--memory-mib", "5", "--network-fd"},
       "invalid network broker descriptor"},
      {{"--workdir", "/w", "--memory-mib", "5", "--network-fd", "2", "--", "/c"},
       "invalid network broker descriptor"},
      {{"--workdir", "/w", "--memory-mib", "5", "--network-fd", "129", "--", "/c"},
       "invalid network broker descriptor"},
      {{"--workdir", "/w", "--memory-mib", "5", "--network-fd", "-7", "--", "/c"},
       "invalid network broker descriptor"},
      {{"--workdir", "/w", "--memory-mib", "5", "--network-fd", "4294967303", "--", "/c"},
       "invalid network broker descriptor"},
      {{"--workdir", "/w", "--memory-mib", "5", "--network-fd", "x", "--", "/c"},
       "invalid network broker descriptor"},
      {{"--workdir", "/w", "--memory-mib", "5", "--network-fd", "7", "--network-fd", "+7", "--",
        "/c"},
       "network broker descriptor may only be declared once"},
      {{"--workdir", "/w", "--memory-mib", "5", "--verbose", "--", "/c"},
       "unsupported sandbox option"},
      {{"--workdir", "/w", "--memory-mib", "5", "--"}, "missing executable"},
      {{"--workdir", "/w", "--memory-mib", "5", "--", "/opt/c/conn", "--verbose"},
       "connector arguments are not supported"},
      // The first failing rule wins: a bad descriptor is reported before the missing separator.
      {{"--workdir", "/w", "--memory-mib", "5", "--network-fd", "1"},
       "invalid network broker descriptor"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.words);
    // Stops the whole test at the first line that is wrongly accepted, since there is no error to
    // read then. The words are printed because the rows have no names.
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(c.words);
    EXPECT_EQ(parsed.error(), c.message) << ::testing::PrintToString(c.words);
  }
}

TEST(CommandLine, AcceptsTheSupervisorsLine) {
  const auto parsed = parse({"--workdir", "/w", "--memory-mib", "128", "--storage-write",
                             "--network-fd", "64", "--network-fd", "65", "--", "/opt/c/conn"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->workdir, "/w");
  EXPECT_EQ(parsed->memoryMiB, 128u);
  EXPECT_TRUE(parsed->storageWrite);
  EXPECT_EQ(parsed->networkDescriptors, (std::set<int>{64, 65}));
  EXPECT_EQ(parsed->executable, "/opt/c/conn");
}

TEST(CommandLine, AcceptsTheOptionalPartsInAnyOrder) {
  const auto minimal = parse({"--workdir", "/w", "--memory-mib", "512", "--", "/opt/c/conn"});
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_FALSE(minimal->storageWrite);
  EXPECT_TRUE(minimal->networkDescriptors.empty());

  // 3 and 128 are the lowest and highest descriptors accepted, and a leading plus is allowed in
  // both kinds of number.
  const auto mixed =
      parse({"--workdir", "/w", "--memory-mib", "+512", "--network-fd", "9", "--storage-write",
             "--network-fd", "+7", "--network-fd", "128", "--network-fd", "3", "--", "/c"});
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(mixed->memoryMiB, 512u);
  EXPECT_TRUE(mixed->storageWrite);
  // Kept in ascending order, so 7 is checked before 9.
  EXPECT_EQ(std::vector<int>(mixed->networkDescriptors.begin(), mixed->networkDescriptors.end()),
            (std::vector<int>{3, 7, 9, 128}));
}

TEST(CommandLine, TakesValuesVerbatim) {
  // The first -- is consumed as the value of --workdir, so only the second one is the separator.
  // What follows it is the executable even though it is spelled like an option. A memory limit of
  // 0 parses too.
  const auto parsed = parse({"--workdir", "--", "--memory-mib", "0", "--", "--storage-write"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->workdir, "--");
  EXPECT_EQ(parsed->memoryMiB, 0u);
  EXPECT_EQ(parsed->executable, "--storage-write");

  // The explicit length keeps the NUL and the x after it; without it the string would end after
  // three bytes. Neither \xff nor \xfe can occur in UTF-8, so paths must pass through as raw
  // bytes.
  const std::string raw_bytes("/w\xff\0x", 5);
  const auto binary = parse({"--workdir", raw_bytes, "--memory-mib", "1", "--", "/c\xfe"});
  ASSERT_TRUE(binary.has_value()) << binary.error();
  EXPECT_EQ(binary->workdir, raw_bytes);
  EXPECT_EQ(binary->executable, "/c\xfe");
}

TEST(CommandLine, MemoryLimitCoversTheWhole64BitRange) {
  const auto largest =
      parse({"--workdir", "/w", "--memory-mib", "18446744073709551615", "--", "/c"});
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->memoryMiB, 18446744073709551615ull);
  // Leading zeros do not switch to octal, where 000512 would be 330.
  const auto padded = parse({"--workdir", "/w", "--memory-mib", "000512", "--", "/c"});
  ASSERT_TRUE(padded.has_value()) << padded.error();
  EXPECT_EQ(padded->memoryMiB, 512u);
}

TEST(CommandLine, SignedDecimalBounds) {
  EXPECT_EQ(parse_signed_decimal("2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a wider type.
  EXPECT_EQ(parse_signed_decimal("-2147483648"), -2147483647 - 1);
  // One step beyond either end gives nullopt, not a clamped or wrapped number.
  EXPECT_EQ(parse_signed_decimal("2147483648"), std::nullopt);
  EXPECT_EQ(parse_signed_decimal("-2147483649"), std::nullopt);
  EXPECT_EQ(parse_signed_decimal("-"), std::nullopt);
  EXPECT_EQ(parse_signed_decimal("+-1"), std::nullopt);
}

}  // namespace
}  // namespace vorhal::sandbox
