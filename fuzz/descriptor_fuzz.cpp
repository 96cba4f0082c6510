// Arbitrary bytes as orvane.connector.json: the strict record reader and the descriptor rules, then
// the release descriptor of whatever they accepted. The same bytes also go through the
// configuration checks as schema and form, with the fixtures that were read.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "project/canonical.h"
#include "project/configuration.h"
#include "project/loader.h"
#include "project/predicates.h"
#include "support/json_reader.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace project = vorhal::project;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto descriptor = project::parse_and_validate_descriptor(bytes);
  std::vector<project::ConnectorScenario> fixtures;
  if (descriptor) {
    check(project::is_namespaced_identifier(descriptor->identity.packageId));
    check(!descriptor->scenarios.empty());
    // Whatever the record reader accepts is one JSON object, so the release descriptor exists
    // and has no fixtures left at its top level.
    const auto release = project::release_descriptor(bytes);
    check(release.has_value());
    const auto reread = vorhal::json::parse(*release);
    check(reread.has_value() && reread->is_object() && !reread->as_object().contains("scenarios"));
    fixtures = descriptor->scenarios;
  } else {
    check(!descriptor.error().empty());
    (void)project::release_descriptor(bytes);
  }

  (void)project::check_configuration(1, bytes, bytes, fixtures);
  return 0;
}
