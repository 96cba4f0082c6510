// The Tarsel preflight: check the --tarsel-url, fetch the activity contracts Tarsel has
// registered, and keep the client for the observations of the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "project/model.h"
#include "support/expected.h"
#include "support/url.h"
#include "tarsel/http_client.h"

namespace vorhal::tarsel {

struct TarselSession {
  // The URL as the user typed it, every trailing "/" removed.
  std::string baseUrl;
  std::string activityContributionId;
  // Built once by the preflight and reused for every observation of the run.
  std::shared_ptr<HttpClient> client;
  // Request target of baseUrl + "/connector-nevik/observations".
  std::string observationsTarget;
};

inline constexpr std::string_view kContractsPath = "/connector-nevik/contracts";
inline constexpr std::string_view kObservationsPath = "/connector-nevik/observations";

// Plain http to 127.0.0.1, localhost or [::1] (as the URL standard serializes the host), with no
// query and no fragment, not even empty ones. Port, credentials and path are not looked at.
bool is_loopback_http_url(const url::Url& url);

// `typed` without its trailing "/" characters.
std::string base_url_of(std::string_view typed);

// Runs the preflight; the failure is one of the fixed texts. The caller awaits it at once (the
// project is read by reference). `options` exist for tests; the program uses the defaults.
asio::awaitable<expected<TarselSession, std::string>> connectTarsel(
    std::string tarselUrl, const project::LoadedProject& project, HttpClientOptions options = {});

}  // namespace vorhal::tarsel
