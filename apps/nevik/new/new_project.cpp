/*
 * Turns a folder path, a language and a network choice into a complete set of project files. A
 * slug is cut from the folder name first, and the identifiers and the local port are derived from
 * it, so the descriptor, form, source and README agree with each other. The texts are built in
 * memory by joining raw strings and filling embedded templates, then written one after another
 * until the first failure. The folder check comes before any write, so a refused folder is left as
 * it was.
 */
#include "new_project.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "nevik_new_embedded.h"

namespace vorhal::nevik {
namespace {

namespace fs = std::filesystem;

// The names a project takes from its folder: lower-case letters, digits and hyphens.
std::string slug_of(const fs::path& directory) {
  std::string name = directory.filename().string();
  // A path that ends in a slash has an empty filename, so the name is then taken from the part
  // before the slash.
  if (name.empty()) name = directory.parent_path().filename().string();
  // Each run of other characters becomes one hyphen, and none is added at the start: "My_Device 2"
  // gives "my-device-2".
  std::string slug;
  for (const char ch : name) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (keep) {
      slug += ch;
    } else if (ch >= 'A' && ch <= 'Z') {
      slug += static_cast<char>(ch - 'A' + 'a');
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > 48) slug.resize(48);
  // A name with no letter or digit to keep, such as ".", leaves nothing, and the project is then
  // called "connector".
  return slug.empty() ? "connector" : slug;
}

// The service's port, taken from the name so that projects made side by side rarely share one.
int port_of(std::string_view slug) {
  // FNV-1a over the bytes of the name. The unsigned 32-bit product wraps by definition, so the
  // same name gives the same port on every run.
  std::uint32_t hash = 2166136261u;
  for (const char ch : slug) hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619u;
  // The port lies between 20000 and 29999: a hash of 4000000123 leaves 123 and gives 20123.
  return 20000 + static_cast<int>(hash % 10000);
}

// Works on its own copy of the text and returns it. The searched text must not be empty: an empty
// one matches everywhere and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that itself contains the searched
  // text is not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Keeps the lines between "@@network-begin" and "@@network-end" only for a network project;
// the marker lines themselves never stay.
std::string select_variant(std::string_view text, bool network) {
  std::string out;
  // One flag, not a depth: marker pairs cannot be nested, because the first end marker closes the
  // block.
  bool inside = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The line keeps its newline, so kept lines are copied byte for byte; a last line without a
    // newline is taken whole, which also lets the loop end.
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    // The marker may stand anywhere in the line, so a template can put it inside a comment, as the
    // C template does in its opening block.
    if (line.find("@@network-begin") != std::string_view::npos) {
      inside = true;
    } else if (line.find("@@network-end") != std::string_view::npos) {
      inside = false;
    } else if (!inside || network) {
      out += line;
    }
  }
  return out;
}

// The values shared by the generated files. For the slug "pump" the protocol is
// "example.pump.reading" and the source type "example.pump.device".
struct Names {
  std::string slug;
  std::string protocol;
  std::string source_type;
  int port;
};

std::string endpoint_of(const Names& n) {
  return "http://127.0.0.1:" + std::to_string(n.port);
}

// Values are joined into the JSON without escaping. That holds because the slug has only
// lower-case letters, digits and hyphens; a value with a quote or a backslash would break the
// document.
std::string descriptor(const Names& n, bool network) {
  const std::string protocol_declaration = R"({
        "type": ")" + n.protocol + R"(",
        "contractVersion": 1,
        "payloadSchemaFile": "schemas/reading.json"
      })";
  // The device is both the configured deviceName and the expected source id, because the C and C++
  // templates publish their source under the configured name.
  auto fixture = [&](const char* id, const char* label, const char* device, int count) {
    std::string types;
    // One protocol entry for each expected observation: a count of 2 lists the same protocol
    // twice, separated by a comma.
    for (int i = 0; i < count; ++i) types += (i > 0 ? ", \"" : "\"") + n.protocol + "\"";
    std::string configuration = R"("deviceName": ")" + std::string(device) + "\"";
    if (network)
      configuration += R"(,
        "serviceEndpoint": ")" +
                       endpoint_of(n) + "\"";
    return R"(    {
      "id": ")" +
           std::string(id) + R"(",
      "label": ")" +
           label + R"(",
      "configuration": {
        )" +
           configuration + R"(
      },
      "expectedSourceIds": [")" +
           device + R"("],
      "expectedProtocolTypes": [)" +
           types + R"(],
      "expectedObservationCount": )" +
           std::to_string(count) + R"(
    })";
  };
  // The resource names the configuration key, so "serviceEndpoint" must stay the same here, in the
  // fixtures, in the configuration schema and form, and in the templates that look the connection
  // up by it.
  const std::string resources = network ? R"([
    {
      "kind": "network.declared",
      "resource": "configuration:serviceEndpoint",
      "access": ["connect"]
    }
  ])"
                                        : "[]";
  return R"({
  "schema": "orvane.vorhal-connector-project",
  "schemaVersion": 3,
  "identity": {
    "packageId": "example.)" +
         n.slug + R"(",
    "packageVersion": "0.1.0",
    "contributionId": "example.)" +
         n.slug + R"(.connector",
    "displayName": ")" +
         n.slug + R"(",
    "binaryName": ")" +
         n.slug + R"(-connector"
  },
  "declaration": {
    "sourceTypes": [")" +
         n.source_type + R"("],
    "observationProtocols": [
      )" +
         protocol_declaration + R"(
    ]
  },
  "configuration": {
    "version": 1,
    "schemaFile": "configuration/schema.json",
    "formFile": "configuration/form.json"
  },
  "requestedResources": )" +
         resources + R"(,
  "activityContract": {
    "contributionId": "example.)" +
         n.slug + R"(.monitoring",
    "acceptedProtocols": [
      )" +
         protocol_declaration + R"(
    ],
    "manualFallback": false
  },
  "scenarios": [
)" + fixture("one-device", "Two readings from one device", "device-1", 2) +
         ",\n" + fixture("another-device", "Three readings from another device", "device-2", 3) +
         R"(
  ]
}
)";
}

