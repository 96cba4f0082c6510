// Launch attempts: the pre-launch checks, the launcher's exact argument vector, the process the
// launcher gets (directory, environment, descriptors) and the teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "connector_harness.h"
#include "loopback_server.h"
#include "support/process.h"

namespace vorhal::supervisor::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A launcher that writes its arguments, one per line, to "launcher-args" in its current
// directory and then hands over to the pass-through launcher.
std::filesystem::path recording_launcher(const std::filesystem::path& dir) {
  // The relative name in the script lands in the directory the launcher is started in, which is
  // how the tests find it in the workdir. exec replaces the shell, so the pass-through launcher
  // keeps its process id and descriptors, and its exit status is what the host sees.
  const auto path = dir / "recording-launcher";
  vorhal::testing::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > launcher-args\nexec '" +
                                        pass_through_launcher_path() + "' \"$@\"\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::vector<std::string> recorded_arguments(const std::filesystem::path& workdir) {
  std::vector<std::string> out;
  std::istringstream in(vorhal::testing::read_file(workdir / "launcher-args"));
  // One line is one argument, so an argument that held a line feed would come back as two.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string resolved_path(const std::filesystem::path& p) {
  // canonical() throws for a path that does not exist, so the tests resolve a workdir only after
  // the attempt that creates it.
  return std::filesystem::canonical(p).string();
}

json::array reporting_script(std::initializer_list<json::value> reports) {
  // The reports go between the ready prefix and an observation that asks for a receipt; the clean
  // stop comes last.
  json::array script = then(ready_prefix(), reports);
  script.push_back(step("observation", {{"sourceEventId", "e1"}, {"awaitReceipt", true}}));
  return join(script, clean_stop());
}

TEST(LaunchTest, ArgumentVectorWithoutGrants) {
  TempDir dir;
  const auto workdir = dir.path() / "work";
  SupervisorConfig config = connector_config(workdir);
  config.sandboxPath = recording_launcher(dir.path());
  Recorder recorder;
  auto result = attempt(config, recorder, 1);
  ASSERT_TRUE(result) << result.error().text();
  // Without grants neither optional flag appears, and "--" separates the launcher's own options
  // from the executable. Both paths are compared in resolved form, since the temporary directory
  // may itself lie behind a symlink.
  EXPECT_THAT(recorded_arguments(workdir),
              ElementsAre("--workdir", resolved_path(workdir), "--memory-mib", "128", "--",
                          resolved_path(test_connector_path())));
}

TEST(LaunchTest, ArgumentVectorWithNetworkGrantAndStorageWrite) {
  TempDir dir;
  // The server has to listen before the attempt, because its port, chosen by the kernel, is part
  // of the granted origin.
  LoopbackServer server;
  const auto workdir = dir.path() / "work";
  SupervisorConfig config = connector_config(workdir);
  config.sandboxPath = recording_launcher(dir.path());
  // Each grant adds its own option: write access to the installation storage gives
  // --storage-write, and the network grant gives --network-fd with the broker's descriptor number,
  // 64.
  config.grants = {{"storage.installation", "installation", {"read", "write"}},
                   {"network.declared", server.origin(), {"connect"}}};
  Recorder recorder;
  auto result = attempt(config, recorder, 1);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_THAT(
      recorded_arguments(workdir),
      ElementsAre("--workdir", resolved_path(workdir), "--memory-mib", "128", "--storage-write",
                  "--network-fd", "64", "--", resolved_path(test_connector_path())));
}

TEST(LaunchTest, ArgumentVectorBuilder) {
  // The builder is called directly with made-up paths, so it must neither resolve them nor touch
  // the file system. Two brokers must give two --network-fd pairs in the order of the vector.
  const std::vector<NetworkBrokerDescriptor> brokers = {{"http://127.0.0.1:1/", 64},
                                                        {"http://127.0.0.1:2/", 65}};
  EXPECT_THAT(launcher_arguments("/w", 0, false, {}, "/x"),
              ElementsAre("--workdir", "/w", "--memory-mib", "0", "--", "/x"));
  EXPECT_THAT(
      launcher_arguments("/w", 18446744073709551615ull, true, brokers, "/x"),
      ElementsAre("--workdir", "/w", "--memory-mib", "18446744073709551615", "--storage-write",
                  "--network-fd", "64", "--network-fd", "65", "--", "/x"));
}

