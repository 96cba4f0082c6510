// How the host's bytes reach the connector: the exact run under strace, every write(2) on the
// connector's standard input read back from the system call log. The receipt that reaches the
// boundary and "host.stop" must leave in one write that a pipe takes whole (at most PIPE_BUF
// bytes), so a connector that has read the receipt's line can already read the stop. Checked with
// receipts written one by one and held back together, with a pipe the connector leaves full, on
// the first receipt after a restart, with a validation service, and through connector-trace.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixture_project.h"
#include "tarsel_double.h"
#include "test_support.h"

namespace vorhal::cli {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::DoubleReply;
using vorhal::testing::Exchange;
using vorhal::testing::TarselDouble;
using vorhal::testing::TempDir;

const char kStrace[] = "/usr/bin/strace";

struct Write {
  std::string requested;  // the bytes handed to write(2)
  std::size_t accepted;   // what it returned
};

int hex_digit(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// `\x7b\x22...` as strace -xx prints it (between the quotes).
std::string unhex(const std::string& quoted) {
  std::string out;
  for (std::size_t i = 0; i + 3 < quoted.size(); i += 4) {
    out.push_back(static_cast<char>(hex_digit(quoted[i + 2]) * 16 + hex_digit(quoted[i + 3])));
  }
  return out;
}

// Every stream of host frames in the log: the writes into one pipe (strace -y names it by its
// inode, whichever thread or process writes), from a write that begins with "host.initialize".
std::vector<std::vector<Write>> host_streams(const std::string& log_path) {
  std::ifstream log(log_path);
  // 1234 write(7<pipe:[5678]>, "\x7b...", 120) = 120, or split by <unfinished ...> and resumed
  // (everything between the quotes and angle brackets in hex).
  std::map<std::string, std::pair<std::string, std::string>> unfinished;  // pid: pipe, data
  std::map<std::string, std::size_t> open;  // pipe: index in streams
  std::vector<std::vector<Write>> streams;
  auto add = [&](const std::string& fd, std::string data, long ret) {
    // -xx prints the pipe's name in hex too: 7<\x70\x69...>
    const std::size_t lt = fd.find('<');
    if (lt == std::string::npos || fd.back() != '>') return;
    const std::string key = unhex(fd.substr(lt + 1, fd.size() - lt - 2));
    if (key.rfind("pipe:", 0) != 0) return;
    if (data.rfind(R"({"type":"host.initialize")", 0) == 0) {
      open[key] = streams.size();
      streams.emplace_back();
    }
    const auto at = open.find(key);
    if (at == open.end() || ret < 0) return;
    streams[at->second].push_back({std::move(data), static_cast<std::size_t>(ret)});
  };
  // The result follows the last ")", after spaces when strace aligns it (short lines, such as
  // a resumed call, are padded to a column).
  auto result_of = [](const std::string& line) {
    const std::size_t paren = line.rfind(')');
    const std::size_t eq = paren == std::string::npos ? paren : line.find("= ", paren);
    return eq == std::string::npos ? -1L : std::stol(line.substr(eq + 2));
  };
  std::string line;
  while (std::getline(log, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    const std::size_t call = line.find_first_not_of(' ', space);
    if (line.compare(call, 6, "write(") == 0) {
      const std::size_t comma = line.find(", \"", call);
      const std::size_t close = line.find('"', comma + 3);
      if (comma == std::string::npos || close == std::string::npos) continue;
      const std::string fd = line.substr(call + 6, comma - call - 6);
      std::string data = unhex(line.substr(comma + 3, close - comma - 3));
      if (line.find("<unfinished ...>", close) != std::string::npos) {
        unfinished[pid] = {fd, std::move(data)};
      } else {
        add(fd, std::move(data), result_of(line));
      }
    } else if (line.compare(call, 20, "<... write resumed>)") == 0) {
      const auto it = unfinished.find(pid);
      if (it == unfinished.end()) continue;
      add(it->second.first, std::move(it->second.second), result_of(line));
      unfinished.erase(it);
    }
  }
  return streams;
}

// In one stream: the stop is the last frame, the receipt before it ends right where it starts,
// and one write that a pipe takes whole holds the receipt's line feed and the whole stop.
void expect_stop_with_its_receipt(const std::vector<Write>& stream, const std::string& where) {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // accepted [begin, end) per write
  for (const Write& w : stream) {
    ranges.emplace_back(bytes.size(), bytes.size() + w.accepted);
    bytes.append(w.requested, 0, w.accepted);
  }
  const std::size_t stop = bytes.rfind(R"({"type":"host.stop")");
  ASSERT_NE(stop, std::string::npos) << where << ": no stop in the stream";
  ASSERT_GT(stop, 0u) << where;
  EXPECT_EQ(bytes.back(), '\n') << where;
  const std::size_t receipt = bytes.rfind('\n', stop - 2) + 1;  // npos + 1 is 0
  EXPECT_EQ(bytes.compare(receipt, 34, R"({"type":"host.observation.receipt")"), 0)
      << where << ": the frame before the stop: " << bytes.substr(receipt, 80);
  bool together = false;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [begin, end] = ranges[i];
    if (begin <= stop - 1 && stop - 1 < end) {
      together = end == bytes.size() && stream[i].accepted == stream[i].requested.size() &&
                 stream[i].accepted <= PIPE_BUF;
      EXPECT_TRUE(together) << where << ": the receipt's line feed went in write " << i + 1
                            << " of " << ranges.size() << " (" << stream[i].accepted << " of "
                            << stream[i].requested.size() << " bytes), the stream ends at "
                            << bytes.size() << ", that write at " << end;
    }
  }
  EXPECT_TRUE(together) << where;
}

class HostWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  }

