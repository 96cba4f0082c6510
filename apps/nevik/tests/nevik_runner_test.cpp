// `nevik test` as the runner people expect: -j runs fixtures at the same time and tells them in
// descriptor order, -x stops at the first failure, --last-failed, patterns, shards and --watch
// (on a pseudo-terminal), each on the real program and a connector that sleeps.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_project.h"
#include "test_support.h"

namespace vorhal::nevik {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;
using Clock = std::chrono::steady_clock;

std::string nevik() {
  return built_program("apps/nevik/nevik");
}

// The caller's arguments land after the fixed ones, so {"-j", "1"} runs as `nevik test --project P
// --executable C -j 1`. The vector is taken by value, so the insertion leaves the caller's copy
// alone.
ProgramResult nevik_run(const fs::path& project, std::vector<std::string> args) {
  args.insert(args.begin(), {nevik(), "test", "--project", project.string(), "--executable",
                             test_connector()});
  return run_program(nevik(), args);
}

json::object sleep_ms(int ms) {
  return {{"op", "sleep"}, {"ms", ms}};
}

// `count` observations, each after `ms` of sleep: a connector that samples a device.
json::object sleeping_fixture(std::string_view id, int count, int ms) {
  // One publish comes first, then `count` pairs of sleep and observe, so the script sleeps for
  // count * ms in total: (3, 500) gives 1500 ms.
  json::array middle{publish({source("station-1")})};
  for (int i = 0; i < count; ++i) {
    middle.push_back(sleep_ms(ms));
    middle.push_back(observe());
  }
  return fixture(id, {"station-1"}, static_cast<std::size_t>(count), script(std::move(middle)));
}

// Fails at once: text on standard output that is no frame.
json::object failing_fixture(std::string_view id) {
  return fixture(id, {"station-1"}, 1,
                 script({json::object{{"op", "raw"}, {"text", "Starting up..."}}}));
}

// A missing piece gives npos, the largest size_t, so on the left of EXPECT_LT it fails the
// comparison instead of passing as "earlier".
std::size_t find(const std::string& text, const std::string& piece) {
  return text.find(piece);
}

// Turns each line of `--json` output into "fixture:verdict", in the order printed. A line that is
// not a JSON object with both keys throws, so stray text on standard output fails the test.
std::vector<std::string> json_fixtures(const std::string& out) {
  std::vector<std::string> ids;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto o = json::parse(line).as_object();
    ids.push_back(std::string(o.at("fixture").as_string()) + ":" +
                  std::string(o.at("verdict").as_string()));
  }
  return ids;
}

