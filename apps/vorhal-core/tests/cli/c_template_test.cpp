// The plain C template (examples/c-template) through the real connector-sandbox, with its gateway
// stand-in serving the network grant on 127.0.0.1, the way an author runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fixture_project.h"

// POSIX leaves this declaration to the program. Passing it to the spawn call gives the child the
// test's own environment.
extern char** environ;

namespace vorhal::cli {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// The origin both fixtures of the template name.
constexpr char kFixtureOrigin[] = "http://127.0.0.1:8765";

// The template's gateway stand-in (gateway/serve.py of a project copy) on a port the system
// picks, so that tests running side by side never compete for one; stopped with the object.
class GatewayService {
 public:
  explicit GatewayService(const fs::path& project) {
    // Both ends close on exec, so the child keeps only the copy that dup2 puts on its standard
    // output.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string python = "python3";
    std::string script = (project / "gateway" / "serve.py").string();
    std::string port = "0";
    // The argument array needs writable char pointers, which is why the words are held in local
    // strings; those must live until the spawn call returns.
    char* argv[] = {python.data(), script.data(), port.data(), nullptr};
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawnp returns its error number instead of setting errno. Throwing from a constructor
    // means the destructor will not run, so the read end has to be closed on this path. The
    // parent's write end is already closed by now; while it stayed open, the read loop below would
    // never see end of file if the script exited without printing a line.
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      throw std::runtime_error("could not start gateway/serve.py");
    }
    // Its first line is its origin, written once it listens.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') origin_.push_back(c);
    ::close(out[0]);
  }
  // The wait after the signal reaps the child, so no zombie is left and the gateway is gone before
  // the test goes on to remove its directory.
  ~GatewayService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same process a second time.
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;
  const std::string& origin() const { return origin_; }

 private:
  pid_t pid_ = -1;
  // Stays empty or incomplete if the script ends before its first newline; use_gateway checks the
  // prefix before using it.
  std::string origin_;
};

// Returns `dir` after filling it with a private copy that a test may edit. The two directories are
// removed so that nothing they held in the source tree reaches the test; removing a path that does
// not exist is no error.
fs::path copy_template(const fs::path& dir) {
  fs::copy(c_template_project(), dir, fs::copy_options::recursive);
  fs::remove_all(dir / ".orvane");
  fs::remove_all(dir / "artifacts");
  return dir;
}

// Points both fixtures at the running gateway, as an author does when 8765 is taken.
void use_gateway(const fs::path& project, const std::string& origin) {
  // ASSERT_* needs a function returning void, and a failure here leaves only this helper, not the
  // test that called it.
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  std::string descriptor = read_file(project / "orvane.connector.json");
  int replaced = 0;
  for (auto at = descriptor.find(kFixtureOrigin); at != std::string::npos;
       at = descriptor.find(kFixtureOrigin, at + origin.size())) {
    descriptor.replace(at, std::string_view(kFixtureOrigin).size(), origin);
    ++replaced;
  }
  // One origin for each fixture. Another count means the descriptor has changed and the tests
  // would no longer run against this gateway as intended.
  ASSERT_EQ(replaced, 2);
  write_file(project / "orvane.connector.json", descriptor);
}

// The argument list given to run_program starts with the program itself, as argv[0] does.
ProgramResult nevik(std::vector<std::string> args) {
  args.insert(args.begin(), nevik_program());
  return vorhal::testing::run_program(nevik_program(), args);
}

// Keeps the order of the records, so comparing the result checks order as well as content. A
// missing member or one that is not a string throws, which fails the test.
std::vector<std::string> texts_of(const json::array& records, const char* member) {
  std::vector<std::string> out;
  for (const auto& r : records) out.emplace_back(r.at(member).as_string());
  return out;
}

