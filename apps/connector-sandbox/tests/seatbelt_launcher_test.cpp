// The Seatbelt backend end to end, with a stand-in in place of sandbox-exec (macOS only) and the
// real /bin/ps for the memory figure.
#include <sys/socket.h>

#include "launch_support.h"
#include "profile.h"

namespace vorhal::sandbox::testing {
namespace {

const std::string kLauncher = SEATBELT_TEST_LAUNCHER;
const std::string kProbe = SANDBOX_PROBE;
const std::string kFailure = "Vorhal connector sandbox failed: ";

using SeatbeltLauncher = LauncherTest;

TEST_F(SeatbeltLauncher, RunsTheConnectorUnderSandboxExecWithItsProfile) {
  TempDir dir;
  // The quote and backslash need escaping in the profile, and the /../ detour in --workdir must be
  // resolved: profile and reported working directory are both compared with the plain path.
  const std::string quoted = dir.path() + "/a \"b\\c";
  ASSERT_TRUE(std::filesystem::create_directory(quoted));
  int broker[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, broker), 0);
  Launch launch(kLauncher,
                {"--workdir", quoted + "/../" + std::filesystem::path(quoted).filename().string(),
                 "--memory-mib", "128", "--network-fd", "64", "--storage-write", "--", kProbe},
                {{broker[1], 64}});
  ::close(broker[1]);
  // After answering env, the probe writes ping to descriptor 64 and blocks until a line comes
  // back, so pong has to be sent before finish.
  launch.send("env\nbroker 64\n");
  char ping[5];
  ASSERT_EQ(::read(broker[0], ping, sizeof ping), 5);
  EXPECT_EQ(std::string(ping, 5), "ping\n");
  ASSERT_EQ(::write(broker[0], "pong\n", 5), 5);
  const Finished done = launch.finish();
  const std::string profile =
      buildProfile(std::filesystem::canonical(kProbe).string(), quoted, true);
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  EXPECT_EQ(done.err, "--- profile ---\n" + profile + "--- end ---\n");
  EXPECT_EQ(done.out, "env 0 " + quoted + "\nreply pong\n");
  ::close(broker[0]);
}

TEST_F(SeatbeltLauncher, WatchesMemoryThroughTheStatusTool) {
  TempDir dir;
  Launch launch(kLauncher, {"--workdir", dir.path(), "--memory-mib", "16", "--", kProbe});
  // alloc touches 64 MiB, four times the limit, and sleep keeps the probe alive; otherwise it
  // could reach the end of its input and exit with 0 before being measured.
  launch.send("alloc 64\nsleep\n");
  const Finished done = launch.finish();
  EXPECT_EQ(done.exit_code(), 78);
  EXPECT_TRUE(
      done.err.ends_with(kFailure + "sandboxed connector exceeded its 16 MiB memory limit\n"))
      << done.err;
}

TEST_F(SeatbeltLauncher, ReportsExitAndStartUpFailures) {
  TempDir dir;
  {
    Launch launch(kLauncher, {"--workdir", dir.path(), "--memory-mib", "128", "--", kProbe});
    const Finished done = launch.finish("exit 3\n");
    // The probe's 3 appears only in the message; the launcher's own status is 78, as for the
    // memory limit.
    EXPECT_EQ(done.exit_code(), 78);
    EXPECT_TRUE(done.err.ends_with(kFailure + "sandboxed connector exited with exit status: 3\n"))
        << done.err;
  }
  {
    Launch launch(kLauncher, {"--workdir", dir.path(), "--memory-mib", "128", "--network-fd", "5",
                              "--", kProbe});
    const Finished done = launch.finish();
    EXPECT_EQ(done.exit_code(), 78);
    EXPECT_EQ(done.err, kFailure + "network broker descriptor 5 is unavailable\n");
  }
}

}  // namespace
}  // namespace vorhal::sandbox::testing
