// The program as a user runs it: arguments in, one line and an exit status out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorhal::cli {
namespace {

using vorhal::testing::ProgramResult;

const std::string kExample = std::string(VORHAL_SOURCE_DIR) + "/examples/weather-station";

// run_program() takes the full argument vector, so the program's own path goes in front as argv[0]
// and callers pass only what follows it.
ProgramResult nevik(std::vector<std::string> args) {
  const std::string program =
      vorhal::testing::built_program("apps/vorhal-core/ov-vorhal-connector-nevik");
  args.insert(args.begin(), program);
  return vorhal::testing::run_program(program, args);
}

// Compares all of standard error, so a second line or a prefix before the text fails too, and
// nothing may have been printed to standard output.
void expect_failure(const ProgramResult& r, const std::string& text) {
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, text + "\n");
}

TEST(Program, UsageFailuresInDispatchOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A path below a regular file cannot be created whatever the user's permissions, and the attempt
  // leaves nothing behind in the source tree.
  const std::string file_as_parent = kExample + "/orvane.connector.json/release";
  // Many rows satisfy one more check than a row before them, which pins the order of the checks.
  // "bogus" alone is told about --project, not about the command word, and "STATUS" is asked for
  // --executable because only the exact lower-case word is exempt from the launch options. The
  // names x and y need not exist: these failures all come before anything is launched. In the last
  // row the complete message gives way to the redacted text, and the option's mixed case does not
  // prevent that.
  const std::vector<Case> cases = {
      {{}, "expected status, run, or ready"},
      {{"status"}, "--project is required"},
      {{"bogus"}, "--project is required"},
      {{"status", "--project", kExample, "--output"}, "missing value for --output"},
      {{"status", "--project", kExample, "--verbose", "yes"},
       "unknown Connector Nevik option: --verbose"},
      // The command word is matched only after the project loaded and the launch options exist.
      {{"STATUS", "--project", kExample}, "--executable is required"},
      {{"Status", "--project", kExample, "--executable", "x", "--sandbox", "y"},
       "expected status, run, or ready"},
      {{"run", "--project", kExample, "--executable", "x"}, "--sandbox is required"},
      {{"run", "--project", kExample, "--executable", "x", "--sandbox", "y"},
       "--scenario is required"},
      {{"run", "--project", kExample, "--executable", "x", "--sandbox", "y", "--scenario", "SMOKE"},
       "Unknown connector fixture"},
      {{"ready", "--project", kExample, "--executable", "x", "--sandbox", "y"},
       "--output is required"},
      {{"ready", "--project", kExample, "--executable", "x", "--sandbox", "y", "--output",
        file_as_parent},
       "Could not create Connector Nevik release directory"},
      {{"status", "--project", "/nonexistent/project"},
       "Connector project descriptor is unavailable"},
      // Failure texts pass through redaction like every other printed failure.
      {{"status", "--AuthoriZation", "x"}, "[redacted]"},
  };
  for (const auto& c : cases) {
    // The checks sit in a shared helper, so without the trace a failure would not tell which row
    // it belongs to.
    SCOPED_TRACE(c.error);
    expect_failure(nevik(c.args), c.error);
  }
}

// The byte 0xC3 opens a two-byte UTF-8 sequence, and "(" is not a valid second byte. The wording
// of the message is left open; only its presence is checked.
TEST(Program, NonUtf8ArgumentIsRefused) {
  const auto r = nevik({"status", "--project", "\xc3("});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
}

TEST(Program, StatusPrintsOneSortedLineAndIgnoresUnusedOptions) {
  vorhal::testing::TempDir tmp;
  const auto plain = nevik({"status", "--project", kExample});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  ASSERT_FALSE(plain.out.empty());
  // The first line feed is also the last byte, so the output is exactly one line.
  EXPECT_EQ(plain.out.find('\n'), plain.out.size() - 1);
  // With position 0, rfind() only tests the beginning of the text. Together with the next check
  // this shows the sorted order at both ends, from authorityProfile to zeroGrantProfile.
  EXPECT_EQ(plain.out.rfind("{\"authorityProfile\":", 0), 0u);
  EXPECT_NE(plain.out.find("\"zeroGrantProfile\":true}\n"), std::string::npos);

  const auto out_path = tmp.path() / "report.json";
  // The second --project wins, since the first would fail as unavailable. The other values, such
  // as an unknown scenario and a malformed URL, are accepted unexamined by status, and --output
  // creates no file.
  const auto noisy = nevik({"status", "--project", "/nonexistent", "--project", kExample,
                            "--executable", "e", "--sandbox", "s", "--scenario", "nosuch",
                            "--tarsel-url", "not a url", "--output", out_path.string()});
  EXPECT_EQ(noisy.exit_status, 0) << noisy.err;
  EXPECT_EQ(noisy.out, plain.out);
  EXPECT_FALSE(std::filesystem::exists(out_path));
}

TEST(Program, ReadyAcceptsAnExistingOutputDirectory) {
  vorhal::testing::TempDir tmp;
  const auto r = nevik({"ready", "--project", kExample, "--executable", "x", "--sandbox", "y",
                        "--output", tmp.path().string()});
  // Past the directory check: whatever follows, it is not the directory failure.
  EXPECT_NE(r.err, "Could not create Connector Nevik release directory\n");
  const auto nested = tmp.path() / "a" / "b";
  // The result is dropped on purpose: only the directory matters, and both missing levels must
  // have been created by then, however the command ends.
  nevik({"ready", "--project", kExample, "--executable", "x", "--sandbox", "y", "--output",
         nested.string()});
  EXPECT_TRUE(std::filesystem::is_directory(nested));
}

}  // namespace
}  // namespace vorhal::cli
