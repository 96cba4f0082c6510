// One reading of a launch's end: what the launcher's wait status and failure line say, read back
// from the very messages the launcher builds.
#include "common/launcher_contract.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

namespace vorhal::launcher {
namespace {

// A normal exit keeps its code in bits 8 to 15 of the raw wait status and leaves the low signal
// bits zero, so exited(3) is 768 and WEXITSTATUS gives 3 back.
constexpr int exited(int status) {
  return status << 8;
}

// No line feed is added, because read_launcher_end takes the line as last_failure_line returns it.
std::string line(std::string_view message) {
  return std::string(kFailurePrefix).append(message);
}

TEST(LauncherEnd, EveryKindFromTheLaunchersOwnWords) {
  struct Row {
    const char* what;
    int wait_status;
    std::string failure_line;
    LauncherVerdict expected;
  };
  // The crash rows involve two wait statuses: the launcher's, exited(78), and the connector's,
  // which connector_end_message turns into text. A bare signal number is the status of a process
  // that signal ended, and 0x80 adds the core dump. The "!" row no longer ends as a memory
  // message, so it falls through to os_error_number_of, which gives 0. "something else" comes
  // after kConnectorExited, so connector_end_of reads it and answers kUnknown.
  const Row rows[] = {
      {"clean", exited(0), "", {VerdictKind::kClean, 0}},
      {"memory limit",
       exited(kFailureExitStatus),
       line(memory_limit_message(128)),
       {VerdictKind::kMemoryLimit, 128}},
      {"crash",
       exited(kFailureExitStatus),
       line(connector_end_message(SIGSEGV)),
       {VerdictKind::kCrashSignal, SIGSEGV}},
      {"crash with core",
       exited(kFailureExitStatus),
       line(connector_end_message(SIGABRT | 0x80)),
       {VerdictKind::kCrashSignal, SIGABRT | 0x80}},
      {"connector exit status",
       exited(kFailureExitStatus),
       line(connector_end_message(exited(3))),
       {VerdictKind::kConnectorExit, 3}},
      {"start failure with an OS error",
       exited(kFailureExitStatus),
       line("could not confine the connector: " + os_error_text(EACCES)),
       {VerdictKind::kLauncherFailure, EACCES}},
      {"refused command line",
       exited(kFailureExitStatus),
       line("invalid memory limit"),
       {VerdictKind::kLauncherFailure, 0}},
      {"status 78 without a line",
       exited(kFailureExitStatus),
       "",
       {VerdictKind::kLauncherFailure, 0}},
      {"launcher killed", SIGKILL, "", {VerdictKind::kLauncherKilled, SIGKILL}},
      {"another exit status", exited(1), "", {VerdictKind::kUnknown, 0}},
      {"a memory message with more after it",
       exited(kFailureExitStatus),
       line(memory_limit_message(64) + "!"),
       {VerdictKind::kLauncherFailure, 0}},
      {"a connector end it cannot read",
       exited(kFailureExitStatus),
       line(std::string(kConnectorExited) + "something else"),
       {VerdictKind::kUnknown, 0}},
  };
  for (const Row& row : rows) {
    const LauncherVerdict got = read_launcher_end(row.wait_status, row.failure_line);
    EXPECT_EQ(got, row.expected) << row.what << ": " << verdict_kind_name(got.kind) << " "
                                 << got.detail;
  }
}

// Lookup by name returns the first match, so two kinds sharing a name would fail here. The loop
// walks the table, so a new kind is covered once it has an entry there.
TEST(LauncherEnd, KindNamesGoBothWays) {
  for (const auto& entry : kVerdictKindNames) {
    EXPECT_EQ(verdict_kind_from_name(entry.name), entry.kind) << entry.name;
    EXPECT_EQ(verdict_kind_name(entry.kind), entry.name);
  }
  EXPECT_EQ(verdict_kind_from_name("memory limit"), std::nullopt);
}

TEST(LauncherEnd, TheLastFailureLineAtTheStartOfALine) {
  const std::string m1 = line("first");
  const std::string m2 = line("second");
  EXPECT_EQ(last_failure_line("noise\n" + m1 + "\n" + m2 + "\n"), m2);
  // The backward search meets the second prefix first, but a space precedes it instead of a line
  // feed, so the search goes on to the one at position 0.
  EXPECT_EQ(last_failure_line(m1 + "\nconnector says " + m2 + "\n"), m1);
  EXPECT_EQ(last_failure_line(m2), m2);
  EXPECT_EQ(last_failure_line("nothing here\n"), "");
}

}  // namespace
}  // namespace vorhal::launcher
