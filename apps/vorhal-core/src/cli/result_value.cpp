/*
 * Renders a record as compact JSON and parses that text again, which turns any write callback into
 * a generic value.
 */
#include "cli/result_value.h"

namespace vorhal::cli {

expected<json::Value, std::string> record_value(const std::function<void(json::Writer&)>& write,
                                                std::string_view failure_text) {
  json::Writer writer(json::Style::kCompact);
  write(writer);
  auto value = json::parse(writer.text());
  if (!value) return unexpected(std::string(failure_text));
  return std::move(value).value();
}

}  // namespace vorhal::cli