TEST(LaunchTest, StorageWriteNeedsTheExactGrant) {
  using G = ConnectorResourceGrant;
  // The resource kind, the resource name and the write access must match together. The cases below
  // each spoil one of them: no write, a trailing slash on the name, another kind, and finally no
  // grant at all.
  EXPECT_TRUE(grants_storage_write({{"storage.installation", "installation", {"read", "write"}}}));
  EXPECT_FALSE(grants_storage_write({{"storage.installation", "installation", {"read"}}}));
  EXPECT_FALSE(grants_storage_write({G{"storage.installation", "installation/", {"write"}}}));
  EXPECT_FALSE(grants_storage_write({G{"network.declared", "installation", {"write"}}}));
  EXPECT_FALSE(grants_storage_write({}));
}

TEST(LaunchTest, ReadOnlyStorageGrantAddsNoStorageWrite) {
  TempDir dir;
  const auto workdir = dir.path() / "work";
  SupervisorConfig config = connector_config(workdir);
  config.sandboxPath = recording_launcher(dir.path());
  // Same grant as in the storage write test but without "write", so the vector must equal the one
  // without grants.
  config.grants = {{"storage.installation", "installation", {"read"}}};
  Recorder recorder;
  ASSERT_TRUE(attempt(config, recorder, 1));
  EXPECT_THAT(recorded_arguments(workdir),
              ElementsAre("--workdir", resolved_path(workdir), "--memory-mib", "128", "--",
                          resolved_path(test_connector_path())));
}

TEST(LaunchTest, WorkdirThroughSymlinkIsResolvedAndTheEnvironmentIsEmpty) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real" / "work");
  // The workdir is named through link/work while the directory itself is real/work, so an
  // unresolved path would show up as a different string in both checks below.
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  SupervisorConfig config =
      connector_config(dir.path() / "link" / "work", reporting_script({step("reportEnv")}));
  config.sandboxPath = recording_launcher(dir.path());
  Recorder recorder;
  auto result = attempt(config, recorder, 1);
  ASSERT_TRUE(result) << result.error().text();
  const std::string resolved = resolved_path(dir.path() / "real" / "work");
  EXPECT_THAT(recorder.details("connector.health"), ElementsAre("env:0;cwd:" + resolved));
  // Element 1 is the value that follows --workdir; the launcher must be told the same resolved
  // path that the connector reports as its current directory.
  EXPECT_EQ(recorded_arguments(dir.path() / "real" / "work").at(1), resolved);
}

TEST(LaunchTest, MissingWorkdirIsCreatedWithParents) {
  TempDir dir;
  // None of the three levels exists yet, so creating just the last one would fail.
  const auto workdir = dir.path() / "a" / "b" / "c";
  Recorder recorder;
  ASSERT_TRUE(attempt(connector_config(workdir), recorder, 1));
  EXPECT_TRUE(std::filesystem::is_directory(workdir));
}

TEST(LaunchTest, ConnectorInheritsOnlyTheStandardStreams) {
  TempDir dir;
  Recorder recorder;
  auto result =
      attempt(connector_config(dir.path(), reporting_script({step("reportFds")})), recorder, 1);
  ASSERT_TRUE(result) << result.error().text();
  // A descriptor of the host that was open without close-on-exec would appear here as a further
  // number.
  EXPECT_THAT(recorder.details("connector.health"), ElementsAre("fds:0,1,2"));
}

struct PreLaunchCase {
  std::string name;
  // Applied to a config that is otherwise valid, so the failure comes from this change. The path
  // is the temporary directory, the parent of the workdir.
  std::function<void(SupervisorConfig&, const std::filesystem::path&)> change;
  ConnectorFailure expected;
};

class PreLaunchTest : public ::testing::TestWithParam<PreLaunchCase> {};

TEST_P(PreLaunchTest, FailsBeforeAnythingStarts) {
  TempDir dir;
  const auto workdir = dir.path() / "work";
  SupervisorConfig config = connector_config(workdir);
  GetParam().change(config, dir.path());
  Recorder recorder;
  // Counted after the change and right before the attempt, so a difference can come only from the
  // attempt itself.
  const std::size_t descriptors = open_descriptor_count();
  auto result = attempt(config, recorder, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().expected) << result.error().text();
  // No event, no extra descriptor and no child: together they show that the attempt ended before a
  // process was left or a session was seen.
  EXPECT_THAT(recorder.events, IsEmpty());
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_TRUE(no_children_left());
}

const std::string kNoEntry = "No such file or directory (os error 2)";

