// How connector-trace ends a launch that fails at once: the host's first frame and the
// launcher's end must both be in the trace, whether the host wrote that frame before or after
// the launcher ended, and even when the host kills the tracer as soon as the output ends (as it
// does after every failed attempt). The tracer is driven by hand here, in the host's place, so
// that each order is the one the case names rather than whichever the scheduler picks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "built_programs.h"
#include "common/launcher_contract.h"
#include "common/trace_format.h"
#include "fixture_project.h"
#include "test_support.h"
#include "trace_reader.h"

namespace vorhal::explain {
namespace {

namespace fs = std::filesystem;
using vorhal::cli::testing::kernel_has_landlock;
using vorhal::testing::read_file;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

constexpr std::string_view kSessionId = "sidecar_session_first";

struct EndCase {
  std::string name;
  bool
      frame_after_end;  // the host's first frame comes only once the tracer has reaped the launcher
  bool kill_at_end;     // the host kills the tracer as soon as the connector's output ends
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

// Every segment of every run below the trace folder, in one text.
std::string all_segments(const fs::path& traces) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(traces, ec)) {
    if (entry.path().extension() == ".trace") text += read_file(entry.path());
  }
  return text;
}

// The processes the tracer has started and not yet reaped.
std::string children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string text;
  std::getline(in, text);
  return text;
}

class TracerEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TracerEnd, RecordsTheHostsFirstFrameAndTheLaunchersEnd) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  const EndCase& c = GetParam();
  TempDir tmp;
  const fs::path state = tmp.path() / ".orvane" / "nevik-state" / "key";
  fs::create_directories(state);
  // The sandbox does not let the connector run an interpreter, so this launch fails as soon as
  // it begins, long before a slow host would have written anything.
  const fs::path connector = tmp.path() / "connector.sh";
  write_file(connector, "#!/bin/sh\nexit 0\n");
  fs::permissions(connector, fs::perms::owner_all);
  const std::string frame = "{\"type\":\"host.initialize\",\"sessionId\":\"" +
                            std::string(kSessionId) + "\",\"protocolVersion\":1}\n";

  int to_tracer[2], from_tracer[2];
  ASSERT_EQ(::pipe2(to_tracer, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_tracer, O_CLOEXEC), 0);
  if (!c.frame_after_end) {
    ASSERT_EQ(::write(to_tracer[1], frame.data(), frame.size()),
              static_cast<ssize_t>(frame.size()));
  }
  const std::string program = connector_trace();
  const std::string workdir = state.string();
  const std::string executable = connector.string();
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    ::dup2(to_tracer[0], 0);
    ::dup2(from_tracer[1], 1);
    // As the host gives it: the launcher's message is in the trace, not in the test's output.
    ::dup2(::open("/dev/null", O_WRONLY), 2);
    const char* argv[] = {program.c_str(), "--workdir", workdir.c_str(),    "--memory-mib",
                          "256",           "--",        executable.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(to_tracer[0]);
  ::close(from_tracer[1]);

  const fs::path traces = tmp.path() / ".orvane" / "nevik-trace" / "key";
  if (c.frame_after_end) {
    // The launcher has said why it failed, and the tracer has reaped it: the launch is over
    // before the host has written a byte.
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
      ended = all_segments(traces).find("\nstderr ") != std::string::npos &&
              children_of(tracer).empty();
      if (!ended) ::usleep(10000);
    }
    ASSERT_TRUE(ended) << all_segments(traces);
    // A tracer that has already gone leaves a pipe without a reader; that must fail the
    // expectations below, not end the test process.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(to_tracer[1], frame.data(), frame.size());
    ::signal(SIGPIPE, previous);
  }

  std::string relayed;
  char buffer[4096];
  for (ssize_t n; (n = ::read(from_tracer[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    relayed.append(buffer, static_cast<std::size_t>(n));
  }
  if (c.kill_at_end) ::kill(tracer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
  ::close(to_tracer[1]);
  ::close(from_tracer[0]);
  EXPECT_EQ(relayed, "");
  if (!c.kill_at_end) {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), launcher::kFailureExitStatus);
  }

  const auto runs = list_trace_runs(traces.string());
  ASSERT_EQ(runs.size(), 1u);
  const auto set = read_trace_folder(runs.front());
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->attempts.size(), 1u);
  const TraceAttempt& attempt = set->attempts.front();
  EXPECT_EQ(attempt_session_id(attempt), kSessionId) << all_segments(traces);
  EXPECT_FALSE(attempt.cut_short);
  ASSERT_TRUE(attempt.verdict) << all_segments(traces);
  EXPECT_EQ(attempt.verdict->kind, launcher::VerdictKind::kLauncherFailure);
  std::vector<std::string> tags;
  for (const auto& record : attempt.records) {
    if (record.tag == trace::kHostFrame || record.tag == trace::kExit) tags.push_back(record.tag);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"host", "exit"}));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TracerEnd,
    ::testing::Values(EndCase{"FrameBeforeTheLaunchHostWaits", false, false},
                      EndCase{"FrameBeforeTheLaunchHostKillsAtTheEnd", false, true},
                      EndCase{"FrameAfterTheLauncherEndedHostWaits", true, false},
                      EndCase{"FrameAfterTheLauncherEndedHostKillsAtTheEnd", true, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorhal::explain
