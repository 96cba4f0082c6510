// Connector projects for the fixture-run, run and ready tests: a small valid descriptor whose
// fixtures drive the script-driven test connector (behaviour in the fixture configuration), the
// programs they start, and an independent SHA-256 for checking what the harness digests.
#pragma once

#include <linux/landlock.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "test_support.h"

namespace vorhal::cli::testing {

namespace json = boost::json;
namespace fs = std::filesystem;
using vorhal::testing::built_program;

inline std::string test_connector() {
  return built_program("testing/test_connector");
}
inline std::string pass_through_launcher() {
  return built_program("testing/pass_through_launcher");
}
inline std::string nevik_program() {
  return built_program("apps/vorhal-core/ov-vorhal-connector-nevik");
}
inline std::string connector_sandbox() {
  return built_program("apps/connector-sandbox/connector-sandbox");
}
inline std::string example_connector() {
  return built_program("examples/weather-station-connector");
}
inline fs::path example_project() {
  return fs::path(VORHAL_SOURCE_DIR) / "examples" / "weather-station";
}
inline std::string greenhouse_connector() {
  return built_program("examples/greenhouse-connector");
}
inline fs::path c_template_project() {
  return fs::path(VORHAL_SOURCE_DIR) / "examples" / "c-template";
}

// The real launcher refuses to start a connector on a kernel without Landlock.
inline bool kernel_has_landlock() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

// "sha256:" + lower-case hex, straight from libcrypto rather than through the code under test.
inline std::string sha256_digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  char hex[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

inline json::object source(std::string_view id) {
  return {{"sourceId", id}, {"sourceType", "acme.station"}, {"displayName", "Station"}};
}

// The test connector's script: the handshake and "ready", then `middle`, then a clean stop.
inline json::array script(json::array middle) {
  json::array steps{json::object{{"op", "hello"}},
                    json::object{{"op", "status"}, {"status", "starting"}},
                    json::object{{"op", "status"}, {"status", "ready"}}};
  for (auto& step : middle) steps.push_back(std::move(step));
  steps.push_back(json::object{{"op", "readUntil"}, {"type", "host.stop"}});
  steps.push_back(json::object{{"op", "status"}, {"status", "stopping"}});
  steps.push_back(json::object{{"op", "status"}, {"status", "stopped"}});
  steps.push_back(json::object{{"op", "exit"}, {"code", 0}});
  return steps;
}

inline json::object publish(json::array sources) {
  return {{"op", "sources"}, {"sources", std::move(sources)}};
}

// One observation of the declared protocol at `protocol` (0: acme.reading, 1: acme.alert),
// waiting for its receipt. `extra` members (sourceEventId, payload, sourceId) go into the step.
inline json::object observe(json::object extra = {}, int protocol = 0) {
  json::object step{{"op", "observation"}, {"awaitReceipt", true}, {"protocol", protocol}};
  for (auto& [key, value] : extra) step[key] = value;
  return step;
}

// A fixture expecting `count` acme.reading observations from `expected` sources; the connector
// runs `steps` (see script()).
inline json::object fixture(std::string_view id, json::array expected, std::size_t count,
                            json::array steps) {
  json::array types;
  for (std::size_t i = 0; i < count; ++i) types.emplace_back("acme.reading");
  return {{"id", id},
          {"label", "Fixture"},
          {"configuration", json::object{{"script", std::move(steps)}}},
          {"expectedSourceIds", std::move(expected)},
          {"expectedProtocolTypes", std::move(types)},
          {"expectedObservationCount", count}};
}

// Publishes station-1 and sends `count` observations: the fixture every test starts from.
inline json::object passing_fixture(std::string_view id, std::size_t count = 1) {
  json::array middle{publish({source("station-1")})};
  for (std::size_t i = 0; i < count; ++i) middle.push_back(observe());
  return fixture(id, {"station-1"}, count, script(std::move(middle)));
}

inline constexpr char kReadingSchema[] =
    "{\n  \"type\": \"object\",\n  \"properties\": {\"celsius\": {\"type\": \"number\"}}\n}\n";
inline constexpr char kAlertSchema[] = R"({"type": "object", "required": ["level"]})";

// Schema version 2 without configuration (so a fixture configuration may hold any script), two
// declared protocols of which the activity accepts the first.
struct TestProject {
  json::object descriptor;
  std::map<std::string, std::string> files;

  static TestProject basic() {
    auto protocol = [](std::string_view type, std::string_view file) {
      return json::object{{"type", type}, {"contractVersion", 1}, {"payloadSchemaFile", file}};
    };
    TestProject p;
    p.descriptor = {
        {"schema", "orvane.vorhal-connector-project"},
        {"schemaVersion", 2},
        {"identity",
         {{"packageId", "acme.weather"},
          {"packageVersion", "1.0.0"},
          {"contributionId", "acme.weather.station"},
          {"displayName", "Weather station"},
          {"binaryName", "weather-station"}}},
        {"declaration",
         {{"sourceTypes", {"acme.station"}},
          {"observationProtocols", json::array{protocol("acme.reading", "schemas/reading.json"),
                                               protocol("acme.alert", "schemas/alert.json")}}}},
        {"activityContract",
         {{"contributionId", "acme.monitor"},
          {"acceptedProtocols", json::array{protocol("acme.reading", "schemas/reading.json")}},
          {"manualFallback", false}}},
        {"scenarios", json::array{passing_fixture("smoke")}},
    };
    p.files["schemas/reading.json"] = kReadingSchema;
    p.files["schemas/alert.json"] = kAlertSchema;
    return p;
  }

  json::object& identity() { return descriptor.at("identity").as_object(); }
  json::array& declared() {
    return descriptor.at("declaration").as_object().at("observationProtocols").as_array();
  }
  json::array& fixtures() { return descriptor.at("scenarios").as_array(); }

  void write(const fs::path& dir) const {
    vorhal::testing::write_file(dir / "orvane.connector.json", json::serialize(descriptor));
    for (const auto& [name, bytes] : files) vorhal::testing::write_file(dir / name, bytes);
  }
};

// A launcher that notes every start in `dir`/launcher-starts and then hands over to the
// pass-through launcher, so a test can tell whether the supervisor got as far as starting it.
inline std::string recording_launcher(const fs::path& dir) {
  const fs::path path = dir / "recording-launcher";
  vorhal::testing::write_file(path, "#!/bin/sh\necho start >> '" +
                                        (dir / "launcher-starts").string() + "'\nexec '" +
                                        pass_through_launcher() + "' \"$@\"\n");
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Runs one awaitable on a runtime with two worker threads, as the program does, and waits.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  boost::asio::io_context io(2);
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  return result.get();
}

}  // namespace vorhal::cli::testing
