#include "tarsel/tarsel_records.h"

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace vorhal::tarsel {
namespace {

bool read_activity(json::Cursor& cursor, TarselActivity& out) {
  static constexpr std::string_view kFields[] = {"contributionId", "acceptedProtocols"};
  json::Members members(cursor, kFields);
  return cursor.object("struct TarselActivity", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.string(out.contributionId);
      case 1:
        return cursor.array("a sequence", [&] {
          return project::read_record(cursor, out.acceptedProtocols.emplace_back());
        });
      default:
        return false;
    }
  }) && members.require_all();
}

bool read_contracts(json::Cursor& cursor, TarselContracts& out) {
  static constexpr std::string_view kFields[] = {"activities"};
  json::Members members(cursor, kFields);
  return cursor.object("struct TarselContracts", [&](std::string_view key) {
    if (members.index(key) != 0) return false;
    return cursor.array("a sequence",
                        [&] { return read_activity(cursor, out.activities.emplace_back()); });
  }) && members.require_all();
}

bool read_receipt(json::Cursor& cursor, TarselReceipt& out) {
  static constexpr std::string_view kFields[] = {"accepted", "code", "message", "revision"};
  json::Members members(cursor, kFields);
  return cursor.object("struct TarselReceipt", [&](std::string_view key) {
    switch (members.index(key)) {
      case 0:
        return cursor.boolean(out.accepted);
      case 1:
        return cursor.string(out.code);
      case 2:
        return cursor.optional_string(out.message);
      case 3:
        return cursor.optional_u64(out.revision);
      default:
        return false;
    }
  }) && members.require({0, 1});
}

template <class Record, class Read>
std::optional<Record> parse_document(std::string_view body, Read read) {
  json::Cursor cursor(body);
  Record record;
  if (!cursor.begin_document() || !read(cursor, record) || !cursor.end_document()) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

std::optional<TarselContracts> parse_contracts(std::string_view body) {
  return parse_document<TarselContracts>(body, read_contracts);
}

std::optional<TarselReceipt> parse_receipt(std::string_view body) {
  return parse_document<TarselReceipt>(body, read_receipt);
}

std::string submission_body(std::string_view activityContributionId,
                            const supervisor::ConnectorObservation& observation) {
  json::Writer writer(json::Style::kCompact, 256);
  writer.begin_object();
  writer.key("activityContributionId");
  writer.string(activityContributionId);
  writer.key("payload");
  writer.value(json::Value(observation.payload));
  writer.key("protocol");
  writer.begin_object();
  writer.key("contractVersion");
  writer.u64(observation.protocol.contractVersion);
  writer.key("payloadSchemaDigest");
  writer.string(observation.protocol.payloadSchemaDigest);
  writer.key("type");
  writer.string(observation.protocol.type);
  writer.end_object();
  writer.key("sourceEventId");
  writer.string(observation.sourceEventId);
  writer.key("sourceId");
  writer.string(observation.sourceId);
  writer.end_object();
  return std::move(writer).text();
}

}  // namespace vorhal::tarsel