// Takes the test case names in file order. The pattern needs `name` to be the first attribute of
// the element, and the names come back as written in the XML, with no entity decoded.
std::vector<std::string> junit_names(const fs::path& file) {
  std::vector<std::string> names;
  // The regex iterator keeps references to both the text and the pattern, so each has to be a
  // named local that outlives the loop.
  const std::string xml = read_file(file);
  const std::regex name("<testcase name=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), name); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// Fixtures that take about 1.5 s each, run 4 at once: every one starts before the first ends,
// and the lines, the JSON lines and the JUnit cases keep the descriptor's order.
TEST(NevikRunner, JobsRunFixturesAtOnceAndTellThemInDescriptorOrder) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // The sleeps add up to 1500, 200, 1400 and 100 ms, so with four jobs the natural finishing order
  // is close to the reverse of the descriptor's. Lines in descriptor order therefore show that
  // results are held back until their turn.
  project.fixtures() = json::array{sleeping_fixture("d-slow", 3, 500), sleeping_fixture("c", 1, 200),
                                   sleeping_fixture("b-slow", 2, 700), sleeping_fixture("a", 1, 100)};
  project.write(tmp.path());
  const fs::path junit = tmp.path() / "junit.xml";
  const auto started = Clock::now();
  const ProgramResult r = nevik_run(tmp.path(), {"-j", "4", "--json", "--junit", junit.string()});
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Fatal here, because the JSON and JUnit checks below parse output that only a completed run
  // has.
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  // The run lines go to standard error with --json: all four start before any ends.
  const auto first_end = std::min(find(r.err, "PASS  "), r.err.size());
  for (const char* id : {"RUN   d-slow", "RUN   c", "RUN   b-slow", "RUN   a"}) {
    EXPECT_LT(find(r.err, id), first_end) << r.err;
  }
  // PASS lines have to follow the descriptor although c ends about 1.3 s before d-slow.
  EXPECT_LT(find(r.err, "PASS  d-slow"), find(r.err, "PASS  c")) << r.err;
  EXPECT_LT(find(r.err, "PASS  c"), find(r.err, "PASS  b-slow")) << r.err;
  EXPECT_LT(find(r.err, "PASS  b-slow"), find(r.err, "PASS  a")) << r.err;
  EXPECT_NE(find(r.err, "4 of 4 fixtures passed"), std::string::npos) << r.err;
  EXPECT_EQ(json_fixtures(r.out), (std::vector<std::string>{"d-slow:passed", "c:passed",
                                                            "b-slow:passed", "a:passed"}));
  EXPECT_EQ(junit_names(junit), (std::vector<std::string>{"d-slow", "c", "b-slow", "a"}));
  // Each run has its own report.
  for (const char* id : {"d-slow", "c", "b-slow", "a"}) {
    EXPECT_TRUE(fs::exists(tmp.path() / "artifacts" / "nevik-test" / (std::string(id) + "-report.json")));
  }
  std::cout << "4 fixtures with -j 4: " << seconds << " s\n";

  // -j 1 is today's order: each run ends before the next begins.
  const ProgramResult one = nevik_run(tmp.path(), {"-j", "1"});
  ASSERT_EQ(one.exit_status, 0) << one.out << one.err;
  EXPECT_LT(find(one.out, "PASS  d-slow"), find(one.out, "RUN   c")) << one.out;
  EXPECT_LT(find(one.out, "PASS  b-slow"), find(one.out, "RUN   a")) << one.out;

  // Zero jobs is refused as a usage error with status 2, which a caller can tell from status 1 for
  // a failed fixture.
  const ProgramResult zero = nevik_run(tmp.path(), {"-j", "0"});
  EXPECT_EQ(zero.exit_status, 2);
  EXPECT_NE(find(zero.err, "--jobs"), std::string::npos) << zero.err;
}

// -x: the first failure stops the test; the runs going on are interrupted (not failed) and
// the rest are not run; the exit status is the failure's.
TEST(NevikRunner, FailFastStopsAtTheFirstFailure) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // With three jobs the first three fixtures start together and the two later ones wait for a
  // slot. Each slow one would sleep for 8 s, long enough to be still running when "bad" fails.
  project.fixtures() =
      json::array{sleeping_fixture("slow-1", 8, 1000), failing_fixture("bad"),
                  sleeping_fixture("slow-2", 8, 1000), passing_fixture("later-1"),
                  passing_fixture("later-2")};
  project.write(tmp.path());
  const fs::path junit = tmp.path() / "junit.xml";
  const auto started = Clock::now();
  const ProgramResult r = nevik_run(tmp.path(), {"-x", "-j", "3", "--junit", junit.string()});
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(find(r.out, "STOP  slow-1"), std::string::npos) << r.out;
  EXPECT_NE(find(r.out, "FAIL  bad"), std::string::npos) << r.out;
  EXPECT_NE(find(r.out, "STOP  slow-2"), std::string::npos) << r.out;
  EXPECT_NE(find(r.out, "--fail-fast stopped the test after bad failed"), std::string::npos)
      << r.out;
  EXPECT_NE(find(r.out, "SKIP  later-1"), std::string::npos) << r.out;
  EXPECT_NE(find(r.out, "SKIP  later-2"), std::string::npos) << r.out;
  // One search covers both slow fixtures, since "FAIL  slow" is a prefix of either line.
  EXPECT_EQ(find(r.out, "FAIL  slow"), std::string::npos) << r.out;
  EXPECT_LT(find(r.out, "slow-1"), find(r.out, "FAIL  bad")) << "descriptor order: " << r.out;
  // The counts add up to the whole descriptor: one failed, two interrupted, two not run, none
  // passed.
  EXPECT_NE(find(r.out, "0 of 5 fixtures passed (2 interrupted, 2 not run)"), std::string::npos)
      << r.out;
  // Waiting for a slow run would take at least its 8 s of sleep, so 6 s separates stopping from
  // waiting and leaves room for a loaded machine.
  EXPECT_LT(seconds, 6.0) << "the slow runs were stopped, not waited for";
  // Fixtures that were interrupted or never started still get a test case, so a reader of the
  // JUnit file sees all five.
  EXPECT_EQ(junit_names(junit),
            (std::vector<std::string>{"slow-1", "bad", "slow-2", "later-1", "later-2"}));
  // An interrupted run leaves no report that could pass for it.
  EXPECT_FALSE(fs::exists(tmp.path() / "artifacts" / "nevik-test" / "slow-1-report.json"));

  // One at a time: the passing fixture before the failure runs, the rest do not.
  project.fixtures() =
      json::array{passing_fixture("first"), failing_fixture("bad"), passing_fixture("after")};
  project.write(tmp.path());
  const ProgramResult serial = nevik_run(tmp.path(), {"--fail-fast", "-j", "1"});
  EXPECT_EQ(serial.exit_status, 1) << serial.out;
  EXPECT_NE(find(serial.out, "PASS  first"), std::string::npos) << serial.out;
  EXPECT_NE(find(serial.out, "FAIL  bad"), std::string::npos) << serial.out;
  EXPECT_NE(find(serial.out, "SKIP  after"), std::string::npos) << serial.out;
  // With one job "after" has not started when "bad" fails, so it may show up as SKIP but must have
  // no RUN line.
  EXPECT_EQ(find(serial.out, "RUN   after"), std::string::npos) << serial.out;
}

