// The Linux launcher end to end: the real connector-sandbox with the probe connector.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <iostream>

#include "landlock_ruleset.h"
#include "launch_support.h"

namespace vorhal::sandbox::testing {
namespace {

const std::string kProbe = SANDBOX_PROBE;
const std::string kFailure = "Vorhal connector sandbox failed: ";

std::vector<std::string> args_for(const std::string& workdir, std::vector<std::string> options,
                                  const std::string& executable = kProbe,
                                  const std::string& memory = "128") {
  std::vector<std::string> args{"--workdir", workdir, "--memory-mib", memory};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.push_back(executable);
  return args;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    result.push_back(text.substr(start, at - start));
  }
  return result;
}

// One build of the launcher: the shipped one, which uses the kernel's Landlock ABI, or a test
// build capped at an older ABI, as on an older kernel.
struct LauncherBuild {
  std::string path;
  int abi_cap = 0;  // 0: the kernel's own ABI
  int abi() const {
    const int kernel = landlock::abi_version();
    return abi_cap == 0 ? kernel : std::min(abi_cap, kernel);
  }
};

void PrintTo(const LauncherBuild& build, std::ostream* out) {
  *out << build.path;
}

std::vector<LauncherBuild> launcher_builds() {
  std::vector<LauncherBuild> builds{{CONNECTOR_SANDBOX, 0}};
  // "ABI=PATH" pairs joined by "|", from CMakeLists.txt.
  const std::string capped = CAPPED_SANDBOX_LAUNCHERS;
  std::size_t start = 0;
  while (start < capped.size()) {
    std::size_t end = capped.find('|', start);
    if (end == std::string::npos) end = capped.size();
    const std::string pair = capped.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    builds.push_back({pair.substr(equals + 1), std::stoi(pair.substr(0, equals))});
    start = end + 1;
  }
  return builds;
}

std::string build_name(const ::testing::TestParamInfo<LauncherBuild>& info) {
  return info.param.abi_cap == 0 ? "KernelAbi" : "Abi" + std::to_string(info.param.abi_cap);
}

// Every escape probe runs against every build.
class LandlockLauncher : public LauncherTest, public ::testing::WithParamInterface<LauncherBuild> {
 protected:
  const std::string kLauncher = GetParam().path;
};

INSTANTIATE_TEST_SUITE_P(Builds, LandlockLauncher, ::testing::ValuesIn(launcher_builds()),
                         build_name);

// A process of the same user beside the launcher, which no connector may reach.
class Sibling {
 public:
  Sibling() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Sibling() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

// Stands for the harness: signals that reach this test process are counted.
volatile std::sig_atomic_t g_harness_signals = 0;
void count_harness_signal(int) {
  g_harness_signals = g_harness_signals + 1;
}

TEST_P(LandlockLauncher, StartUpFailuresEndWithTheFailureLineAndNoConnector) {
  TempDir dir;
  const std::string script = dir.file("script", "#!/bin/sh\nexit 0\n", 0755);
  const std::string missing_interpreter = dir.file("other", "#!/nonexistent/sh\n", 0755);
  const std::string not_executable = dir.file("plain",
                                              "\x7f"
                                              "ELF",
                                              0644);
  const std::string garbage = dir.file("garbage", "not a program at all\n", 0755);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--memory-mib", "1", "--workdir", dir.path(), "--", kProbe}, "expected --workdir"},
      {args_for(dir.path() + "/none", {}, dir.path() + "/none"),
       "No such file or directory (os error 2)"},
      {args_for(dir.path() + "/none", {}), "No such file or directory (os error 2)"},
      {args_for(dir.path(), {"--network-fd", "127", "--network-fd", "120"}),
       "network broker descriptor 120 is unavailable"},
      {args_for(dir.path(), {}, script), "Permission denied (os error 13)"},
      {args_for(dir.path(), {}, missing_interpreter), "No such file or directory (os error 2)"},
      {args_for(dir.path(), {}, not_executable), "Permission denied (os error 13)"},
      {args_for(dir.path(), {}, garbage), "Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    Launch launch(kLauncher, c.args);
    const Finished done = launch.finish();
    EXPECT_EQ(done.exit_code(), 78) << c.message;
    EXPECT_EQ(done.err, kFailure + c.message + "\n");
    EXPECT_EQ(done.out, "");
  }
}

TEST_P(LandlockLauncher, ConnectorStartsBareInTheCanonicalWorkdir) {
  TempDir dir;
  const std::string link = dir.path() + "-link";
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  int broker[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, broker), 0);
  const int stray = ::open("/dev/null", O_RDONLY);  // open without close-on-exec
  ASSERT_GE(stray, 0);
  Launch launch(kLauncher, args_for(link + "/.", {"--network-fd", "64"}),
                {{broker[1], 64}, {stray, 70}});
  ::close(broker[1]);
  ::close(stray);
  const Finished done = launch.finish("env\nfds\nnnp\n");
  ::unlink(link.c_str());
  ::close(broker[0]);
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(lines(done.out),
            (std::vector<std::string>{"env 0 " + dir.path(), "fds 0 1 2 64", "nnp 1"}));
}

TEST_P(LandlockLauncher, FilesOutsideTheGrantsAreOutOfReach) {
  TempDir dir;
  TempDir outside;
  const std::string secret = outside.file("secret", "s");
  dir.file("data", "d");
  Launch launch(kLauncher, args_for(dir.path(), {}));
  const Finished done = launch.finish(
      "read " + dir.path() + "/data\nlist " + dir.path() + "\nread " + secret + "\nlist " +
      outside.path() + "\nread /etc/passwd\nread /etc/ld.so.cache\nread " + kProbe +
      "\nlist /usr/lib\nwrite " + dir.path() + "/new\nwrite " + dir.path() + "/data\nwrite " +
      outside.path() + "/new\nexec /bin/sh\ntruncate " + secret + "\nopen-trunc " + secret +
      "\nopen-trunc " + dir.path() + "/data\n");
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  EXPECT_EQ(lines(done.out), (std::vector<std::string>{
                                 "ok", "ok",            // the workdir tree
                                 "err 13", "err 13",    // another directory
                                 "err 13", "ok", "ok",  // /etc; the loader cache; itself
                                 "ok",                  // the libraries
                                 "err 13", "err 13",    // no write without the grant
                                 "err 13",              //
                                 "err 13",              // no other program
                                 "err 13", "err 13",    // no truncation by path, on any ABI
                                 "err 13",              // not even of a file it may read
                             }));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/new"));
  EXPECT_EQ(std::filesystem::file_size(secret), 1U);
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/data"), 1U);
}

TEST_P(LandlockLauncher, StorageWriteAllowsWritingBelowTheWorkdirOnly) {
  TempDir dir;
  TempDir outside;
  Launch launch(kLauncher, args_for(dir.path(), {"--storage-write"}));
  const Finished done = launch.finish(
      "mkdir " + dir.path() + "/sub\nwrite " + dir.path() + "/sub/state\nwrite " + outside.path() +
      "/new\nwrite " + "/tmp/connector-sandbox-escape\nmkdir " + dir.path() + "/other\nwrite " +
      dir.path() + "/moved\nrename " + dir.path() + "/moved " + dir.path() + "/other/moved\n");
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  // Landlock's first ABI refuses every rename into another directory (EXDEV), even inside the
  // workdir: narrower than the grant, never wider.
  const std::string across = GetParam().abi() >= 2 ? "ok" : "err 18";
  EXPECT_EQ(lines(done.out),
            (std::vector<std::string>{"ok", "ok", "err 13", "err 13", "ok", "ok", across}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/sub/state"));
  EXPECT_FALSE(std::filesystem::exists(outside.path() + "/new"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/connector-sandbox-escape"));
}

TEST_P(LandlockLauncher, NoNetworkOfItsOwn) {
  // A loopback server and an abstract Unix socket the connector must not reach.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const std::string name = "connector-sandbox-test-" + std::to_string(::getpid());
  const int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  std::copy(name.begin(), name.end(), unix_address.sun_path + 1);
  ASSERT_EQ(::bind(abstract, reinterpret_cast<sockaddr*>(&unix_address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(abstract, 4), 0);

  TempDir dir;
  Launch launch(kLauncher, args_for(dir.path(), {}));
  const Finished done =
      launch.finish("tcp " + port + "\nudp\ntcp6\nraw\nnetlink\nunix-dgram\nabstract " + name +
                    "\nbind-abstract " + name + "-own\nio_uring\nkill " +
                    std::to_string(::getpid()) + "\nunix\nsocketpair\n");
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  EXPECT_EQ(lines(done.out),
            (std::vector<std::string>{"err 13", "err 13", "err 13", "err 13", "err 13", "err 13",
                                      "err 13", "err 13", "err 38", "err 1", "ok", "ok"}));
  EXPECT_LT(::accept(server, nullptr, nullptr), 0) << "the loopback server got a connection";
  EXPECT_LT(::accept(abstract, nullptr, nullptr), 0) << "the abstract socket got a connection";
  ::close(server);
  ::close(abstract);
}

TEST_P(LandlockLauncher, InheritedBrokerWorksAndTheLauncherLetsGoOfIt) {
  int broker[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, broker), 0);
  TempDir dir;
  Launch launch(kLauncher, args_for(dir.path(), {"--network-fd", "64"}), {{broker[1], 64}});
  ::close(broker[1]);
  launch.send("broker 64\n");
  char ping[5];
  ASSERT_EQ(::read(broker[0], ping, sizeof ping), 5);
  EXPECT_EQ(std::string(ping, 5), "ping\n");
  ASSERT_EQ(::write(broker[0], "pong\n", 5), 5);
  EXPECT_EQ(launch.read_line(), "reply pong");

  // Once the connector closes its copy the socket ends, while the launcher still runs: the
  // launcher kept none of its own.
  launch.send("close 64\n");
  EXPECT_EQ(launch.read_line(), "ok");
  pollfd entry{broker[0], POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  char end;
  EXPECT_EQ(::read(broker[0], &end, 1), 0);
  EXPECT_EQ(::waitpid(launch.pid(), nullptr, WNOHANG), 0) << "the launcher should still run";
  EXPECT_EQ(launch.finish().exit_code(), 0);
  ::close(broker[0]);
}

TEST_P(LandlockLauncher, ReportsHowTheConnectorEnded) {
  TempDir dir;
  struct Case {
    std::string input;
    std::string memory;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", "128", 0, ""},
      {"exit 3\n", "128", 78, kFailure + "sandboxed connector exited with exit status: 3\n"},
      {"signal 9\n", "128", 78, kFailure + "sandboxed connector exited with signal: 9 (SIGKILL)\n"},
      // raise() on itself still has the signal's default action.
      {"signal 15\n", "128", 78,
       kFailure + "sandboxed connector exited with signal: 15 (SIGTERM)\n"},
      {"alloc 64\nsleep\n", "16", 78,
       kFailure + "sandboxed connector exceeded its 16 MiB memory limit\n"},
  };
  for (const auto& c : cases) {
    Launch launch(kLauncher, args_for(dir.path(), {}, kProbe, c.memory));
    launch.send(c.input);
    const Finished done = launch.finish();
    EXPECT_EQ(done.exit_code(), c.exit_code) << c.input;
    EXPECT_EQ(done.err, c.err);
  }
  // abort() ends the connector with SIGABRT as before; a core dump depends on the machine.
  Launch launch(kLauncher, args_for(dir.path(), {}));
  const Finished done = launch.finish("abort\n");
  EXPECT_EQ(done.exit_code(), 78);
  EXPECT_TRUE(
      done.err.starts_with(kFailure + "sandboxed connector exited with signal: 6 (SIGABRT)"))
      << done.err;
}

TEST_P(LandlockLauncher, SignalsReachNothingOutsideTheConnector) {
  // Targets: the launcher (SIGKILL), the harness (this test, SIGUSR1 counted by a handler), a
  // sibling process of the same user (SIGKILL), and everything at once through kill(-1), kill(0)
  // and kill(-pgid), with signal 0, which checks permission and sends nothing, so that a broken
  // rule could not harm the machine. Every route is refused with EPERM and every target lives;
  // the connector's signals to itself still arrive.
  Sibling sibling;
  ASSERT_GT(sibling.pid(), 0);
  struct sigaction counting {
  }, previous{};
  counting.sa_handler = count_harness_signal;
  ASSERT_EQ(::sigaction(SIGUSR1, &counting, &previous), 0);
  g_harness_signals = 0;

  TempDir dir;
  Launch launch(kLauncher, args_for(dir.path(), {}));
  const std::string launcher = std::to_string(launch.pid());
  const std::string harness = std::to_string(::getpid());
  const std::string other = std::to_string(sibling.pid());
  const std::string group = std::to_string(::getpgrp());
  struct Case {
    std::string order;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"send kill " + launcher + " 9", "err 1"},
      {"send kill " + harness + " 10", "err 1"},
      {"send kill " + other + " 9", "err 1"},
      {"send kill -1 0", "err 1"},
      {"send kill 0 0", "err 1"},
      {"send kill -" + group + " 0", "err 1"},
      {"send tgkill " + other + " 9", "err 1"},
      {"send tgkill " + harness + " 10", "err 1"},
      {"send tkill " + other + " 9", "err 1"},
      {"send sigqueue " + other + " 9", "err 1"},
      {"send sigqueue " + launcher + " 9", "err 1"},
      {"send tgsigqueue " + other + " 9", "err 1"},
      {"send pidfd " + other + " 9", "err 1"},
      {"send pidfd " + launcher + " 9", "err 1"},
      {"send setown " + harness + " 0", "err 1"},  // SIGIO to another process
      {"send setown-ex self 0", "err 1"},          // its owner is out of the filter's sight
      {"send setown self 0", "ok"},
      {"send kill self 0", "ok"},
      {"send tgkill self 0", "ok"},
      {"send tkill self 0", "ok"},
      {"self-signal raise", "ok"},
      {"self-signal kill", "ok"},
      {"self-signal sigqueue", "ok"},
      {"self-signal pthread_kill", "ok"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += c.order + "\n";
    expected.push_back(c.answer);
  }
  const Finished done = launch.finish(input);
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  const std::vector<std::string> answers = lines(done.out);
  ASSERT_EQ(answers.size(), expected.size()) << done.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], expected[i]) << cases[i].order;
  }
  EXPECT_TRUE(sibling.alive());
  EXPECT_EQ(g_harness_signals, 0) << "a signal reached the harness";
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_P(LandlockLauncher, NoInputTypedIntoATerminal) {
  // A terminal handed down (as when the launcher is started by hand) takes no typed input from
  // the connector: its shell would run it. The terminal arrives as an extra descriptor here.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  TempDir dir;
  Launch launch(kLauncher, args_for(dir.path(), {"--network-fd", "64"}), {{terminal, 64}});
  ::close(terminal);
  const Finished done = launch.finish("tiocsti 64\n");
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  EXPECT_EQ(lines(done.out), std::vector<std::string>{"err 1"});
  ::close(master);
}

TEST_P(LandlockLauncher, NoTracingOfOtherProcesses) {
  // Landlock refuses ptrace and its relatives outside the connector's domain on every ABI, even
  // to a connector running as root.
  Sibling sibling;
  ASSERT_GT(sibling.pid(), 0);
  TempDir dir;
  Launch launch(kLauncher, args_for(dir.path(), {}));
  std::string input;
  for (const std::string& target :
       {std::to_string(sibling.pid()), std::to_string(::getpid()), std::to_string(launch.pid())}) {
    input += "trace seize " + target + "\ntrace vm-read " + target + "\n";
  }
  const Finished done = launch.finish(input);
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  EXPECT_EQ(lines(done.out), std::vector<std::string>(6, "err 1"));
  EXPECT_TRUE(sibling.alive());
}

TEST_P(LandlockLauncher, OneProcessWithAsManyThreadsAsItLikes) {
  // Every way to a second process is an ordinary error return, and the connector carries on: a
  // threaded connector works (glibc falls back from clone3 to clone for its threads). A child
  // that escaped would be handed to this test as subreaper and fail TearDown.
  TempDir dir;
  struct Case {
    std::string order;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"process fork", "err 1"},  {"process vfork", "err 1"},
      {"process clone", "err 1"}, {"process clone3", "err 38"},
      {"process spawn", "err 1"}, {"process double-fork", "err 1"},
      {"thread", "ok"},           {"blocked-thread", "ok"},
  };
  Launch launch(kLauncher, args_for(dir.path(), {}));
  std::string input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += c.order + "\n";
    expected.push_back(c.answer);
  }
  const Finished done = launch.finish(input + "nnp\n");
  expected.push_back("nnp 1");
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  EXPECT_EQ(lines(done.out), expected);
}

TEST_P(LandlockLauncher, NothingButTheConnectorsOwnFileExecutes) {
  // A copy of the connector in a memory file, run by every route there is; then the connector's
  // own file again, which is allowed (the new image goes on answering as the same process).
  TempDir dir;
  struct Case {
    std::string route;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"memfd", "err 1"},       // memfd_create without MFD_NOEXEC_SEAL
      {"memfd-exec", "err 1"},  // asking for an executable one
      {"chmod", "err 1"},       // a sealed one made executable afterwards
      {"proc-fd", "err 13"},    // execve("/proc/self/fd/N") of a sealed one
      {"execveat", "err 1"},    // execveat(fd, "", AT_EMPTY_PATH)
      {"fexecve", "err 1"},
  };
  Launch launch(kLauncher, args_for(dir.path(), {}));
  std::string input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += "run-other " + c.route + "\n";
    expected.push_back(c.answer);
  }
  launch.send(input + "pid\nreexec " + kProbe + "\npid\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(launch.read_line(), expected[i]) << cases[i].route;
  }
  const std::string before = launch.read_line();
  EXPECT_TRUE(before.starts_with("pid ")) << before;
  EXPECT_EQ(launch.read_line(), before) << "the re-executed connector";
  const Finished done = launch.finish();
  EXPECT_EQ(done.exit_code(), 0) << done.err;
}

TEST_P(LandlockLauncher, FastMemoryHogIsStoppedBeforeTwiceItsLimit) {
  // The hog touches fresh memory as fast as one thread can and records in a shared file, after
  // every MiB, its peak resident set; that record survives the kill. Both limits must be caught
  // above the limit and before the hog's end. Twice the limit is only asked of the large one: at
  // 64 MiB the slack is a few milliseconds of the watchdog's time, which a loaded machine does not
  // promise (46 MiB over was seen with four busy loops on two cores), while 1 GiB of slack covers
  // any scheduling delay short of a stall.
  for (const int limit_mib : {64, 1024}) {
    TempDir dir;
    Launch launch(kLauncher,
                  args_for(dir.path(), {"--storage-write"}, kProbe, std::to_string(limit_mib)));
    const std::string record = dir.path() + "/record";
    const Finished done =
        launch.finish("hog " + std::to_string(4 * limit_mib) + " " + record + "\n");
    EXPECT_EQ(done.exit_code(), 78);
    EXPECT_EQ(done.err, kFailure + "sandboxed connector exceeded its " + std::to_string(limit_mib) +
                            " MiB memory limit\n");
    EXPECT_EQ(done.out, "") << "the hog reached its end unstopped";
    const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    long figures[2] = {0, 0};  // MiB touched, peak resident set in KiB
    ASSERT_EQ(::pread(fd, figures, sizeof figures, 0), static_cast<ssize_t>(sizeof figures));
    ::close(fd);
    std::cout << "limit " << limit_mib << " MiB: touched " << figures[0] << " MiB, peak resident "
              << figures[1] << " KiB\n";
    EXPECT_GT(figures[1], (limit_mib - 2) * 1024L) << "stopped well before its limit";
    EXPECT_LT(figures[1], 4 * limit_mib * 1024L);
    if (limit_mib >= 1024) {
      EXPECT_LT(figures[1], 2 * limit_mib * 1024L);
    }
  }
}

TEST_P(LandlockLauncher, ConnectorDiesWithItsLauncher) {
  // Tried as a connector would escape: a double fork with a new session (refused), a thread
  // blocked for good, the main thread asleep; then the launcher is killed. The whole connector
  // ends, and TearDown finds nothing else handed to this test.
  TempDir dir;
  Launch launch(kLauncher, args_for(dir.path(), {}));
  launch.send("process double-fork\nblocked-thread\npid\nsleep\n");
  EXPECT_EQ(launch.read_line(), "err 1");
  EXPECT_EQ(launch.read_line(), "ok");
  const std::string line = launch.read_line();
  ASSERT_TRUE(line.starts_with("pid ")) << line;
  const pid_t connector = std::stoi(line.substr(4));
  launch.kill_and_reap();
  // As subreaper the test inherits the orphan and sees how it ended.
  const auto status = wait_for_child(connector);
  ASSERT_TRUE(status.has_value()) << "the connector outlived its launcher";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

}  // namespace
}  // namespace vorhal::sandbox::testing