// JSON Schema draft 7: the dialect whose every keyword the payload checks evaluate.
constexpr std::string_view kPayloadSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Device reading",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "reading": { "type": "integer", "minimum": 1 },
    "temperatureCelsius": { "type": "number", "minimum": -50, "maximum": 100 },
    "serviceValue": { "type": "number" }
  },
  "required": ["reading", "temperatureCelsius"]
}
)";

// Additional properties are refused, so serviceEndpoint has to be declared whenever the fixtures
// supply it; both follow the same network flag.
std::string configuration_schema(bool network) {
  return std::string(R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Connector configuration",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "deviceName": { "type": "string", "minLength": 1 })") +
         (network ? R"(,
    "serviceEndpoint": { "type": "string" })"
                  : "") +
         R"(
  },
  "required": ["deviceName")" +
         (network ? R"(, "serviceEndpoint")" : "") + R"(]
}
)";
}

std::string configuration_form(const Names& n, bool network) {
  std::string endpoint_field;
  // The fragment starts with the comma that separates it from deviceName, so leaving it empty
  // still gives a valid list.
  if (network) {
    endpoint_field = R"(,
    {
      "key": "serviceEndpoint",
      "label": "Service address",
      "required": true,
      "control": "network_endpoint",
      "schemes": ["http"],
      "scopes": ["loopback", "private_lan"],
      "defaultValue": ")" +
                     endpoint_of(n) + R"("
    })";
  }
  return R"({
  "schema": "orvane.connector-configuration-form",
  "schemaVersion": 1,
  "configurationVersion": 1,
  "fields": [
    {
      "key": "deviceName",
      "label": "Device name",
      "required": true,
      "control": "text"
    })" + endpoint_field +
         R"(
  ]
}
)";
}

// Holds views only, so the texts behind them must outlive this value.
struct LanguageFiles {
  std::string_view kit_name;
  std::string_view kit;
  std::string_view source_name;
  std::string_view source;
  std::string_view build;
};

// The kit's name must match what the template includes, and each build command must write
// build/connector, the path that nevik.json names as the executable.
LanguageFiles files_of(KitLanguage language) {
  switch (language) {
    case KitLanguage::c:
      return {"vorhal_connector.h", embedded::kKitC, "main.c", embedded::kTemplateC,
              "mkdir -p build && cc -std=c99 -O2 -pthread -static -o build/connector "
              "connector/main.c"};
    case KitLanguage::cpp:
      return {"vorhal_connector.hpp", embedded::kKitCpp, "main.cpp", embedded::kTemplateCpp,
              "mkdir -p build && c++ -std=c++17 -O2 -pthread -static -o build/connector "
              "connector/main.cpp"};
    case KitLanguage::rust:
      break;
  }
  // Rust is handled after the switch, so the function returns a value on every path.
  return {"vorhal_connector.rs", embedded::kKitRust, "main.rs", embedded::kTemplateRust,
          "mkdir -p build && rustc --edition 2021 -O -C target-feature=+crt-static "
          "-o build/connector connector/main.rs"};
}

