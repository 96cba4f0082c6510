// Runs a launcher build as the harness does: empty environment, pipes on the standard streams,
// chosen descriptors moved to fixed numbers. Also makes the test process a child subreaper, so a
// connector orphaned by its launcher becomes our child and can be seen, waited for and killed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorhal::sandbox::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sandbox-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    const std::string full = path_ + "/" + name;
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0) << full;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    ::chmod(full.c_str(), mode);
    return full;
  }

 private:
  std::string path_;
};

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// One running launcher with its pipes.
class Launch {
 public:
  // `moves` maps a descriptor of the test onto the number the launcher gets it under.
  Launch(const std::string& program, const std::vector<std::string>& args,
         const std::map<int, int>& moves = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& [from, to] : moves) {
        if (from == to) {
          ::fcntl(to, F_SETFD, 0);
        } else {
          ::dup2(from, to);
        }
      }
      ::execve(program.c_str(), argv.data(), envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Launch() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
    ::close(stderr_);
  }
  pid_t pid() const { return pid_; }

  void send(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // One line of the connector's standard output, without its line feed; empty at a timeout.
  std::string read_line() {
    std::string line;
    char c;
    while (wait_readable(stdout_) && ::read(stdout_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  // Ends standard input, then collects everything up to the launcher's exit.
  Finished finish(const std::string& input = {}) {
    if (!input.empty()) send(input);
    if (stdin_ >= 0) close_stdin();
    Finished result;
    result.out = drain(stdout_);
    result.err = drain(stderr_);
    ::waitpid(pid_, &result.status, 0);
    reaped_ = true;
    return result;
  }
  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  static bool wait_readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 10000) == 1;
  }
  static std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t got;
    while (wait_readable(fd) && (got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, got);
    return text;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

// Waits up to ten seconds for a child (an orphan handed to us as subreaper) to end.
inline std::optional<int> wait_for_child(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return std::nullopt;
    ::usleep(2000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Every launcher test ends with no process of ours left: the launcher reaped, and no orphaned
// connector handed to us.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    int status;
    const pid_t left = ::waitpid(-1, &status, WNOHANG);
    EXPECT_EQ(left, -1) << "a process was left behind";
    // Clean up anyway, so that one failure does not leak into the next test.
    std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    for (pid_t child; children >> child;) ::kill(child, SIGKILL);
    while (::waitpid(-1, &status, 0) > 0) {
    }
  }
};

}  // namespace vorhal::sandbox::testing
