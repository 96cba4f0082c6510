/*
 * Pins down how the command line is split into a command word and name/value pairs, before any
 * meaning is given to the command. One test feeds faulty lines and compares the exact error text,
 * and the others check which values end up in which optional field.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorhal::cli {
namespace {

expected<CommandLineArguments, std::string> parse(std::vector<std::string_view> words) {
  return parse_command_line(words);
}

TEST(CommandLine, FailuresInCheckingOrder) {
  struct Case {
    std::vector<std::string_view> words;
    std::string error;
  };
  // Some lines hold two faults, to fix which one is reported. The lone "\xff" also lacks a value,
  // yet the encoding error is expected. A name is not split at "=", so "--project=p" followed by
  // "x" is an unknown option.
  const std::vector<Case> cases = {
      {{}, "expected status, run, or ready"},
      {{"status", "--project", "p", "--output"}, "missing value for --output"},
      // The missing value wins over the unknown name.
      {{"status", "--project", "p", "--verbose"}, "missing value for --verbose"},
      {{"status", "--project", "p", "--verbose", "yes"},
       "unknown Connector Nevik option: --verbose"},
      {{"status", "--project=p", "x"}, "unknown Connector Nevik option: --project=p"},
      {{"status", "-p", "x"}, "unknown Connector Nevik option: -p"},
      {{"status", "--help"}, "missing value for --help"},
      {{"status", "\xff"}, "command-line arguments must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.words);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(CommandLine, ValuesAreTakenVerbatimAndLastOneWins) {
  const auto result =
      parse({"Status", "--project", "a", "--project", "b", "--executable", "--sandbox", "--output",
             "", "--tarsel-url", "http://x", "--scenario", "--"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->command, "Status");  // matched later, not here
  EXPECT_EQ(result->project, "b");
  EXPECT_EQ(result->executable, "--sandbox");
  // "--sandbox" was taken as the value of --executable, so it does not count as an option here.
  EXPECT_FALSE(result->sandbox.has_value());
  // An empty value still counts as given, unlike an option that is absent.
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(result->tarselUrl, "http://x");
  EXPECT_EQ(result->scenario, "--");
}

TEST(CommandLine, CommandWordAloneHasNoOptions) {
  const auto result = parse({"run"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->command, "run");
  EXPECT_FALSE(result->project || result->executable || result->sandbox || result->scenario ||
               result->tarselUrl || result->output);
}

}  // namespace
}  // namespace vorhal::cli