std::string readme(const Names& n, const LanguageFiles& files, bool network) {
  std::string text = "# " + n.slug + "\n\nA Vorhal connector project made by `nevik new`.\n\n" +
                     "- `connector/" + std::string(files.source_name) +
                     "`: the connector; the protocol is the kit's job (`connector/" +
                     std::string(files.kit_name) + "`).\n" +
                     "- `orvane.connector.json`: identity, source type, protocol, fixtures.\n" +
                     "- `schemas/reading.json`: the payload schema (JSON Schema draft 7).\n" +
                     "- `configuration/`: the configuration form and its schema.\n" +
                     "- `nevik.json`: the executable and the command that builds it.\n";
  if (network) {
    text += "- `service/serve.py`: a stand-in for the service the connector reaches at " +
            endpoint_of(n) +
            ". The host connects there before the connector starts, so something must listen: "
            "the build command starts the stand-in in the background when nothing answers "
            "(`python3 service/serve.py --ensure`); it stops by itself after 15 idle minutes. "
            "When the service does not answer the connector, the connector reports `degraded` "
            "and still publishes its readings.\n";
  }
  text += "\nCheck it with `nevik test`; make the release with `nevik release --output OUT`.\n";
  return text;
}

expected<void, std::string> write_file(const fs::path& path, std::string_view text,
                                       bool executable = false) {
  std::error_code ec;
  // The error is not looked at here: without the folder the file cannot be opened, and the check
  // after closing reports that.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Stream errors stay set, so this one check after the close covers opening, writing and the
  // final flush.
  if (!out) return unexpected("cannot write " + path.string());
  if (executable) {
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  }
  return {};
}

}  // namespace

expected<void, std::string> write_new_project(const NewProjectOptions& options) {
  const fs::path& dir = options.directory;
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return unexpected(dir.string() + " is not a folder");
    // A folder that cannot be listed is refused like one that has files in it.
    if (!fs::is_empty(dir, ec) || ec) {
      return unexpected(dir.string() +
                        " is not empty: nevik new writes only into a new or empty "
                        "folder");
    }
  }
  fs::create_directories(dir, ec);
  if (ec) return unexpected("cannot create " + dir.string() + ": " + ec.message());

  Names n;
  n.slug = slug_of(dir);
  n.protocol = "example." + n.slug + ".reading";
  n.source_type = "example." + n.slug + ".device";
  n.port = port_of(n.slug);
  const LanguageFiles files = files_of(options.language);
  const bool network = options.network;

  // The variant is chosen before the names are filled in, so markers are only looked for in the
  // template's own text.
  std::string source = select_variant(files.source, network);
  source = replace_all(source, "@NAME@", n.slug + "-connector");
  source = replace_all(source, "@SOURCE_TYPE@", n.source_type);
  source = replace_all(source, "@PROTOCOL@", n.protocol);

  std::string build(files.build);
  if (network) build += " && python3 service/serve.py --ensure";
  // The command goes into a JSON string as it is, so build commands must contain no double quotes
  // or backslashes.
  const std::string settings =
      "{\n  \"executable\": \"build/connector\",\n  \"build\": \"" + build + "\"\n}\n";

  // Paths are relative to the project folder.
  std::vector<std::pair<fs::path, std::string>> out = {
      {"orvane.connector.json", descriptor(n, network)},
      {"schemas/reading.json", std::string(kPayloadSchema)},
      {"configuration/schema.json", configuration_schema(network)},
      {"configuration/form.json", configuration_form(n, network)},
      {fs::path("connector") / files.source_name, source},
      {fs::path("connector") / files.kit_name, std::string(files.kit)},
      {"nevik.json", settings},
      {"README.md", readme(n, files, network)},
      {".gitignore", std::string(".orvane/\nartifacts/\nbuild/\nservice/serve.pid\n")},
  };
  for (const auto& [path, text] : out) {
    auto written = write_file(dir / path, text);
    // Files already written stay after a failure, so a second run on the same folder is refused
    // until it is emptied.
    if (!written) return written;
  }
  if (network) {
    std::string service =
        replace_all(std::string(embedded::kTemplateService), "@PORT@", std::to_string(n.port));
    // The README states the same 15 minutes; change both together.
    service = replace_all(service, "@IDLE_MINUTES@", "15");
    auto written = write_file(dir / "service" / "serve.py", service, true);
    if (!written) return written;
  }
  return {};
}

}  // namespace vorhal::nevik
