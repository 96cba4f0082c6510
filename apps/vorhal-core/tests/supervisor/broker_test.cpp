// Exact network brokers against loopback TCP servers started by the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "connector_harness.h"
#include "loopback_server.h"

namespace vorhal::supervisor::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps writing until all of `text` has gone out, since one write may take only part of it. An
// error ends the loop silently, so a lost peer shows up in the test's own expectations.
void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one byte per call so that nothing past `size` is consumed. End of stream or an error gives
// back a shorter string, which the caller's comparison then reveals.
std::string read_exactly(int fd, std::size_t size) {
  std::string out;
  char c;
  while (out.size() < size && ::read(fd, &c, 1) == 1) out.push_back(c);
  return out;
}

// Supplies the single observation that goes with the boundary of 1 the tests pass to attempt() and
// supervise(). Its id "e1" has neither the "dup" nor the "bad" prefix, so Recorder answers that it
// was spooled, and the script then waits for the stop handshake.
json::array with_clean_end(json::array script) {
  script.push_back(step("observation", {{"sourceEventId", "e1"}, {"awaitReceipt", true}}));
  return join(script, clean_stop());
}

ConnectorResourceGrant network_grant(const std::string& origin) {
  return {"network.declared", origin, {"connect"}};
}

// Polls every 5 ms for up to 5 seconds, for effects that another thread produces at its own pace.
// The condition is tested before the clock, so one that already holds returns at once. It may be
// called many times and must tolerate that.
template <class F>
bool eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The two sides take strict turns: "hello" goes out, "world" comes back, the connector shuts its
// writing half, and only then does the server send "bye". Since "bye" can still arrive, end of
// stream in one direction must not close the other.
TEST(BrokerTest, RelaysBytesBothWaysAndPassesEndOfStreamOn) {
  std::string server_got;
  bool server_saw_end = false;
  LoopbackServer server([&](int fd) {
    // Five bytes is the length of "hello". Waiting for end of stream here instead would block,
    // because the connector shuts down its half only after it has read "world".
    server_got = read_exactly(fd, 5);
    write_text(fd, "world");
    char c;
    server_saw_end = ::read(fd, &c, 1) == 0;  // the connector shut down its writing half
    write_text(fd, "bye");
  });  // closing the connection: the connector then reads end of stream

  TempDir dir;
  // The step with a byte count reports as "fd:", while the last one has no count, reads to the end
  // of the stream and reports as "eof:".
  json::array script =
      then(ready_prefix(), {step("writeFd", {{"fd", 64}, {"text", "hello"}}),
                            step("reportFd", {{"fd", 64}, {"bytes", 5}}),
                            step("shutdownFd", {{"fd", 64}}), step("reportFd", {{"fd", 64}})});
  SupervisorConfig config = connector_config(dir.path(), with_clean_end(script));
  config.grants = {network_grant(server.origin())};
  Recorder recorder;
  auto result = attempt(config, recorder, 1);
  ASSERT_TRUE(result) << result.error().text();
  // "bye" is sent after the server has set both of its variables, so once it is reported here they
  // hold their final values.
  EXPECT_THAT(recorder.details("connector.health"), ElementsAre("fd:world", "eof:bye"));
  EXPECT_EQ(server_got, "hello");
  EXPECT_TRUE(server_saw_end);
}

TEST(BrokerTest, TwoGrantsGetDescriptors64And65InGrantOrder) {
  // Each server answers what it read, and the connector waits for that answer: relays are
  // aborted when the session ends, so bytes still in flight then may be dropped.
  std::string first_got;
  std::string second_got;
  // The returned handler keeps a reference to `got` and runs on the server's thread, so the
  // strings are declared outside the block that holds the servers.
  auto answer_into = [](std::string& got) {
    return [&got](int fd) {
      got = read_exactly(fd, 3);
      write_text(fd, "ok");
    };
  };
  TempDir dir;
  Recorder recorder;
  std::string first_origin;
  std::string second_origin;
  {
    LoopbackServer first(answer_into(first_got));
    LoopbackServer second(answer_into(second_got));
    first_origin = first.origin();
    second_origin = second.origin();
    // The initialize message is saved to a file in the working directory so that the test can
    // compare the descriptors the host announced with those the connector really finds open.
    json::array script =
        then(ready_prefix(), {step("save", {{"file", "init"}, {"what", "initialize"}}),
                              step("reportFds"), step("writeFd", {{"fd", 64}, {"text", "one"}}),
                              step("reportFd", {{"fd", 64}, {"bytes", 2}}),
                              step("writeFd", {{"fd", 65}, {"text", "two"}}),
                              step("reportFd", {{"fd", 65}, {"bytes", 2}})});
    SupervisorConfig config = connector_config(dir.path(), with_clean_end(script));
    config.grants = {network_grant(first_origin), network_grant(second_origin)};
    auto result = attempt(config, recorder, 1);
    ASSERT_TRUE(result) << result.error().text();
  }  // the servers' threads are joined here

  // Descriptors 0 to 2 are the standard streams. The list also proves that no other descriptor of
  // the host leaked into the connector.
  EXPECT_THAT(recorder.details("connector.health"),
              ElementsAre("fds:0,1,2,64,65", "fd:ok", "fd:ok"));
  const json::value init = json::parse(vorhal::testing::read_file(dir.path() / "init"));
  EXPECT_EQ(init.at("networkBrokers"),
            (json::array{json::object{{"resource", first_origin}, {"fileDescriptor", 64}},
                         json::object{{"resource", second_origin}, {"fileDescriptor", 65}}}));
  const auto labels = recorder.labels();
  // Guards the `begin() + 3` below, which would run past the end of a shorter list.
  ASSERT_GE(labels.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(labels.begin(), labels.begin() + 3),
              ElementsAre("host.network.connected", "host.network.connected", "host.initialize"));
  EXPECT_EQ(first_got, "one");
  EXPECT_EQ(second_got, "two");
}