  // The exact run under strace; returns the host streams of its log (the host's own, and those of
  // any process between it and the connector that writes host frames, such as connector-trace).
  std::vector<std::vector<Write>> run(const TestProject& project, const std::string& launcher,
                                      std::vector<std::string> extra = {}) {
    project.write(tmp_.path() / "project");
    const std::string log = (tmp_.path() / "strace.log").string();
    std::vector<std::string> args{kStrace,       "-f",   "-y", "-qq", "-e", "trace=write", "-e",
                                  "signal=none", "-xx",  "-s",  "1048576",       "-o",
                                  log,           "--",   nevik_program(),        "run",
                                  "--project",   (tmp_.path() / "project").string(),
                                  "--executable", test_connector(), "--sandbox", launcher,
                                  "--scenario",  "smoke"};
    for (auto& a : extra) args.push_back(std::move(a));
    // The leak checker cannot work in a traced process.
    const auto r = vorhal::testing::run_program(kStrace, args, {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.exit_status, 0) << r.err << r.out.substr(0, 6000);
    return host_streams(log);
  }

  TempDir tmp_;
};

json::object stream_of(std::size_t count, json::object extra = {}) {
  json::object step{{"op", "observations"}, {"count", count}, {"receipts", "stream"}};
  for (auto& [key, value] : extra) step[key] = value;
  return step;
}

TestProject project_with(json::array middle, std::size_t count) {
  TestProject project = TestProject::basic();
  json::array steps{publish({source("station-1")})};
  for (auto& step : middle) steps.push_back(std::move(step));
  project.fixtures() = {fixture("smoke", {"station-1"}, count, script(std::move(steps)))};
  return project;
}

TEST_F(HostWrites, BoundaryReceiptAndStopLeaveInOneWrite) {
  struct Case {
    const char* name;
    json::array middle;
    std::size_t count;
  };
  // About 150 bytes a receipt: 2,000 of them pass the pipe's 64 KiB while the connector's reader
  // sleeps, and the host's outbox of held receipts meets a full pipe.
  const std::vector<Case> cases = {
      {"receipts one by one", {observe(), observe(), observe()}, 3},
      {"receipts held back together", {stream_of(400)}, 400},
      {"a full pipe", {stream_of(2000, {{"pauseAfter", 1200}, {"pauseMs", 300}})}, 2000},
  };
  for (const Case& c : cases) {
    const auto streams = run(project_with(c.middle, c.count), pass_through_launcher());
    ASSERT_EQ(streams.size(), 1u) << c.name;
    expect_stop_with_its_receipt(streams[0], c.name);
  }
}

TEST_F(HostWrites, StopWithTheFirstReceiptAfterARestart) {
  // The first launch gets one receipt and exits 1; the second's first receipt is the second of
  // the run, which reaches the boundary.
  const std::string counter = (tmp_.path() / "launches").string();
  json::array middle{json::object{
      {"op", "ifCounter"},
      {"file", counter},
      {"equals", 0},
      {"then", json::array{json::object{{"op", "bumpCounter"}, {"file", counter}}, observe(),
                           json::object{{"op", "exit"}, {"code", 1}}}},
      {"else", json::array{observe({{"sourceEventId", "second"}})}}}};
  const auto streams = run(project_with(std::move(middle), 2), pass_through_launcher());
  ASSERT_EQ(streams.size(), 2u);
  expect_stop_with_its_receipt(streams[1], "the second launch");
}

TEST_F(HostWrites, StopWithItsReceiptWhenAServiceJudgesTheObservations) {
  TarselDouble server;
  TestProject project = project_with({observe(), observe()}, 2);
  project.write(tmp_.path() / "project");
  // The validation service's contracts name the activity with the first declared protocol.
  const auto status = vorhal::testing::run_program(
      nevik_program(), {nevik_program(), "status", "--project", (tmp_.path() / "project").string()});
  ASSERT_EQ(status.exit_status, 0) << status.err;
  const json::value reading =
      json::parse(status.out).at("compatibility").at("connectorProtocols").at(0);
  const std::string contracts = json::serialize(json::object{
      {"activities", json::array{json::object{{"contributionId", "acme.monitor"},
                                              {"acceptedProtocols", json::array{reading}}}}}});
  server.set_default(Exchange::contracts, {200, contracts, {}, 0});
  server.set_default(Exchange::observations, {201, R"({"accepted":true,"code":"ok"})", {}, 0});
  const auto streams =
      run(project, pass_through_launcher(), {"--tarsel-url", server.url()});
  ASSERT_EQ(streams.size(), 1u);
  expect_stop_with_its_receipt(streams[0], "with a validation service");
}

TEST_F(HostWrites, ConnectorTracePassesTheStopOnWithItsReceipt) {
  // A copy of connector-trace that finds the pass-through launcher where it looks for
  // connector-sandbox (beside itself): the sandbox's own confinement has no say in the writes.
  const fs::path tracer = tmp_.path() / "tracer";
  fs::create_directories(tracer);
  fs::copy_file(vorhal::testing::built_program("apps/connector-trace/connector-trace"),
                tracer / "connector-trace");
  fs::create_symlink(pass_through_launcher(), tracer / "connector-sandbox");
  const auto streams =
      run(project_with({stream_of(2000, {{"pauseAfter", 1200}, {"pauseMs", 300}})}, 2000),
          (tracer / "connector-trace").string());
  // The host's stream to the tracer, and the tracer's to the launcher.
  ASSERT_EQ(streams.size(), 2u);
  expect_stop_with_its_receipt(streams[0], "host to connector-trace");
  expect_stop_with_its_receipt(streams[1], "connector-trace to the launcher");
}

}  // namespace
}  // namespace vorhal::cli
