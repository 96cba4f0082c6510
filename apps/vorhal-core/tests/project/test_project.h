// A minimal valid connector project that each test patches and writes into a temporary
// directory.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "test_support.h"

namespace vorhal::project::testing {

// Builds one entry for either protocol list of the descriptor. Using it for both sides keeps the
// key names identical, so tests vary only the three values.
inline boost::json::object protocol(std::string_view type, std::uint32_t version,
                                    std::string_view file) {
  return {{"type", type}, {"contractVersion", version}, {"payloadSchemaFile", file}};
}

// The content that minimal() stores under the path its protocol entries name.
inline constexpr char kReadingSchema[] =
    R"({"type": "object", "properties": {"celsius": {"type": "number"}}})";

// Only "station" is required and unknown keys are refused, so a fixture configuration may hold
// "station" alone or with "gateway", and nothing else.
inline constexpr char kConfigurationSchema[] = R"({
  "type": "object",
  "additionalProperties": false,
  "properties": {"station": {"type": "string"}, "gateway": {"type": "string"}},
  "required": ["station"]
})";

// The form mirrors the schema above: the same two keys, with "station" required in both. Its
// configurationVersion of 1 equals the version that configurable() puts in the descriptor, so
// change them together.
inline constexpr char kConfigurationForm[] = R"({
  "schema": "orvane.connector-configuration-form",
  "schemaVersion": 1,
  "configurationVersion": 1,
  "fields": [
    {"key": "station", "required": true, "control": "text"},
    {"key": "gateway", "control": "network_endpoint", "schemes": ["http"],
     "scopes": ["loopback", "private_lan"], "defaultValue": "http://127.0.0.1:8080"}
  ]
})";

// Start from minimal() or configurable(), patch the members, then take text() for checks in memory
// or call write() for a project on disk. Both factories return by value, so one test's patches do
// not reach another.
struct TestProject {
  boost::json::object descriptor;
  // Relative path inside the project to file contents.
  std::map<std::string, std::string> files;
  // When set, written instead of `descriptor`.
  std::optional<std::string> descriptor_text;

  // Schema version 2, no configuration, one protocol declared and accepted, one fixture.
  static TestProject minimal() {
    TestProject p;
    // The parts depend on each other. The declared and accepted protocols are the same entry, and
    // the fixture expects one observation with exactly one listed type, which is a declared one.
    // Changing one of these alone breaks a descriptor rule.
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
          {"observationProtocols",
           boost::json::array{protocol("acme.reading", 1, "schemas/reading.json")}}}},
        {"activityContract",
         {{"contributionId", "acme.monitor"},
          {"acceptedProtocols",
           boost::json::array{protocol("acme.reading", 1, "schemas/reading.json")}},
          {"manualFallback", false}}},
        {"scenarios",
         boost::json::array{boost::json::object{{"id", "smoke"},
                                                {"label", "Smoke"},
                                                {"configuration", boost::json::object{}},
                                                {"expectedSourceIds", {"station-1"}},
                                                {"expectedProtocolTypes", {"acme.reading"}},
                                                {"expectedObservationCount", 1}}}},
    };
    p.files["schemas/reading.json"] = kReadingSchema;
    return p;
  }

  // Schema version 3 with a configuration schema and form (a text field and an endpoint field).
  static TestProject configurable() {
    TestProject p = minimal();
    // Version 3 is refused without a configuration block, so the two are set together.
    p.descriptor["schemaVersion"] = 3;
    // Both paths must equal the keys used in `files` below, because write() creates files by those
    // keys.
    p.descriptor["configuration"] = {{"version", 1},
                                     {"schemaFile", "configuration/schema.json"},
                                     {"formFile", "configuration/form.json"}};
    // Supplies the required "station" and a gateway that differs from the form's default, so the
    // two values can be told apart.
    p.fixture(0)["configuration"] = {{"station", "north"}, {"gateway", "http://192.168.1.20:8080"}};
    p.files["configuration/schema.json"] = kConfigurationSchema;
    p.files["configuration/form.json"] = kConfigurationForm;
    return p;
  }

  // The accessors return references into `descriptor`, so assigning through them patches the
  // project in place. at() and as_object() throw when a key is absent or holds another kind.
  // Adding keys to the descriptor may move its members, so fetch the reference again afterwards.
  boost::json::object& member(std::string_view key) { return descriptor.at(key).as_object(); }
  boost::json::object& identity() { return member("identity"); }
  boost::json::object& declaration() { return member("declaration"); }
  boost::json::object& activity() { return member("activityContract"); }
  boost::json::array& declared() { return declaration().at("observationProtocols").as_array(); }
  boost::json::array& accepted() { return activity().at("acceptedProtocols").as_array(); }
  boost::json::array& fixtures() { return descriptor.at("scenarios").as_array(); }
  boost::json::object& fixture(std::size_t i) { return fixtures().at(i).as_object(); }

  // The override allows text that no object serializes to, such as broken JSON. While it is set,
  // patches to `descriptor` have no effect on the result.
  std::string text() const {
    return descriptor_text ? *descriptor_text : boost::json::serialize(descriptor);
  }

  // Keys in `files` must be relative: joining a path with an absolute one drops the directory, and
  // the file would land outside `dir`.
  void write(const std::filesystem::path& dir) const {
    vorhal::testing::write_file(dir / "orvane.connector.json", text());
    for (const auto& [name, bytes] : files) {
      vorhal::testing::write_file(dir / name, bytes);
    }
  }
};

}  // namespace vorhal::project::testing
