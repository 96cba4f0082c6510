/*
 * Compiles each declared protocol's payload schema once, then checks each observation's payload
 * against the first schema whose identity equals the observation's protocol. A schema that cannot
 * be parsed or compiled does not stop the run: its reason is kept and reported for the
 * observations that needed it. Findings follow observation order.
 */
#include "payload_checks.h"

#include <algorithm>
#include <optional>

#include "payload_schema.h"
#include "support/json_reader.h"

namespace vorhal::explain {

PayloadCheck check_payloads(const project::LoadedProject& project,
                            const run::ObservationList& observations) {
  // After the first loop, either schema is set or unusable holds the reason.
  struct Compiled {
    project::ObservationProtocolIdentity identity;
    std::optional<PayloadSchema> schema;
    std::string unusable;  // why the schema cannot check payloads
  };
  PayloadCheck result;
  std::vector<Compiled> schemas;
  for (const auto& artifact : project.declaredProtocols) {
    Compiled c{{artifact.type, artifact.contractVersion, artifact.payloadSchemaDigest}, {}, {}};
    if (auto value = json::parse(artifact.canonicalPayloadSchema)) {
      auto compiled = PayloadSchema::compile(*value);
      if (compiled) {
        c.schema = std::move(*compiled);
      } else {
        c.unusable = compiled.error();
      }
    } else {
      c.unusable = "the payload schema cannot be read: " + value.error();
    }
    schemas.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto& protocol = observations.protocol(i);
    const auto it = std::find_if(schemas.begin(), schemas.end(),
                                 [&](const Compiled& c) { return c.identity == protocol; });
    // An observation whose protocol the project does not declare yields no finding here.
    if (it == schemas.end()) continue;
    // A payload no schema could check is not called valid.
    if (!it->schema) {
      // Reported per observation, so three payloads under one unusable schema give three findings,
      // each with an empty pointer.
      result.findings.push_back({std::string(observations.source_event_id(i)), protocol.type, "",
                                 "schema", it->unusable});
      continue;
    }
    const json::Value payload(observations.payload(i));
    for (auto& f : it->schema->check(payload)) {
      result.findings.push_back({std::string(observations.source_event_id(i)), protocol.type,
                                 std::move(f.pointer), std::move(f.keyword), std::move(f.message)});
    }
  }
  return result;
}

}  // namespace vorhal::explain