// The four runs below share one project directory and depend on their order: each --last-failed
// choice comes from what the run before it left behind.
TEST(NevikRunner, LastFailedRunsWhatFailedOrAllWhenNothingDid) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() =
      json::array{passing_fixture("good"), failing_fixture("bad"), passing_fixture("fine")};
  project.write(tmp.path());

  // The first run has no record to go by, so it takes all three fixtures; "bad" fails, which gives
  // status 1 and the record that the next run reads.
  const ProgramResult none = nevik_run(tmp.path(), {"--last-failed"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_NE(find(none.out, "--last-failed: no earlier `nevik test` in this project; running all 3 fixtures"),
            std::string::npos)
      << none.out;
  EXPECT_NE(find(none.out, "PASS  good"), std::string::npos) << none.out;

  const ProgramResult again = nevik_run(tmp.path(), {"--last-failed"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(find(again.out, "running the 1 fixture that failed or did not finish in the last "
                            "`nevik test`: bad"),
            std::string::npos)
      << again.out;
  // The name of a fixture left out must not appear anywhere in the output, not even as skipped.
  EXPECT_EQ(find(again.out, "good"), std::string::npos) << again.out;
  EXPECT_NE(find(again.out, "FAIL  bad"), std::string::npos) << again.out;
  EXPECT_NE(find(again.out, "0 of 1 fixture passed"), std::string::npos) << again.out;

  // Fixed: the failed one runs and passes; next time nothing failed, so all run.
  project.fixtures().at(1) = passing_fixture("bad");
  project.write(tmp.path());
  const ProgramResult fixed = nevik_run(tmp.path(), {"--last-failed"});
  EXPECT_EQ(fixed.exit_status, 0) << fixed.out;
  EXPECT_NE(find(fixed.out, "PASS  bad"), std::string::npos) << fixed.out;
  EXPECT_EQ(find(fixed.out, "good"), std::string::npos) << fixed.out;
  // The last run held only "bad" and it passed. An empty list of failures means everything, not
  // nothing, so all three run.
  const ProgramResult all = nevik_run(tmp.path(), {"--last-failed"});
  EXPECT_EQ(all.exit_status, 0) << all.out;
  EXPECT_NE(find(all.out, "--last-failed: nothing failed in the last `nevik test`; running all 3 fixtures"),
            std::string::npos)
      << all.out;
  EXPECT_NE(find(all.out, "3 of 3 fixtures passed"), std::string::npos) << all.out;
}

TEST(NevikRunner, PatternsAndShards) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() =
      json::array{passing_fixture("smoke"), passing_fixture("alerts-high"),
                  passing_fixture("alerts-low"), passing_fixture("night"), passing_fixture("dawn")};
  project.write(tmp.path());

  // The total counts the selected fixtures, not the project's five: two match, so the summary
  // reads 2 of 2.
  const ProgramResult alerts = nevik_run(tmp.path(), {"alerts-*"});
  EXPECT_EQ(alerts.exit_status, 0) << alerts.out << alerts.err;
  EXPECT_NE(find(alerts.out, "PASS  alerts-high"), std::string::npos) << alerts.out;
  EXPECT_NE(find(alerts.out, "PASS  alerts-low"), std::string::npos) << alerts.out;
  EXPECT_EQ(find(alerts.out, "smoke"), std::string::npos) << alerts.out;
  EXPECT_NE(find(alerts.out, "2 of 2 fixtures passed"), std::string::npos) << alerts.out;

  // A pattern that matches nothing is a usage error, not an empty success, so a mistyped name
  // cannot pass unnoticed. The message lists the ids in descriptor order.
  const ProgramResult nothing = nevik_run(tmp.path(), {"storm-*"});
  EXPECT_EQ(nothing.exit_status, 2);
  EXPECT_NE(find(nothing.err, "no fixture matches \"storm-*\" in the project (fixtures: smoke, "
                              "alerts-high, alerts-low, night, dawn)"),
            std::string::npos)
      << nothing.err;

  // Two shards' JUnit files together hold every fixture once.
  std::multiset<std::string> seen;
  for (const char* shard : {"1/2", "2/2"}) {
    // The first character is the shard's number, so "1/2" writes shard-1.xml; this holds for
    // single digits only.
    const fs::path junit = tmp.path() / (std::string("shard-") + shard[0] + ".xml");
    const ProgramResult r = nevik_run(tmp.path(), {"--shard", shard, "--junit", junit.string()});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    for (const auto& name : junit_names(junit)) seen.insert(name);
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"smoke", "alerts-high", "alerts-low", "night", "dawn"}));
  // In turn: a shard above the count, shard zero, no count at all, and text that is no number.
  for (const char* bad : {"3/2", "0/2", "1", "a/b"}) {
    const ProgramResult r = nevik_run(tmp.path(), {"--shard", bad});
    EXPECT_EQ(r.exit_status, 2) << bad;
    EXPECT_NE(find(r.err, "--shard takes K/N"), std::string::npos) << r.err;
  }
}

