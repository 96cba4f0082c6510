// The explainer on real runs: each fixture drives the script-driven test connector into one
// failure, the run goes through connector-trace and the real connector-sandbox, and the
// explainer must name the rule that ended it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fixture_project.h"
#include "test_support.h"

namespace vorhal::explain {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

std::string connector_trace() { return built_program("apps/connector-trace/connector-trace"); }
std::string explainer() { return built_program("apps/nevik-explain/nevik-explain"); }

fs::path report_of(const fs::path& project) {
  return project / "artifacts" / "connector-nevik-report.json";
}

ProgramResult run_case(const fs::path& project, const std::string& executable,
                       const std::string& sandbox) {
  return run_program(nevik_program(), {nevik_program(), "run", "--project", project.string(),
                                       "--executable", executable, "--sandbox", sandbox,
                                       "--scenario", "case"});
}

ProgramResult explain(std::vector<std::string> args) {
  args.insert(args.begin(), explainer());
  return run_program(explainer(), args);
}

json::object explain_json(const fs::path& report, int expected_status) {
  const ProgramResult r = explain({report.string(), "--json"});
  EXPECT_EQ(r.exit_status, expected_status) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  return json::parse(r.out).as_object();
}

std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

std::string reading_digest() {
  return sha256_digest(R"({"properties":{"celsius":{"type":"number"}},"type":"object"})"
                       "\n");
}

// A port on which nothing listens (bound, read back and released).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

json::object step(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

struct Case {
  std::string name;
  std::function<json::object()> fixture;
  std::string code;  // the report's errorCode; empty for a passing run
  std::string rule;  // the rule the explainer must name
  std::string says;  // a piece of its explanation
  // Changes to the project or to the executable, for the cases that need them.
  std::function<void(TestProject&, const fs::path& dir, std::string& executable)> setup;
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

json::array hello_then_wait(json::object hello) {
  return {std::move(hello), step({{"op", "readUntil"}, {"type", "host.stop"}})};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"Passing", [] { return passing_fixture("case"); }, "", "", "", nullptr},
      {"HelloWithProtocolVersion2",
       [] {
         return fixture("case", {"station-1"}, 1,
                        hello_then_wait(step({{"op", "hello"}, {"protocolVersion", 2}})));
       },
       "protocol_failed", "identity handshake", "protocolVersion 2", nullptr},
      {"UndeclaredSourceType",
       [] {
         return fixture("case", {"station-1"}, 1,
                        script({publish({json::object{{"sourceId", "station-1"},
                                                      {"sourceType", "acme.other"},
                                                      {"displayName", "S"}}}),
                                observe()}));
       },
       "protocol_failed", "declared source types", "\"acme.other\"", nullptr},
      {"NotJson",
       [] {
         return fixture("case", {"station-1"}, 1,
                        script({step({{"op", "raw"}, {"text", "Starting up..."}})}));
       },
       "protocol_failed", "strict frame decoding", "invalid strict connector frame: ", nullptr},
      {"SeventyKilobyteMessage",
       [] {
         return fixture("case", {"station-1"}, 1,
                        script({step({{"op", "flood"}, {"bytes", 70000}, {"newline", true}})}));
       },
       "protocol_failed", "message size", "65536 bytes", nullptr},
      {"WrongContractVersion",
       [] {
         json::object protocol{{"type", "acme.reading"},
                               {"contractVersion", 2},
                               {"payloadSchemaDigest", reading_digest()}};
         return fixture("case", {"station-1"}, 1,
                        script({publish({source("station-1")}),
                                step({{"op", "observation"}, {"protocol", protocol}})}));
       },
       "protocol_failed", "contract versions", "contractVersion is 2", nullptr},
      {"SegmentationFault",
       [] {
         // It waits for host.start first: a connector that dies while the host still writes to
         // it ends the session on the write ("Broken pipe") or on the read, whichever comes
         // first, and the tracer's relay makes the read the likelier one.
         return fixture("case", {"station-1"}, 1,
                        json::array{step({{"op", "hello"}}),
                                    step({{"op", "read"}, {"expect", "host.start"}}),
                                    step({{"op", "status"}, {"status", "starting"}}),
                                    step({{"op", "status"}, {"status", "ready"}}),
                                    step({{"op", "signal"}, {"signal", 11}})});
       },
       "process_failed", "connector process", "signal: 11 (SIGSEGV)", nullptr},
      {"MemoryLimit",
       [] {
         return fixture("case", {"station-1"}, 1,
                        script({step({{"op", "allocate"}, {"mib", 160}}),
                                step({{"op", "sleep"}, {"ms", 5000}})}));
       },
       "process_failed", "connector process", "exceeded its 128 MiB memory limit", nullptr},
      {"ShebangScript", [] { return passing_fixture("case"); }, "process_failed",
       "connector process", "Permission denied (os error 13)",
       [](TestProject&, const fs::path& dir, std::string& executable) {
         executable = (dir / "connector.sh").string();
         write_file(executable, "#!/bin/sh\nexit 0\n");
         fs::permissions(executable, fs::perms::owner_all);
       }},
      {"GrantedEndpointNotListening", [] { return passing_fixture("case"); }, "process_failed",
       "network brokers", "http://127.0.0.1:",
       [](TestProject& project, const fs::path&, std::string&) {
         project.descriptor["requestedResources"] = json::array{json::object{
             {"kind", "network.declared"},
             {"resource", "http://127.0.0.1:" + std::to_string(free_port())},
             {"access", {"connect"}}}};
       }},
      {"StoppedButNeverExits",
       [] {
         json::array steps = script({publish({source("station-1")}), observe()});
         steps.back() = step({{"op", "sleep"}, {"ms", 5000}});
         return fixture("case", {"station-1"}, 1, std::move(steps));
       },
       "timeout", "process exit", "did not exit within 2000 ms", nullptr},
      {"SourceOutsideFixture",
       [] {
         return fixture("case", {"station-1"}, 1,
                        script({publish({source("station-9")}), observe()}));
       },
       "observation_rejected", "fixture sources", "\"station-9\"", nullptr},
      {"FixtureMismatch",
       [] {
         return fixture("case", {"station-1", "station-2"}, 1,
                        script({publish({source("station-1")}), observe()}));
       },
       "fixture_mismatch", "fixture evidence", "never published: station-2", nullptr},
      {"UnresolvableResource", [] { return passing_fixture("case"); }, "invalid_executable",
       "run preparation", "missing resource field 'endpoint'",
       [](TestProject& project, const fs::path&, std::string&) {
         project.descriptor["requestedResources"] = json::array{
             json::object{{"kind", "network.declared"},
                          {"resource", "configuration:endpoint"},
                          {"access", {"connect"}}}};
       }},
  };
  return all;
}

class ExplainRun : public ::testing::TestWithParam<Case> {};

TEST_P(ExplainRun, NamesTheRuleThatEndedTheRun) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  const Case& c = GetParam();
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = json::array{c.fixture()};
  std::string executable = test_connector();
  if (c.setup) c.setup(project, tmp.path(), executable);
  project.write(tmp.path());

