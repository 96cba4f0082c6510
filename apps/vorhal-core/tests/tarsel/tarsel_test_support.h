// Shared pieces of the Tarsel tests: a two-thread runtime that runs one coroutine to its end,
// a small loaded project and observations.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <string>
#include <thread>

#include "project/model.h"
#include "supervisor/messages.h"
#include "tarsel/http_client.h"

namespace vorhal::tarsel::testing {

inline constexpr char kReadingDigest[] =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr char kAlertDigest[] =
    "sha256:2222222222222222222222222222222222222222222222222222222222222222";

// Runs coroutines on two worker threads, like the program's runtime. Declare it before anything
// that holds sockets of its context (sessions, clients), so that it is destroyed after them.
class Runtime {
 public:
  template <class T>
  T run(asio::awaitable<T> task) {
    io_.restart();
    auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
    std::thread second([this] { io_.run(); });
    io_.run();
    second.join();
    return result.get();
  }

 private:
  asio::io_context io_{2};
};

inline project::ProtocolArtifact artifact(std::string type, std::uint32_t version,
                                          std::string digest) {
  return {std::move(type), std::move(digest), version, "{}\n"};
}

// Declares acme.reading v1 and acme.alert v2 and targets the activity acme.monitor.
inline project::LoadedProject sample_project() {
  project::LoadedProject loaded;
  loaded.project.identity.displayName = "Weather station";
  loaded.project.activityContract.contributionId = "acme.monitor";
  loaded.declaredProtocols = {artifact("acme.reading", 1, kReadingDigest),
                              artifact("acme.alert", 2, kAlertDigest)};
  return loaded;
}

// One activity accepting acme.reading v1 with the reading digest.
inline std::string contracts_body(std::string_view contributionId = "acme.monitor") {
  return R"({"activities":[{"contributionId":")" + std::string(contributionId) +
         R"(","acceptedProtocols":[{"type":"acme.reading","contractVersion":1,)"
         R"("payloadSchemaDigest":")" +
         kReadingDigest + R"("}]}]})";
}

inline supervisor::ConnectorObservation observation(std::string sourceEventId,
                                                    std::string type = "acme.reading") {
  supervisor::ConnectorObservation out;
  out.sourceEventId = std::move(sourceEventId);
  out.protocol = {std::move(type), 1, kReadingDigest};
  out.sourceId = "station-1";
  out.occurredAt = "2026-01-01T00:00:00Z";
  out.observedAt = "2026-01-01T00:00:01Z";
  out.payload = boost::json::parse(R"({"b":1,"a":{"d":true,"c":null}})").as_object();
  return out;
}

}  // namespace vorhal::tarsel::testing