// --watch on a pseudo-terminal, as a person runs it.
class Pty {
 public:
  Pty(const fs::path& dir, const std::vector<std::string>& args) {
    // The child gets the new terminal as its standard streams and as its controlling terminal,
    // which is what lets a typed Ctrl-C reach it as a signal.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // The child leaves with _exit on failure, so that it does not run the test program's exit
      // handlers or flush its copied buffers. Status 127 is what shells use for a command that
      // could not be run.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      // The pointers borrow from `args`, which lives until execv replaces the process. execv does
      // not search PATH, so the first argument has to be a path to the program.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Pty() {
    // A failed fork leaves pid_ at -1, and kill(-1) would signal every process it may, hence the
    // check. Once reaped, the number can belong to another process, so it must not be signalled
    // either.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Reads until `piece` appears in what came after `from`; false when `bound` passed first.
  bool wait_for(const std::string& piece, std::size_t from, std::chrono::seconds bound) {
    const auto until = Clock::now() + bound;
    // The search covers all text from `from` on after each read, so a piece split over two reads
    // is found. Text that is already there returns true without reading.
    while (output_.find(piece, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      // On Linux, reading the master fails once the program's side is closed, so an error here
      // counts as the end of the output.
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The bytes pass through the terminal's line handling as key presses do: "\x03" becomes an
  // interrupt for the foreground processes rather than input.
  void type(const std::string& text) { [[maybe_unused]] auto n = ::write(master_, text.data(), text.size()); }
  // The exit status once it ended within the bound; -1 otherwise.
  int wait_exit(std::chrono::seconds bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Tells the destructor that the process has been collected.
        reaped_ = true;
        // What it wrote last is still in the terminal.
        for (char buffer[4096];;) {
          pollfd p{master_, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
          const ssize_t n = ::read(master_, buffer, sizeof buffer);
          if (n <= 0) break;
          output_.append(buffer, static_cast<std::size_t>(n));
        }
        // Death by a signal is mapped as shells do: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Keep reading so that the program never blocks on a full terminal.
      wait_for("\x01never\x01", output_.size(), std::chrono::seconds(0));
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// Processes whose executable is `exe`.
int processes_of(const fs::path& exe) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code ignored;
    const fs::path target = fs::read_symlink(entry.path() / "exe", ignored);
    if (!ignored && target == exe) ++count;
  }
  return count;
}

TEST(NevikRunner, WatchRerunsOnASaveNotOnOutputsAndCtrlCEndsIt) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = json::array{passing_fixture("first"), sleeping_fixture("slow", 6, 1000)};
  // The build copies the test connector into the project, so its processes have an executable path
  // that belongs to this test alone and can be counted at the end. The C source is never compiled;
  // it is there to be saved.
  project.files["nevik.json"] =
      R"({"executable": "bin/connector", "build": "mkdir -p bin && cp ')" + test_connector() +
      R"(' bin/connector"})";
  project.files["src/connector.c"] = "int main(void) { return 0; }\n";
  project.write(tmp.path());

  // No --project or --executable here: the project is the working directory and the executable
  // comes from nevik.json.
  Pty pty(tmp.path(), {nevik(), "test", "--watch", "-j", "2"});
  ASSERT_TRUE(pty.wait_for("watching", 0, std::chrono::seconds(60))) << pty.output();
  EXPECT_NE(pty.output().find("PASS"), std::string::npos) << pty.output();

  // Outputs do not count; a save of the source does, and its run starts within a second or two.
  std::size_t mark = pty.output().size();
  write_file(tmp.path() / "artifacts" / "notes.txt", "an output\n");
  write_file(tmp.path() / "bin" / "extra", "the build's output folder\n");
  // Taken before the write, so the measured time covers noticing the save, the build and the start
  // of the run.
  const auto saved = Clock::now();
  write_file(tmp.path() / "src" / "connector.c", "int main(void) { return 1; }\n");
  ASSERT_TRUE(pty.wait_for("RUN   ", mark, std::chrono::seconds(20))) << pty.output();
  const double to_run = std::chrono::duration<double>(Clock::now() - saved).count();
  const std::string after = pty.output().substr(mark);
  EXPECT_NE(after.find("changed: src/connector.c"), std::string::npos) << after;
  EXPECT_EQ(after.find("artifacts"), std::string::npos) << after;
  EXPECT_EQ(after.find("bin/extra"), std::string::npos) << after;
  // This escape sequence erases the whole display.
  EXPECT_NE(after.find("\x1b[2J"), std::string::npos) << "the screen is cleared";
  EXPECT_LT(to_run, 2.0) << after;
  std::cout << "save to RUN line: " << to_run << " s\n";

  // Ctrl-C while the slow fixture runs: the watch ends, and nothing is left running.
  ASSERT_TRUE(pty.wait_for("RUN   slow", mark, std::chrono::seconds(20))) << pty.output();
  pty.type("\x03");
  // 130 is 128 + 2, SIGINT. wait_exit gives the same number for an exit status of 130 and for
  // death by the signal, so the closing message is checked too, to show that the program ended in
  // its own way.
  EXPECT_EQ(pty.wait_exit(std::chrono::seconds(20)), 130) << pty.output();
  EXPECT_NE(pty.output().find("the watch ended", mark), std::string::npos) << pty.output();
  EXPECT_EQ(processes_of(tmp.path() / "bin" / "connector"), 0);
  std::error_code ec;
  // No file ending in ".new" may remain after the interruption. With the error code, a missing
  // folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path() / "artifacts", ec)) {
    EXPECT_FALSE(entry.path().extension() == ".new") << entry.path();
  }
}

}  // namespace
}  // namespace vorhal::nevik
