/*
 * Reads Tarsel's contract and receipt bodies into records and writes the observation submission,
 * leaving member names and strictness to the descriptions in the header.
 */
#include "tarsel/tarsel_records.h"

#include "support/json_writer.h"

namespace vorhal::tarsel {

std::optional<TarselContracts> parse_contracts(std::string_view body) {
  auto read = json::read_document<TarselContracts>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<TarselReceipt> parse_receipt(std::string_view body) {
  auto read = json::read_document<TarselReceipt>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string submission_body(std::string_view activityContributionId,
                            const supervisor::ConnectorObservation& observation) {
  // The initializers are positional, so they must follow the member order of TarselSubmission.
  const TarselSubmission submission{std::string(activityContributionId), observation.payload,
                                    observation.protocol, observation.sourceEventId,
                                    observation.sourceId};
  json::Writer writer(json::Style::kCompact, 256);
  // The payload may hold its members in any order: {"b":1,"a":2} goes out as {"a":2,"b":1}.
  writer.set_sorted_members(true);
  json::write_record(writer, submission);
  return std::move(writer).text();
}

}  // namespace vorhal::tarsel
