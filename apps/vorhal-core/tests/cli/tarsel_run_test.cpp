// `run --tarsel-url` end to end: the program, the test connector and the validation-service
// double, so that the preflight, the submissions on the kept connection and the rejection path
// are seen through the report a user gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_project.h"
#include "tarsel_double.h"

namespace vorhal::cli {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::DoubleReply;
using vorhal::testing::Exchange;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::TarselDouble;
using vorhal::testing::TempDir;

ProgramResult nevik(std::vector<std::string> args) {
  args.insert(args.begin(), nevik_program());
  return vorhal::testing::run_program(nevik_program(), args);
}

std::vector<std::string> run_args(const fs::path& project, const std::string& url,
                                  const std::string& launcher = pass_through_launcher()) {
  return {"run",       "--project", project.string(), "--executable", test_connector(),
          "--sandbox", launcher,    "--scenario",     "smoke",        "--tarsel-url",
          url};
}

// Contracts naming the project's activity with its first declared protocol, as `status` reports
// it (so the digest comes from the harness's own reading of the schema file).
std::string contracts_for(const fs::path& project) {
  const auto status = nevik({"status", "--project", project.string()});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  const json::value printed = json::parse(status.out);
  const json::value reading = printed.at("compatibility").at("connectorProtocols").at(0);
  json::object activity{{"contributionId", "acme.monitor"},
                        {"acceptedProtocols", json::array{reading}}};
  return json::serialize(json::object{{"activities", json::array{activity}}});
}

std::vector<std::string> dispositions(const json::value& report) {
  std::vector<std::string> out;
  for (const auto& receipt : report.at("evidence").at("receipts").as_array()) {
    out.emplace_back(receipt.at("disposition").as_string());
  }
  return out;
}

TEST(TarselRun, AcceptedObservationsPassOnOneConnection) {
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = {passing_fixture("smoke", 3)};
  project.write(tmp.path());
  TarselDouble server;
  server.set_default(Exchange::contracts, {404, contracts_for(tmp.path()), {}, 0});
  server.set_default(Exchange::observations, {201, R"({"accepted":true,"code":"ok"})", {}, 0});

  const auto r = nevik(run_args(
      tmp.path(), "http://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/base//"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const json::value report = json::parse(r.out);
  EXPECT_EQ(report.at("status"), "passed");
  EXPECT_EQ(report.at("compatibility").at("tarselConnected"), true);
  EXPECT_EQ(dispositions(report),
            (std::vector<std::string>{"engine_accepted", "engine_accepted", "engine_accepted"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/base/connector-nevik/contracts");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/base/connector-nevik/observations");
    const json::value body = json::parse(requests[i].body);
    EXPECT_EQ(body.at("activityContributionId"), "acme.monitor");
    EXPECT_FALSE(body.as_object().contains("occurredAt"));
  }
  for (const auto& request : requests) {
    EXPECT_EQ(vorhal::testing::find_header(request, "authorization"), nullptr);
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(TarselRun, RejectedObservationLeavesARedactedNoteAndTheRunFails) {
  TempDir tmp;
  TestProject::basic().write(tmp.path());
  TarselDouble server;
  server.set_default(Exchange::contracts, {200, contracts_for(tmp.path()), {}, 0});
  server.set_default(Exchange::observations,
                     {409, R"({"accepted":true,"code":"stale_token","message":null})", {}, 0});

  const auto r = nevik(run_args(tmp.path(), server.url()));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  const json::value report =
      json::parse(read_file(tmp.path() / "artifacts" / "connector-nevik-report.json"));
  EXPECT_EQ(report.at("status"), "failed");
  EXPECT_TRUE(report.at("evidence").at("observations").as_array().empty());
  const auto& diagnostics = report.at("diagnostics").as_array();
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(diagnostics.at(0),
            "Tarsel package engine rejected a connector observation with code [redacted]");
  // The connector was told why, with the code as received.
  bool receipt_seen = false;
  for (const auto& event : report.at("events").as_array()) {
    if (event.at("event") == "host.observation.receipt") {
      receipt_seen = true;
      EXPECT_EQ(event.at("detail"), "rejected");
    }
  }
  EXPECT_TRUE(receipt_seen);
}

TEST(TarselRun, FailedPreflightStartsNoConnector) {
  TempDir tmp;
  TestProject::basic().write(tmp.path());
  const std::string launcher = recording_launcher(tmp.path());
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1", "Open the selected package in Tarsel before running Connector Nevik"},
      {"https://127.0.0.1:4100", "Connector Nevik only connects to a loopback HTTP Tarsel URL"},
      {"localhost:4100", "Connector Nevik only connects to a loopback HTTP Tarsel URL"},
      {"http://[::1", "Tarsel URL is invalid"},
  };
  for (const auto& [url, message] : cases) {
    const auto r = nevik(run_args(tmp.path(), url, launcher));
    EXPECT_EQ(r.exit_status, 1) << url;
    EXPECT_EQ(r.out, "") << url;
    EXPECT_EQ(r.err, message + "\n") << url;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "launcher-starts"));
  EXPECT_FALSE(fs::exists(tmp.path() / "artifacts"));
}

}  // namespace
}  // namespace vorhal::cli
