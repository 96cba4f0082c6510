// The records exchanged with the local Tarsel service: the contracts and receipt bodies it sends
// (read strictly: exactly the listed members, each once, of the right type, nothing after the
// value) and the observation submission body the harness sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "project/model.h"
#include "supervisor/messages.h"
#include "support/json_record.h"

namespace vorhal::tarsel {

struct TarselActivity {
  std::string contributionId;
  std::vector<project::ObservationProtocolIdentity> acceptedProtocols;
};

constexpr auto describe(std::type_identity<TarselActivity>) {
  using T = TarselActivity;
  return json::record<T>("struct TarselActivity", json::kStrict,
                         json::member("contributionId", &T::contributionId),
                         json::member("acceptedProtocols", &T::acceptedProtocols));
}

struct TarselContracts {
  std::vector<TarselActivity> activities;
};

constexpr auto describe(std::type_identity<TarselContracts>) {
  using T = TarselContracts;
  return json::record<T>("struct TarselContracts", json::kStrict,
                         json::member("activities", &T::activities));
}

struct TarselReceipt {
  bool accepted = false;
  std::string code;
  std::optional<std::string> message;  // null and absent alike
  std::optional<std::uint64_t> revision;
};

constexpr auto describe(std::type_identity<TarselReceipt>) {
  using T = TarselReceipt;
  return json::record<T>("struct TarselReceipt", json::kStrict,
                         json::member("accepted", &T::accepted), json::member("code", &T::code),
                         json::member("message", &T::message, json::kNullAbsent),
                         json::member("revision", &T::revision, json::kNullAbsent));
}

// The body of one observation submission: its members in byte order of their names, as the service
// reads it; the protocol's members are written sorted too. Time stamps are not sent.
struct TarselSubmission {
  std::string activityContributionId;
  json::Object payload;
  project::ObservationProtocolIdentity protocol;
  std::string sourceEventId;
  std::string sourceId;
};

constexpr auto describe(std::type_identity<TarselSubmission>) {
  using T = TarselSubmission;
  return json::record<T>(
      "struct TarselSubmission", json::kStrict,
      json::member("activityContributionId", &T::activityContributionId),
      json::member("payload", &T::payload), json::member("protocol", &T::protocol),
      json::member("sourceEventId", &T::sourceEventId), json::member("sourceId", &T::sourceId));
}

// Nothing when the body is not exactly one such record.
std::optional<TarselContracts> parse_contracts(std::string_view body);
std::optional<TarselReceipt> parse_receipt(std::string_view body);

// A TarselSubmission of the observation, as compact JSON with the members of every object in
// ascending byte order.
std::string submission_body(std::string_view activityContributionId,
                            const supervisor::ConnectorObservation& observation);

}  // namespace vorhal::tarsel
