/*
 * Parses the text strictly into a record, then checks the three values that types alone cannot
 * settle: schema name, version and status.
 */
#include "run/nevik_report_reader.h"

#include "support/json_record.h"

namespace vorhal::run {

expected<NevikReport, std::string> read_nevik_report(std::string_view text) {
  auto read = json::read_document<NevikReport>(text);
  if (!read) return unexpected(std::move(read).error());
  const NevikReport& report = *read;
  // The checks stop at the first failure, so a foreign schema is reported before its version is
  // looked at.
  if (report.schema != kNevikReportSchema) {
    return unexpected("`schema` is \"" + report.schema + "\", not \"" + kNevikReportSchema + "\"");
  }
  if (report.schemaVersion != 1) return unexpected(std::string("`schemaVersion` is not 1"));
  if (report.status != "passed" && report.status != "failed") {
    return unexpected("`status` is \"" + report.status + "\", not \"passed\" or \"failed\"");
  }
  return read;
}

}  // namespace vorhal::run
