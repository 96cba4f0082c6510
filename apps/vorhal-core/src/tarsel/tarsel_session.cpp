/*
 * Turns the URL the user typed into a TarselSession, or into one of the fixed error texts, within
 * a single coroutine. The checks that need no network come first: the URL must be loopback HTTP,
 * and both request targets must stay on its host and port. One GET then fetches the contracts,
 * where the configured activity must be listed and share a protocol with the project. A session is
 * returned only after all of this has passed.
 */
#include "tarsel/tarsel_session.h"

#include <boost/asio/this_coro.hpp>

#include "tarsel/tarsel_records.h"

namespace vorhal::tarsel {
namespace {

constexpr std::string_view kUrlInvalid = "Tarsel URL is invalid";
constexpr std::string_view kNotLoopback =
    "Connector Nevik only connects to a loopback HTTP Tarsel URL";
constexpr std::string_view kClientUnavailable = "Could not initialize the local Tarsel client";
constexpr std::string_view kNoContractsResponse =
    "Open the selected package in Tarsel before running Connector Nevik";
constexpr std::string_view kContractsUnreadable =
    "Tarsel has not registered a compatible activity contract";
constexpr std::string_view kActivityMissing =
    "The selected Tarsel package does not contain the configured activity";
constexpr std::string_view kNoSharedProtocol =
    "The selected Tarsel activity accepts none of this connector's exact observation protocols";

unexpected<std::string> failure(std::string_view text) {
  return unexpected(std::string(text));
}

// The request target for baseUrl + path. The joined text is parsed again rather than glued onto
// the first parse, so that the request goes where the URL standard says the joined URL points;
// a join that would leave the loopback origin is refused.
std::optional<std::string> request_target(std::string_view baseUrl, std::string_view path,
                                          const url::Url& origin) {
  const auto joined = url::parse(std::string(baseUrl) + std::string(path));
  if (!joined || !is_loopback_http_url(*joined) || joined->host.text != origin.host.text ||
      joined->port != origin.port || joined->has_opaque_path) {
    return std::nullopt;
  }
  return joined->path();
}

// One exact match between any declared and any accepted protocol is enough; if either list is
// empty the answer is false.
bool shares_protocol(const project::LoadedProject& project, const TarselActivity& activity) {
  for (const auto& declared : project.declaredProtocols) {
    const auto identity = project::identity_of(declared);
    for (const auto& accepted : activity.acceptedProtocols) {
      if (identity == accepted) return true;
    }
  }
  return false;
}

}  // namespace

bool is_loopback_http_url(const url::Url& url) {
  if (url.scheme != "http") return false;
  const auto& host = url.host.text;
  if (url.host.kind == url::HostKind::kNone || url.host.kind == url::HostKind::kEmpty) return false;
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  // The service paths are appended to the URL as text, so after a "?" or "#" they would become
  // part of the query or fragment instead of the path.
  return !url.query.has_value() && !url.fragment.has_value();
}

std::string base_url_of(std::string_view typed) {
  while (!typed.empty() && typed.back() == '/') typed.remove_suffix(1);
  return std::string(typed);
}

asio::awaitable<expected<TarselSession, std::string>> connectTarsel(
    std::string tarselUrl, const project::LoadedProject& project, HttpClientOptions options) {
  const auto parsed = url::parse(tarselUrl);
  if (!parsed) co_return failure(kUrlInvalid);
  if (!is_loopback_http_url(*parsed)) co_return failure(kNotLoopback);

  TarselSession session;
  session.baseUrl = base_url_of(tarselUrl);

  // Both targets are worked out before the client exists, so a URL that cannot carry the
  // observations fails before any request is sent.
  const auto contracts_target = request_target(session.baseUrl, kContractsPath, *parsed);
  auto observations_target = request_target(session.baseUrl, kObservationsPath, *parsed);
  if (!contracts_target || !observations_target) co_return failure(kClientUnavailable);
  const HttpOrigin origin{parsed->host.text, parsed->port.value_or(80)};
  auto client = HttpClient::create(co_await asio::this_coro::executor, origin, options);
  if (!client) co_return failure(kClientUnavailable);
  session.client = std::move(*client);
  session.observationsTarget = std::move(*observations_target);

  // The status code of this answer is not looked at: only its body says what is registered.
  auto response = co_await session.client->get(*contracts_target);
  if (!response) {
    co_return failure(response.error() == HttpError::kNoResponse ? kNoContractsResponse
                                                                 : kContractsUnreadable);
  }
  const auto contracts = parse_contracts(response->body);
  if (!contracts) co_return failure(kContractsUnreadable);

  const std::string& wanted = project.project.activityContract.contributionId;
  // Points into `contracts`, which must therefore stay alive and unchanged until the id is copied
  // into the session. If an id is listed twice, the first entry decides.
  const TarselActivity* chosen = nullptr;
  for (const auto& activity : contracts->activities) {
    if (activity.contributionId == wanted) {
      chosen = &activity;
      break;
    }
  }
  if (chosen == nullptr) co_return failure(kActivityMissing);
  if (!shares_protocol(project, *chosen)) co_return failure(kNoSharedProtocol);

  session.activityContributionId = chosen->contributionId;
  co_return session;
}

}  // namespace vorhal::tarsel
