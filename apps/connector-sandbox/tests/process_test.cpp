// start_child: the parent learns whether the exec happened before it goes on.
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vorhal::sandbox {
namespace {

constexpr int kSetupStep = 1;
constexpr int kExecStep = 2;

struct Case {
  const char* name;
  const char* program;
  int setup;  // 0: succeed; 1: report ENOTDIR; 2: _exit without a word; 3: SIGKILL itself
  int step;   // expected failure step, or 0 for a started child
  int error;
};

TEST(StartChild, ReportsExecSetupFailureAndAChildThatEndedWithoutAWord) {
  const Case cases[] = {
      {"exec", "/bin/true", 0, 0, 0},
      {"missing program", "/nonexistent/program", 0, kExecStep, ENOENT},
      {"setup failure", "/bin/true", 1, kSetupStep, ENOTDIR},
      // Both close the report pipe without a report, as an exec does: no exec happened.
      {"_exit in setup", "/bin/true", 2, kUnreportedStep, 0},
      {"killed in setup", "/bin/true", 3, kUnreportedStep, 0},
  };
  for (const Case& c : cases) {
    char* argv[] = {const_cast<char*>(c.program), nullptr};
    char* envp[] = {nullptr};
    const int setup_kind = c.setup;
    const auto setup = [&]() -> ChildFailure {
      if (setup_kind == 1) return {kSetupStep, ENOTDIR};
      if (setup_kind == 2) ::_exit(0);
      if (setup_kind == 3) ::kill(::getpid(), SIGKILL);
      return {};
    };
    const auto started = start_child({c.program, argv, envp, kExecStep}, setup);
    if (c.step == 0) {
      ASSERT_TRUE(started.has_value()) << c.name;
      int status = -1;
      ASSERT_EQ(::waitpid(*started, &status, 0), *started) << c.name;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
      continue;
    }
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().step, c.step) << c.name;
    EXPECT_EQ(started.error().error, c.error) << c.name;
    // A child that failed has been reaped already.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
    EXPECT_EQ(errno, ECHILD) << c.name;
  }
}

}  // namespace
}  // namespace vorhal::sandbox
