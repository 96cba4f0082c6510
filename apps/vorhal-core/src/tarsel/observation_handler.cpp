/*
 * Decides what happens to one connector observation. Its protocol type is checked against the
 * fixture and repeats are filtered out; what remains is accepted locally when there is no session,
 * or else posted to Tarsel. Only an accepted observation is recorded as new, and failures come
 * back as text.
 */
#include "tarsel/observation_handler.h"

#include "support/redact.h"
#include "tarsel/tarsel_records.h"

namespace vorhal::tarsel {
namespace {

constexpr std::string_view kOutsideFixture =
    "Connector observation does not match the selected fixture";
constexpr std::string_view kNoObservationResponse =
    "Tarsel did not accept the local observation request";
constexpr std::string_view kReceiptUnreadable =
    "Tarsel returned an invalid local observation receipt";
constexpr std::string_view kRejectionNote =
    "Tarsel package engine rejected a connector observation with code ";

unexpected<std::string> failure(std::string_view text) {
  return unexpected(std::string(text));
}

}  // namespace

// The observation is a reference that is read again after the post completes, so the caller must
// keep it alive until the coroutine ends. The context is held by value and stays alive with the
// coroutine.
asio::awaitable<expected<ObservationOutcome, std::string>> handleObservation(
    std::shared_ptr<ObservationContext> context,
    const supervisor::ConnectorObservation& observation) {
  if (!context->expectedProtocolTypes.contains(observation.protocol.type)) {
    co_return failure(kOutsideFixture);
  }
  // Comes before any sending, so a repeat is not posted again.
  if (context->evidence.append_if_repeated(observation)) co_return ObservationOutcome::kDuplicate;

  if (!context->session) {
    context->evidence.record_new(observation, run::kDispositionNevikAccepted);
    co_return ObservationOutcome::kSpooled;
  }

  const TarselSession& session = *context->session;
  auto response = co_await session.client->post_json(
      session.observationsTarget, submission_body(session.activityContributionId, observation));
  if (!response) {
    co_return failure(response.error() == HttpError::kNoResponse ? kNoObservationResponse
                                                                 : kReceiptUnreadable);
  }
  // Parsed before the status is looked at, because the code of a rejection also comes from the
  // body.
  const auto receipt = parse_receipt(response->body);
  if (!receipt) co_return failure(kReceiptUnreadable);

  if (response->status >= 200 && response->status <= 299 && receipt->accepted) {
    context->evidence.record_new(observation, run::kDispositionEngineAccepted);
    co_return ObservationOutcome::kSpooled;
  }
  // A rejection leaves the source event unseen, so the connector may send it again.
  context->evidence.append_diagnostic(std::string(kRejectionNote) + redactText(receipt->code));
  std::string text = "Tarsel rejected the observation (" + receipt->code + ")";
  if (receipt->message) text += ": package engine rejected input";
  co_return unexpected(std::move(text));
}

}  // namespace vorhal::tarsel
