// A protocol's payload schema and an observation's payload from arbitrary bytes: the schema before
// the first NUL byte, the payload after it (with no NUL, the same text is both). The schema comes
// from the project and the payload from the connector; neither may crash the explainer. A payload
// called valid has no finding, and every finding's words are UTF-8 however the connector's text
// was cut to quote it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "payload_schema.h"
#include "support/json_reader.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view schema_text = input.substr(0, nul);
  const std::string_view payload_text =
      nul == std::string_view::npos ? input : input.substr(nul + 1);
  auto schema = vorhal::json::parse(schema_text);
  auto payload = vorhal::json::parse(payload_text);
  if (!schema || !payload) return 0;
  auto compiled = vorhal::explain::PayloadSchema::compile(*schema);
  if (!compiled) {
    check(vorhal::is_valid_utf8(compiled.error()));
    return 0;
  }
  const auto findings = compiled->check(*payload);
  if (compiled->valid(*payload)) check(findings.empty());
  for (const auto& finding : findings) {
    check(finding.pointer.empty() || finding.pointer.front() == '/');
    check(vorhal::is_valid_utf8(finding.message));
    check(vorhal::is_valid_utf8(finding.pointer));
  }
  return 0;
}