// The first two cases break two things at once and so fix the order of the checks: grants before
// launcher, launcher before executable. ExecutableOneByteLonger lowers the reviewed size by one
// instead of touching the file, which makes the real file one byte too long. The last argument
// names each case after its name field, which GoogleTest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, PreLaunchTest,
    ::testing::Values(
        PreLaunchCase{"UnsupportedGrant",
                      [](SupervisorConfig& c, const auto&) {
                        c.grants = {{"network.any", "http://127.0.0.1:1", {"connect"}}};
                        // The launcher is missing too, yet the grant must be the reported fault.
                        c.sandboxPath = "/nonexistent/launcher";
                      },
                      ConnectorFailure::unsupported_grant(
                          "network.any is not implemented by this Vorhal host")},
        PreLaunchCase{"MissingLauncher",
                      [](SupervisorConfig& c, const auto& dir) {
                        c.sandboxPath = dir / "no-launcher";
                        // With both files missing, the error must carry the "sandbox launcher: "
                        // prefix, which the error for a missing executable does not have.
                        c.executablePath = dir / "no-executable";
                      },
                      ConnectorFailure::executable_unavailable("sandbox launcher: " + kNoEntry)},
        PreLaunchCase{
            "MissingExecutable",
            [](SupervisorConfig& c, const auto& dir) { c.executablePath = dir / "no-executable"; },
            ConnectorFailure::executable_unavailable(kNoEntry)},
        PreLaunchCase{"ExecutableOneByteLonger",
                      [](SupervisorConfig& c, const auto&) { c.reviewedExecutableSize -= 1; },
                      ConnectorFailure::digest_mismatch()},
        PreLaunchCase{"ReviewedDigestDiffers",
                      [](SupervisorConfig& c, const auto&) {
                        // The value has the form of a SHA-256 digest, a prefix and 64 hex digits,
                        // so the comparison is what fails.
                        c.reviewedExecutableDigest = "sha256:" + std::string(64, '0');
                      },
                      ConnectorFailure::digest_mismatch()},
        PreLaunchCase{"IdentityDigestDiffers",
                      [](SupervisorConfig& c, const auto&) {
                        // The identity carries its own copy of the digest; a difference there is
                        // reported just like one in the reviewed digest.
                        c.expectedIdentity.executableDigest = "sha256:" + std::string(64, '0');
                      },
                      ConnectorFailure::digest_mismatch()},
        PreLaunchCase{
            "TargetMacos",
            [](SupervisorConfig& c, const auto&) { c.reviewedExecutableTarget = "macos"; },
            ConnectorFailure::target_mismatch("macos", "linux")},
        PreLaunchCase{"WorkdirUnderAFile",
                      [](SupervisorConfig& c, const auto& dir) {
                        // A regular file stands where a parent directory is needed, so creating
                        // the workdir fails with ENOTDIR, error 20.
                        vorhal::testing::write_file(dir / "file", "x");
                        c.workingDirectory = dir / "file" / "work";
                      },
                      ConnectorFailure::executable_unavailable("Not a directory (os error 20)")}),
    [](const auto& info) { return info.param.name; });

TEST(LaunchTest, MissingLauncherFailsBeforeTheWorkdirIsCreated) {
  TempDir dir;
  SupervisorConfig config = connector_config(dir.path() / "work");
  config.sandboxPath = dir.path() / "no-launcher";
  Recorder recorder;
  ASSERT_FALSE(attempt(config, recorder, 1));
  // The launcher check must come before the directory is created, so a failed attempt leaves
  // nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "work"));
}

TEST(LaunchTest, TargetMismatchTextNamesBothTargets) {
  EXPECT_EQ(ConnectorFailure::target_mismatch("macos", "linux").text(),
            "connector executable targets macos, not linux");
}

