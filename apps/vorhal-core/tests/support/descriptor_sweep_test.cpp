// The sweep that marks a child's descriptors close-on-exec, by each of its ways, against the case
// the open-file limit hides: a descriptor opened before the limit was lowered below it.
#include "common/descriptor_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vorhal::descriptor_sweep {
namespace {

constexpr int kHigh = 1000;

// Runs `sweep` in a forked child that holds descriptor kHigh (and a low one) without
// close-on-exec and an open-file limit of 64. The child's exit code: 0 when the sweep gave
// `expected_result` and, if that is 0, both descriptors came out marked; 1 to 3 otherwise. The
// hard limit goes down to 2048 at most, so that a ceiling of 4096 covers it.
int sweep_in_child(const std::function<int()>& sweep, int expected_result) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur <= kHigh) {
      limit.rlim_cur = limit.rlim_max > 2048 ? 2048 : limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int low = ::open("/dev/null", O_RDONLY);
    if (low < 0 || ::dup2(low, kHigh) != kHigh) ::_exit(3);
    // Soft limit far below the descriptor, hard limit within the ceiling the test sweeps to.
    limit.rlim_cur = 64;
    if (limit.rlim_max > 2048) limit.rlim_max = 2048;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    const int result = sweep();
    if (result != expected_result) ::_exit(1);
    if (result != 0) ::_exit(0);
    const bool marked =
        (::fcntl(kHigh, F_GETFD) & FD_CLOEXEC) != 0 && (::fcntl(low, F_GETFD) & FD_CLOEXEC) != 0;
    ::_exit(marked ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DescriptorSweep, EveryWayReachesADescriptorAboveTheOpenFileLimit) {
  struct Case {
    std::string way;
    std::function<int()> sweep;
    int result;
  };
  const Case cases[] = {
      {"whichever works", [] { return mark_cloexec_from(3); }, 0},
      {"close_range", [] { return mark_cloexec_with_close_range(3); }, 0},
      {"walk of /proc/self/fd", [] { return mark_cloexec_by_walk(3); }, 0},
      {"fixed ceiling", [] { return mark_cloexec_up_to_ceiling(3, 4096); }, 0},
      // A sweep that could not be sure reports it; the caller then refuses to exec.
      {"walk without the directory", [] { return mark_cloexec_by_walk(3, "/nonexistent"); },
       ENOENT},
      {"ceiling below the hard limit",
       [] {
         rlimit limit{};
         ::getrlimit(RLIMIT_NOFILE, &limit);
         return mark_cloexec_up_to_ceiling(3, static_cast<int>(limit.rlim_max) - 1);
       },
       EMFILE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sweep_in_child(c.sweep, c.result), 0) << c.way;
  }
}

}  // namespace
}  // namespace vorhal::descriptor_sweep
