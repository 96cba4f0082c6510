// The records exchanged with the local Tarsel service: the contracts and receipt bodies it sends
// (read strictly: exactly the listed members, each once, of the right type, nothing after the
// value) and the observation submission body the harness sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/model.h"
#include "supervisor/messages.h"

namespace vorhal::tarsel {

struct TarselActivity {
  std::string contributionId;
  std::vector<project::ObservationProtocolIdentity> acceptedProtocols;
};

struct TarselContracts {
  std::vector<TarselActivity> activities;
};

struct TarselReceipt {
  bool accepted = false;
  std::string code;
  std::optional<std::string> message;  // null and absent alike
  std::optional<std::uint64_t> revision;
};

// Nothing when the body is not exactly one such record.
std::optional<TarselContracts> parse_contracts(std::string_view body);
std::optional<TarselReceipt> parse_receipt(std::string_view body);

// Compact JSON with the members of every object in ascending byte order: activityContributionId,
// payload, protocol, sourceEventId, sourceId. Time stamps are not sent.
std::string submission_body(std::string_view activityContributionId,
                            const supervisor::ConnectorObservation& observation);

}  // namespace vorhal::tarsel
