// The submission record `ready` writes last into the release directory and prints: what was
// reviewed (identity, artifact, descriptor and manifest digests, configuration, payload schemas,
// activity contract) and the reports that are its evidence.
//
// It is written, in the file as when printed, with the members of every object in byte order of
// their names; the tables below keep the order a reader of the record thinks in. A configuration
// that is not declared, a digest of a configuration file that was not read and a payload schema
// without a written file are null, never left out: every member is always there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "project/model.h"
#include "support/json_record.h"

namespace vorhal::cli {

inline constexpr char kSubmissionRecordFile[] = "orvane.connector-submission.json";
inline constexpr char kSubmissionSchema[] = "orvane.vorhal-connector-submission";

struct SubmissionIdentity {
  std::string packageId;
  std::string packageVersion;
  std::string contributionId;
};

constexpr auto describe(std::type_identity<SubmissionIdentity>) {
  using T = SubmissionIdentity;
  return json::record<T>("struct SubmissionIdentity", json::kStrict,
                         json::member("packageId", &T::packageId),
                         json::member("packageVersion", &T::packageVersion),
                         json::member("contributionId", &T::contributionId));
}

// The connector executable as copied into the release directory.
struct SubmissionArtifact {
  std::string file;  // relative to the release directory
  std::uint64_t bytes = 0;
  std::string digest;
};

constexpr auto describe(std::type_identity<SubmissionArtifact>) {
  using T = SubmissionArtifact;
  return json::record<T>("struct SubmissionArtifact", json::kStrict, json::member("file", &T::file),
                         json::member("bytes", &T::bytes), json::member("digest", &T::digest));
}

// The declared configuration and the digests of its two files' artifacts.
struct SubmissionConfiguration {
  std::uint32_t version = 0;
  std::string schemaFile;
  std::string formFile;
  std::optional<std::string> schemaDigest;
  std::optional<std::string> formDigest;
};

constexpr auto describe(std::type_identity<SubmissionConfiguration>) {
  using T = SubmissionConfiguration;
  return json::record<T>(
      "struct SubmissionConfiguration", json::kStrict, json::member("version", &T::version),
      json::member("schemaFile", &T::schemaFile), json::member("formFile", &T::formFile),
      json::member("schemaDigest", &T::schemaDigest, json::kNullable),
      json::member("formDigest", &T::formDigest, json::kNullable));
}

// One declared observation protocol and its canonical payload schema file.
struct SubmissionObservationSchema {
  std::string type;
  std::uint32_t contractVersion = 0;
  std::optional<std::string> payloadSchemaFile;  // relative to the release directory
  std::string payloadSchemaDigest;
};

constexpr auto describe(std::type_identity<SubmissionObservationSchema>) {
  using T = SubmissionObservationSchema;
  return json::record<T>("struct SubmissionObservationSchema", json::kStrict,
                         json::member("type", &T::type),
                         json::member("contractVersion", &T::contractVersion),
                         json::member("payloadSchemaFile", &T::payloadSchemaFile, json::kNullable),
                         json::member("payloadSchemaDigest", &T::payloadSchemaDigest));
}

// The activity contract with its accepted protocols resolved to exact identities.
struct SubmissionActivityContract {
  std::string contributionId;
  std::vector<project::ObservationProtocolIdentity> acceptedProtocols;
  bool manualFallback = false;
};

constexpr auto describe(std::type_identity<SubmissionActivityContract>) {
  using T = SubmissionActivityContract;
  return json::record<T>("struct SubmissionActivityContract", json::kStrict,
                         json::member("contributionId", &T::contributionId),
                         json::member("acceptedProtocols", &T::acceptedProtocols),
                         json::member("manualFallback", &T::manualFallback));
}

// One fixture's kept report.
struct SubmissionEvidence {
  std::string scenarioId;
  std::string report;  // file name inside the release directory
  std::string sha256;  // digest of the report file's bytes
};

constexpr auto describe(std::type_identity<SubmissionEvidence>) {
  using T = SubmissionEvidence;
  return json::record<T>("struct SubmissionEvidence", json::kStrict,
                         json::member("scenarioId", &T::scenarioId),
                         json::member("report", &T::report), json::member("sha256", &T::sha256));
}

struct SubmissionRecord {
  std::string schema = kSubmissionSchema;
  std::uint32_t schemaVersion = 1;
  std::string state = "ready_for_review";
  // Nothing is sent anywhere: the record is for a person to submit.
  std::string submissionStatus = "not_submitted";
  std::string createdAt;
  SubmissionIdentity identity;
  std::string target;
  bool zeroGrantProfile = false;
  std::vector<project::ConnectorResourceGrant> requestedResources;
  SubmissionArtifact artifact;
  std::string descriptorDigest;
  std::string releaseManifestDigest;
  std::optional<SubmissionConfiguration> configuration;
  std::vector<SubmissionObservationSchema> observationSchemas;
  SubmissionActivityContract activityContract;
  std::vector<SubmissionEvidence> evidence;
};

constexpr auto describe(std::type_identity<SubmissionRecord>) {
  using T = SubmissionRecord;
  return json::record<T>(
      "struct SubmissionRecord", json::kStrict, json::member("schema", &T::schema),
      json::member("schemaVersion", &T::schemaVersion), json::member("state", &T::state),
      json::member("submissionStatus", &T::submissionStatus),
      json::member("createdAt", &T::createdAt), json::member("identity", &T::identity),
      json::member("target", &T::target), json::member("zeroGrantProfile", &T::zeroGrantProfile),
      json::member("requestedResources", &T::requestedResources),
      json::member("artifact", &T::artifact),
      json::member("descriptorDigest", &T::descriptorDigest),
      json::member("releaseManifestDigest", &T::releaseManifestDigest),
      json::member("configuration", &T::configuration, json::kNullable),
      json::member("observationSchemas", &T::observationSchemas),
      json::member("activityContract", &T::activityContract),
      json::member("evidence", &T::evidence));
}

// Written through json::write_record in a writer that sorts members, read by json::read_record.
using json::read_record;
using json::write_record;

}  // namespace vorhal::cli