  const ProgramResult run = run_case(tmp.path(), executable, connector_trace());
  ASSERT_EQ(run.exit_status, c.code.empty() ? 0 : 1) << run.err;
  const json::object report = json::parse(read_file(report_of(tmp.path()))).as_object();
  const json::object e = explain_json(report_of(tmp.path()), c.code.empty() ? 0 : 1);
  if (c.code.empty()) {
    EXPECT_EQ(text(e.at("status")), "passed");
    EXPECT_TRUE(e.at("cause").is_null());
    return;
  }
  ASSERT_EQ(text(report.at("errorCode")), c.code);
  EXPECT_EQ(text(e.at("errorCode")), c.code);
  ASSERT_TRUE(e.at("cause").is_object()) << json::serialize(e);
  const json::object& cause = e.at("cause").as_object();
  EXPECT_EQ(text(cause.at("rule")), c.rule) << json::serialize(cause);
  EXPECT_EQ(text(cause.at("code")), c.code);
  EXPECT_NE(text(cause.at("explanation")).find(c.says), std::string::npos)
      << json::serialize(cause);
  // The human form says the same.
  const ProgramResult human = explain({report_of(tmp.path()).string()});
  EXPECT_EQ(human.exit_status, 1);
  EXPECT_NE(human.out.find("Rule: " + c.rule), std::string::npos) << human.out;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ExplainRun, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Failures that end a run before any launcher starts leave only the report; the explainer
// names the launch check from the code. These codes cannot be provoked through `run` here (the
// target is always this host's, and the executable does not change between reading and launch),
// so the report of a real run is changed into each.
TEST(Explain, LaunchChecksFromTheReportAlone) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = json::array{passing_fixture("case")};
  project.write(tmp.path());
  ASSERT_EQ(run_case(tmp.path(), test_connector(), connector_trace()).exit_status, 0);
  const json::object passed = json::parse(read_file(report_of(tmp.path()))).as_object();
  struct ReportOnly {
    std::string code;
    std::string message;
  };
  const std::vector<ReportOnly> codes = {
      {"executable_unavailable", "Connector executable is unavailable."},
      {"digest_mismatch", "connector executable does not match reviewed bytes"},
      {"target_mismatch", "connector executable targets macos, not linux"},
      {"unsupported_grant",
       "Connector requested local authority outside Connector Nevik's supported exact grant "
       "profiles."},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.code);
    json::object report = passed;
    report["status"] = "failed";
    report["events"] = json::array{};
    report["evidence"] = json::object{{"sources", json::array{}},
                                      {"observations", json::array{}},
                                      {"receipts", json::array{}}};
    report["diagnostics"] = json::array{json::value(c.message)};
    report["errorCode"] = c.code;
    const fs::path path = tmp.path() / "artifacts" / (c.code + ".json");
    write_file(path, json::serialize(report));
    const json::object e = explain_json(path, 1);
    ASSERT_TRUE(e.at("cause").is_object());
    EXPECT_EQ(text(e.at("cause").at("rule")), "launch checks");
    EXPECT_EQ(text(e.at("cause").at("code")), c.code);
    EXPECT_NE(text(e.at("cause").at("explanation")).find(c.message), std::string::npos);
  }
}