TEST(BrokerTest, RefusedConnectionFailsBeforeAnyProcessStarts) {
  LoopbackServer reachable;
  TempDir dir;
  SupervisorConfig config = connector_config(dir.path());
  // The reachable target comes first, so the failure strikes when one broker already exists and
  // has to be torn down again.
  config.grants = {network_grant(reachable.origin()),
                   network_grant("http://127.0.0.1:" + std::to_string(unused_loopback_port()))};
  Recorder recorder;
  // Taken once the server is listening, so that its own socket is in both counts and only what
  // attempt() leaves open can make a difference.
  const std::size_t descriptors = open_descriptor_count();
  auto result = attempt(config, recorder, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorFailure::process_failure(
                                "could not connect the exact reviewed network broker target"));
  // The first broker was created and recorded; nothing of the session happened.
  EXPECT_THAT(recorder.labels(), ElementsAre("host.network.connected"));
  EXPECT_TRUE(no_children_left());
  // The server's end of the first connection is a descriptor of this process too, accepted and
  // closed on the server's thread whenever that thread runs: count once it is gone.
  EXPECT_TRUE(eventually([&] { return reachable.ends_seen() == 1; }));
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST(BrokerTest, ConnectedEventHookFailureIsSinkRejection) {
  LoopbackServer server;
  TempDir dir;
  SupervisorConfig config = connector_config(dir.path());
  config.grants = {network_grant(server.origin())};
  Recorder recorder;
  // Recorder refuses this label before storing it, which is why the list of events stays empty
  // although the connection itself succeeded.
  recorder.fail_event = "host.network.connected";
  auto result = attempt(config, recorder, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorFailure::sink_rejection("event refused"));
  EXPECT_THAT(recorder.events, IsEmpty());
  EXPECT_TRUE(no_children_left());
}

TEST(BrokerTest, TeardownClosesTheConnectionWhileTheRemoteStaysOpen) {
  // The server never closes and never sends; only the host's abort can end the relay.
  LoopbackServer server;
  TempDir dir;
  // After "ready" the connector sleeps for 10 seconds and answers no ping, so the 100 ms health
  // timeout set below ends the session long before the script does.
  SupervisorConfig config = connector_config(
      dir.path(), json::array{step("hello"), status("ready"), step("sleep", {{"ms", 10000}})});
  config.grants = {network_grant(server.origin())};
  config.limits.healthTimeoutMs = 100;
  Recorder recorder;
  const std::size_t descriptors = open_descriptor_count();
  auto result = attempt(config, recorder, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorFailure::lifecycle_timeout("health pong"));
  EXPECT_TRUE(eventually([&] { return server.ends_seen() == 1; }));
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST(BrokerTest, RestartOpensNewConnections) {
  LoopbackServer server;
  TempDir dir;
  // The counter file lives in the working directory and so outlasts the process. The first run
  // counts to 1 and exits with code 1; the second counts to 2, skips that exit and goes through to
  // the clean stop.
  json::array script = {
      step("bumpCounter", {{"file", "n"}}),
      step("ifCounter",
           {{"file", "n"}, {"equals", 1}, {"then", json::array{step("exit", {{"code", 1}})}}})};
  script = join(script, with_clean_end(ready_prefix()));
  SupervisorConfig config = connector_config(dir.path(), script);
  config.grants = {network_grant(server.origin())};
  Recorder recorder;
  // Uses supervise() because attempt() makes a single run and would return the failure of the
  // first one.
  auto result = supervise(config, recorder, 1);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(recorder.count("host.network.connected"), 2u);
  // Two ends for two connections show that the first run's connection was closed as well, not
  // merely replaced.
  EXPECT_TRUE(eventually([&] { return server.connections() == 2 && server.ends_seen() == 2; }));
}

}  // namespace
}  // namespace vorhal::supervisor::testing