// Runs `ready` once and then checks three things it leaves behind: the record on standard output,
// the released executable and the report of the gateway scenario.
TEST(CTemplate, ReleasesBothFixturesThroughTheSandboxAndItsNetworkGrant) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "the connector sandbox needs Landlock";
  TempDir tmp;
  const fs::path project = copy_template(tmp.path() / "greenhouse");
  // Declared after the TempDir, so it is destroyed first and the script stops before its files are
  // deleted. It must also start before the descriptor is edited, because its port is not known
  // earlier.
  GatewayService gateway(project);
  use_gateway(project, gateway.origin());
  const fs::path out = tmp.path() / "release";

  const auto r = nevik({"ready", "--project", project.string(), "--executable",
                        greenhouse_connector(), "--sandbox", connector_sandbox(), "--output",
                        out.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json::value record = json::parse(r.out);
  EXPECT_EQ(record.at("zeroGrantProfile"), false);
  EXPECT_EQ(record.at("requestedResources"),
            json::parse(R"([{"kind":"network.declared","resource":"configuration:gatewayEndpoint",
                            "access":["connect"]}])"));
  EXPECT_EQ(read_file(out / "greenhouse-connector-linux"), read_file(greenhouse_connector()));
  const auto& evidence = record.at("evidence").as_array();
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0].at("scenarioId"), "climate");
  EXPECT_EQ(evidence[1].at("scenarioId"), "gateway");

  // What the connector published comes from the gateway's answer (gateway/readings.json).
  const json::value report = json::parse(read_file(out / "gateway-report.json"));
  const auto& published = report.at("evidence");
  EXPECT_EQ(texts_of(published.at("sources").as_array(), "sourceId"),
            (std::vector<std::string>{"gw-1", "north-bench", "south-bench"}));
  const auto& observations = published.at("observations").as_array();
  EXPECT_EQ(texts_of(observations, "sourceEventId"),
            (std::vector<std::string>{"gw-1:status:1", "north-bench:climate:1",
                                      "south-bench:climate:1"}));
  // The comparison above does not stop the test when it fails, so the size is asserted before
  // elements 0 and 2 are used.
  ASSERT_EQ(observations.size(), 3u);
  EXPECT_EQ(observations[0].at("protocol").at("type"), "acme.greenhouse.gateway-status");
  EXPECT_EQ(observations[0].at("payload"),
            json::parse(R"({"online":true,"firmware":"2.4.1","sensorCount":2})"));
  const auto& south = observations[2].at("payload");
  // to_number accepts the value whether the JSON spells it as an integer or as a fraction. Both
  // 24.0 and 58.5 are exact in binary, so plain equality works.
  EXPECT_EQ(south.at("temperatureCelsius").to_number<double>(), 24.0);
  EXPECT_EQ(south.at("humidityPercent").to_number<double>(), 58.5);

  // The host connected to the gateway before the connector started.
  const auto events = texts_of(report.at("events").as_array(), "event");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "host.network.connected");
  EXPECT_EQ(events[1], "host.initialize");
}

TEST(CTemplate, ReportsTheGatewayUnavailableWhenItAnswersWithoutReadings) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "the connector sandbox needs Landlock";
  TempDir tmp;
  const fs::path project = copy_template(tmp.path() / "greenhouse");
  fs::remove(project / "gateway" / "readings.json");  // the stand-in now answers 404
  GatewayService gateway(project);
  use_gateway(project, gateway.origin());
  const fs::path report_path = tmp.path() / "climate.json";

  const auto r = nevik({"run", "--project", project.string(), "--executable",
                        greenhouse_connector(), "--sandbox", connector_sandbox(), "--scenario",
                        "climate", "--output", report_path.string()});
  EXPECT_EQ(r.exit_status, 1);
  // A failed run prints nothing on standard output, yet its report is still written to the
  // --output path.
  EXPECT_EQ(r.out, "");
  const json::value report = json::parse(read_file(report_path));
  EXPECT_EQ(report.at("errorCode"), "process_failed");
  // The connector said why, with a code the host keeps; every attempt said the same.
  int reported = 0;
  // Not every event needs a detail, and at() throws on a missing member, so contains() has to come
  // before the comparison.
  for (const auto& event : report.at("events").as_array()) {
    if (event.at("event") == "connector.status" && event.as_object().contains("detail") &&
        event.at("detail") == "source_unavailable") {
      ++reported;
    }
  }
  EXPECT_EQ(reported, 3);
}

}  // namespace
}  // namespace vorhal::cli
