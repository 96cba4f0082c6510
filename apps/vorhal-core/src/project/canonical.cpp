/*
 * Turns JSON documents into the exact bytes that identify a release, and hashes them.
 * Canonicalizing first means that spacing and member order in a source file do not affect the
 * result. The descriptor is normally read in one pass that leaves out its scenarios; only when
 * that pass fails is the whole text parsed, mainly to choose the right error. The manifest digest
 * then covers the descriptor, protocols and configuration artifacts in a fixed order.
 */
#include "project/canonical.h"

#include <cstdint>
#include <optional>

#include "support/canonical_json.h"
#include "support/digest.h"

namespace vorhal::project {

expected<std::string, std::string> schema_artifact(const json::Value& object) {
  auto canonical = json::canonicalize(object);
  if (!canonical) return unexpected(std::string(kSchemaNotCanonical));
  std::string artifact = std::move(*canonical);
  artifact += '\n';
  return artifact;
}

namespace {

// The descriptor's members other than `scenarios`, whose value is checked but never built: it is
// most of a large descriptor and has no part in the release. Repeated members: the last wins.
std::optional<json::Value> read_without_scenarios(std::string_view bytes) {
  json::Cursor cursor(bytes);
  if (!cursor.begin_document() || cursor.peek() != json::Cursor::Kind::kObject) {
    return std::nullopt;
  }
  json::Value document(json::Object{});
  json::Object& members = document.as_object();
  const bool read = cursor.object("a map", [&](std::string_view key) {
    if (key == "scenarios") {
      members.erase(key);
      return cursor.skip();
    }
    // Indexing returns the existing slot for a repeated name, so {"a":1,"a":2} ends with a as 2.
    return cursor.value(members[key]);
  });
  if (!read || !cursor.end_document()) return std::nullopt;
  return document;
}

}  // namespace

expected<std::string, std::string> release_descriptor(std::string_view descriptor_bytes) {
  std::optional<json::Value> document = read_without_scenarios(descriptor_bytes);
  if (!document) {
    // Not an object, or not JSON at all: the whole text tells which.
    auto parsed = json::parse(descriptor_bytes);
    if (!parsed) return unexpected(std::string("Connector project descriptor is invalid"));
    if (!parsed->is_object()) {
      return unexpected(std::string("Connector project descriptor must be an object"));
    }
    // The full parse accepted an object that the first pass did not, so its scenarios are removed
    // here to give the same shape.
    document = std::move(*parsed);
    document->as_object().erase("scenarios");
  }
  auto canonical = json::canonicalize(*document);
  if (!canonical) {
    return unexpected(std::string(
        "Connector release descriptor contains a value that cannot be canonicalized with RFC "
        "8785"));
  }
  return std::move(*canonical);
}

std::string manifest_digest(std::string_view release_descriptor,
                            const std::vector<ProtocolArtifact>& declared_protocols,
                            const std::optional<std::string>& configuration_schema,
                            const std::optional<std::string>& configuration_form) {
  Sha256 hash;
  hash.update(release_descriptor);
  // Protocols are hashed in the order given, so the same set in another order yields another
  // digest.
  for (const ProtocolArtifact& artifact : declared_protocols) {
    hash.update(artifact.type);
    const std::uint32_t version = artifact.contractVersion;
    // Shifting the bytes out by hand gives the same order on every host: version 258 becomes 00 00
    // 01 02.
    const char big_endian[4] = {
        static_cast<char>((version >> 24) & 0xFF), static_cast<char>((version >> 16) & 0xFF),
        static_cast<char>((version >> 8) & 0xFF), static_cast<char>(version & 0xFF)};
    hash.update(std::string_view(big_endian, sizeof big_endian));
    hash.update(artifact.canonicalPayloadSchema);
  }
  if (configuration_schema) hash.update(*configuration_schema);
  if (configuration_form) hash.update(*configuration_form);
  return hash.finish_digest_string();
}

}  // namespace vorhal::project