TEST(Explain, PayloadSchemaFindingsNameEventPointerAndKeyword) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.files["schemas/reading.json"] =
      R"({"type": "object", "properties": {"celsius": {"type": "number"}},
          "additionalProperties": false})";
  project.fixtures() = json::array{fixture(
      "case", {"station-1"}, 2,
      script({publish({source("station-1")}),
              observe({{"payload", json::object{{"celsius", 21.5}}}}),
              observe({{"payload", json::object{{"celsius", "warm"}, {"unit", "C"}}}})}))};
  project.write(tmp.path());
  // The run passes: nothing in the harness looks at payloads.
  ASSERT_EQ(run_case(tmp.path(), test_connector(), connector_trace()).exit_status, 0);
  const json::object e = explain_json(report_of(tmp.path()), 1);
  EXPECT_EQ(text(e.at("status")), "passed");
  std::vector<std::string> found;
  for (const auto& f : e.at("payloadFindings").as_array()) {
    found.push_back(text(f.at("sourceEventId")) + " " + text(f.at("pointer")) + " " +
                    text(f.at("keyword")));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"event-2 /celsius type",
                                             "event-2 /unit additionalProperties"}));
}

// A run through connector-trace judges exactly as through connector-sandbox: the same report,
// byte for byte apart from the connector's time stamps.
TEST(ConnectorTrace, SameReportAsTheSandboxAlone) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  const std::regex stamps(R"re("(occurredAt|observedAt)": "[^"]*")re");
  for (const auto& c : cases()) {
    if (c.name != "Passing" && c.name != "HelloWithProtocolVersion2" &&
        c.name != "SegmentationFault" && c.name != "FixtureMismatch") {
      continue;
    }
    SCOPED_TRACE(c.name);
    std::string reports[2];
    int statuses[2];
    const std::string sandboxes[2] = {connector_sandbox(), connector_trace()};
    for (int i = 0; i < 2; ++i) {
      TempDir tmp;
      auto project = TestProject::basic();
      project.fixtures() = json::array{c.fixture()};
      project.write(tmp.path());
      statuses[i] = run_case(tmp.path(), test_connector(), sandboxes[i]).exit_status;
      reports[i] = std::regex_replace(read_file(report_of(tmp.path())), stamps, "\"$1\": \"\"");
      EXPECT_EQ(fs::exists(tmp.path() / ".orvane" / "nevik-trace"), i == 1);
    }
    EXPECT_EQ(statuses[0], statuses[1]);
    EXPECT_EQ(reports[0], reports[1]);
  }
}

// Input the explainer cannot use: a clear sentence, exit status 2, nothing on standard output
// and nothing written anywhere.
TEST(Explain, BadInputIsRefusedWithStatusTwo) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir a, b;
  for (const fs::path& dir : {a.path(), b.path()}) {
    auto project = TestProject::basic();
    project.fixtures() = json::array{passing_fixture("case")};
    project.write(dir);
    ASSERT_EQ(run_case(dir, test_connector(), connector_trace()).exit_status, 0);
  }
  const std::string report = read_file(report_of(a.path()));
  write_file(a.path() / "truncated.json", report.substr(0, report.size() / 2));
  const std::string key_folder =
      fs::path(*fs::directory_iterator(b.path() / ".orvane" / "nevik-trace")).string();

  struct Bad {
    std::string name;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Bad> bad = {
      {"no such report", {(a.path() / "missing.json").string()},
       "cannot read the report " + (a.path() / "missing.json").string() +
           ": No such file or directory (os error 2)"},
      {"truncated report", {(a.path() / "truncated.json").string()}, "is not a Nevik report: "},
      {"trace of another project",
       {report_of(a.path()).string(), "--project", a.path().string(), "--trace", key_folder},
       "belongs to the project at " + b.path().string()},
      {"project of another report",
       {report_of(a.path()).string(), "--project", (a.path() / "nowhere").string()},
       "cannot load the project"},
      {"no report", {"--json"}, "no report given"},
  };
  auto snapshot = [&] {
    std::vector<std::string> files;
    for (const fs::path& dir : {a.path(), b.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files.push_back(entry.path().string() + " " +
                        std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = snapshot();
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const ProgramResult r = explain(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("nevik-explain: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace vorhal::explain