TEST(LaunchTest, LauncherThatCannotBeExecutedIsAProcessFailure) {
  TempDir dir;
  const auto launcher = dir.path() / "not-executable";
  vorhal::testing::write_file(launcher, "#!/bin/sh\n");
  // The file exists, so the launcher check passes and the fault appears only at exec, as EACCES,
  // error 13. No execute bit is set for anyone, which stops even root from running it.
  std::filesystem::permissions(
      launcher, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  SupervisorConfig config = connector_config(dir.path() / "work");
  config.sandboxPath = launcher;
  Recorder recorder;
  auto result = attempt(config, recorder, 1);
  ASSERT_FALSE(result);
  // The kind differs from that of a missing launcher: here the start itself failed, which counts
  // as a process failure.
  EXPECT_EQ(result.error(), ConnectorFailure::process_failure("Permission denied (os error 13)"));
  EXPECT_THAT(recorder.events, IsEmpty());
  EXPECT_TRUE(no_children_left());
}

TEST(LaunchTest, LauncherExitStatusAfterStoppedIsRaw) {
  // The pass-through launcher refuses an argument vector it does not know with status 64; here
  // the connector itself reports through the exec'd launcher.
  TempDir dir;
  Recorder recorder;
  json::array script = then(
      ready_prefix(), {step("observation", {{"sourceEventId", "e1"}, {"awaitReceipt", true}})});
  script = join(script, clean_stop(3));
  auto result = attempt(connector_config(dir.path(), script), recorder, 1);
  ASSERT_FALSE(result);
  // The text holds the wait status as waitpid gives it, with the exit code in the second byte: 3 *
  // 256 = 768.
  EXPECT_EQ(result.error().text(), "connector process failed: connector exited with 768");
}

TEST(LaunchTest, FailedSessionLeavesNoProcessAndNoDescriptors) {
  TempDir dir;
  Recorder warmup;
  attempt(connector_config(dir.path()), warmup, 1);  // lets lazy one-time descriptors open
  const std::size_t descriptors = open_descriptor_count();
  // Three ways to fail: silence after the hello, endless output, and a closed standard input. The
  // 10000 ms sleeps far outlast the limits of 100 and 500 ms set below, so the teardown has to end
  // the connector.
  for (const json::array& script :
       {json::array{step("hello"), step("sleep", {{"ms", 10000}})},
        json::array{step("flood", {{"bytes", -1}})},
        json::array{step("closeStdin"), step("sleep", {{"ms", 10000}})}}) {
    SupervisorConfig config = connector_config(dir.path(), script);
    config.limits.healthTimeoutMs = 100;
    config.limits.startupTimeoutMs = 500;
    Recorder recorder;
    ASSERT_FALSE(attempt(config, recorder, 1));
    EXPECT_TRUE(no_children_left());
    // The baseline is taken once, before the loop, so a descriptor lost in one round would also
    // fail the rounds after it.
    EXPECT_EQ(open_descriptor_count(), descriptors);
  }
}

TEST(LaunchTest, KillingTheHostEndsTheLauncherAndItsConnector) {
  // The harness killed outright, with a connector running under the real connector-sandbox: the
  // launcher dies with the harness and takes the connector along. A forked child plays the host;
  // this test, as subreaper, inherits whatever the host leaves behind and sees how it ended.
  const std::string sandbox = built_program("apps/connector-sandbox/connector-sandbox");
  const std::string probe = built_program("apps/connector-sandbox/sandbox_probe");
  TempDir dir;
  // Orphans of the host are handed to this process instead of init, which is what lets waitpid
  // below collect them and read their status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  // Close-on-exec keeps the launcher and connector from holding the write end. If the host exits
  // early, the read below then sees end of stream instead of blocking.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t host = ::fork();
  // The child leaves this branch only through _exit or a signal; returning would run the rest of
  // the test program a second time.
  if (host == 0) {
    boost::asio::io_context io;
    auto child = vorhal::ChildProcess::start(
        io.get_executor(), {sandbox,
                            {"--workdir", dir.path().string(), "--memory-mib", "64", "--", probe},
                            dir.path().string(),
                            {}});
    if (!child) ::_exit(1);
    const int in = child->take_stdin();
    const int out = child->take_stdout();
    // Two commands of 4 and 6 bytes, line feeds included: the probe reports its process id and
    // then stays alive.
    if (::write(in, "pid\nsleep\n", 10) != 10) ::_exit(1);
    std::string line;
    // Reading one byte at a time stops exactly at the line feed; the 64-byte bound ends the loop
    // if no line feed comes.
    for (char c; line.size() < 64 && ::read(out, &c, 1) == 1 && c != '\n';) line.push_back(c);
    if (!line.starts_with("pid ")) ::_exit(1);
    // The launcher goes first and the connector second; the wait loop below depends on this order.
    const pid_t pids[2] = {child->pid(), static_cast<pid_t>(std::stoi(line.substr(4)))};
    if (::write(report[1], pids, sizeof pids) != sizeof pids) ::_exit(1);
    // The host must stay alive with its children running until the SIGKILL arrives, so that
    // nothing but its death can end them.
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t pids[2] = {-1, -1};
  // The host writes both ids in one small write, which a pipe keeps whole, so this read gets
  // either both or, if the host gave up, 0 bytes.
  const ssize_t got = ::read(report[0], pids, sizeof pids);
  ::close(report[0]);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  // Checked only after the host has been killed and reaped, so a failure here does not leave it
  // behind.
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof pids)) << "the host could not start the connector";
  // The launcher is waited for first: the connector becomes a child of this process only when its
  // own parent is gone, and until then waitpid would return -1 for it.
  for (const pid_t pid : pids) {
    int status = 0;
    pid_t ended = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With WNOHANG, 0 means still running, the pid means ended and -1 means not a child. Each
    // process gets its own 10 seconds.
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A survivor is killed and reaped so that it does not outlast the test. ended stays 0, so the
    // checks below still fail.
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(ended, pid) << "process " << pid << " outlived the host";
    // The process must have died from SIGKILL; an ordinary exit within the 10 seconds does not
    // count.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace vorhal::supervisor::testing
