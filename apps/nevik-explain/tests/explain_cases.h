// The explainer's catalogue of runs: each fixture drives the script-driven test connector into
// one failure kind (or a pass), with the rule the explainer must name and a piece of what it must
// say. Shared by the explanation tests and the timeline page tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fixture_project.h"
#include "test_support.h"

namespace vorhal::explain::catalogue {

using namespace vorhal::cli::testing;
using vorhal::testing::write_file;

inline std::string reading_digest() {
  return sha256_digest(R"({"properties":{"celsius":{"type":"number"}},"type":"object"})"
                       "\n");
}

// A port on which nothing listens (bound, read back and released).
inline int free_port() {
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

inline json::object step(std::initializer_list<std::pair<std::string_view, json::value>> members) {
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
inline void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

inline json::array hello_then_wait(json::object hello) {
  return {std::move(hello), step({{"op", "readUntil"}, {"type", "host.stop"}})};
}

inline const std::vector<Case>& cases() {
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
         return fixture(
             "case", {"station-1"}, 1,
             json::array{step({{"op", "hello"}}), step({{"op", "read"}, {"expect", "host.start"}}),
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
         project.descriptor["requestedResources"] = json::array{
             json::object{{"kind", "network.declared"},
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
         project.descriptor["requestedResources"] =
             json::array{json::object{{"kind", "network.declared"},
                                      {"resource", "configuration:endpoint"},
                                      {"access", {"connect"}}}};
       }},
  };
  return all;
}

}  // namespace vorhal::explain::catalogue
