// The submission record comes out, in its file and printed, exactly as the generic value of the
// same members does: members sorted at every depth, null where a value is absent.
#include "cli/submission_record.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "cli/output_files.h"
#include "test_support.h"

namespace vorhal::cli {
namespace {

using vorhal::testing::read_file;
using vorhal::testing::TempDir;

SubmissionRecord sample(bool configured) {
  SubmissionRecord out;
  out.createdAt = "2026-06-15T00:00:00.000123+00:00";
  out.identity = {"acme.weather", "1.0.0", "acme.weather.station"};
  out.target = "linux";
  out.zeroGrantProfile = !configured;
  if (configured) out.requestedResources = {{"file", "/data/in", {"read", "write"}}};
  out.artifact = {"weather-station-linux", 18446744073709551615u, "sha256:aa"};
  out.descriptorDigest = "sha256:bb";
  out.releaseManifestDigest = "sha256:cc";
  if (configured) {
    out.configuration =
        SubmissionConfiguration{4294967295u, "configuration/schema.json", "configuration/form.json",
                                "sha256:dd", std::nullopt};
  }
  out.observationSchemas = {{"acme.reading", 1, "schemas/11.schema.json", "sha256:11"},
                            {"acme.alert", 2, std::nullopt, "sha256:22"}};
  out.activityContract = {
      "acme.monitor", {{"acme.reading", 1, "sha256:11"}, {"acme.alert", 2, "sha256:22"}}, false};
  out.evidence = {{"smoke", "smoke-report.json", "sha256:ee"},
                  {"second \"one\"", "second-report.json", "sha256:ff"}};
  return out;
}

// The same members as a generic value, spelled out member by member.
boost::json::value generic(const SubmissionRecord& r) {
  boost::json::array resources;
  for (const auto& grant : r.requestedResources) {
    boost::json::array access;
    for (const auto& verb : grant.access) access.emplace_back(verb);
    resources.push_back(boost::json::object{
        {"kind", grant.kind}, {"resource", grant.resource}, {"access", access}});
  }
  boost::json::value configuration = nullptr;
  if (const auto& c = r.configuration) {
    auto digest = [](const std::optional<std::string>& d) {
      return d ? boost::json::value(*d) : boost::json::value(nullptr);
    };
    configuration = boost::json::object{{"version", c->version},
                                        {"schemaFile", c->schemaFile},
                                        {"formFile", c->formFile},
                                        {"schemaDigest", digest(c->schemaDigest)},
                                        {"formDigest", digest(c->formDigest)}};
  }
  boost::json::array schemas;
  for (const auto& s : r.observationSchemas) {
    schemas.push_back(boost::json::object{
        {"type", s.type},
        {"contractVersion", s.contractVersion},
        {"payloadSchemaFile", s.payloadSchemaFile ? boost::json::value(*s.payloadSchemaFile)
                                                  : boost::json::value(nullptr)},
        {"payloadSchemaDigest", s.payloadSchemaDigest}});
  }
  boost::json::array accepted;
  for (const auto& p : r.activityContract.acceptedProtocols) {
    accepted.push_back(boost::json::object{{"type", p.type},
                                           {"contractVersion", p.contractVersion},
                                           {"payloadSchemaDigest", p.payloadSchemaDigest}});
  }
  boost::json::array evidence;
  for (const auto& e : r.evidence) {
    evidence.push_back(boost::json::object{
        {"scenarioId", e.scenarioId}, {"report", e.report}, {"sha256", e.sha256}});
  }
  return boost::json::object{
      {"schema", "orvane.vorhal-connector-submission"},
      {"schemaVersion", 1},
      {"state", "ready_for_review"},
      {"submissionStatus", "not_submitted"},
      {"createdAt", r.createdAt},
      {"identity", boost::json::object{{"packageId", r.identity.packageId},
                                       {"packageVersion", r.identity.packageVersion},
                                       {"contributionId", r.identity.contributionId}}},
      {"target", r.target},
      {"zeroGrantProfile", r.zeroGrantProfile},
      {"requestedResources", resources},
      {"artifact",
       boost::json::object{
           {"file", r.artifact.file}, {"bytes", r.artifact.bytes}, {"digest", r.artifact.digest}}},
      {"descriptorDigest", r.descriptorDigest},
      {"releaseManifestDigest", r.releaseManifestDigest},
      {"configuration", configuration},
      {"observationSchemas", schemas},
      {"activityContract",
       boost::json::object{{"contributionId", r.activityContract.contributionId},
                           {"acceptedProtocols", accepted},
                           {"manualFallback", r.activityContract.manualFallback}}},
      {"evidence", evidence},
  };
}

TEST(SubmissionRecord, FileAndPrintedFormAreThoseOfTheGenericValue) {
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured);
    const SubmissionRecord record = sample(configured);
    const boost::json::value value = generic(record);
    TempDir dir;
    ASSERT_TRUE(write_sorted_record_file((dir.path() / "record.json").string(), record));
    ASSERT_TRUE(write_json_file((dir.path() / "value.json").string(), value));
    EXPECT_EQ(read_file(dir.path() / "record.json"), read_file(dir.path() / "value.json"));

    // Printed: compact, in a writer that sorts members.
    json::Writer writer(json::Style::kCompact);
    writer.set_sorted_members(true);
    write_record(writer, record);
    EXPECT_EQ(writer.text(), json::to_compact(value));
    EXPECT_EQ(
        writer.text().rfind(R"({"activityContract":{"acceptedProtocols":[{"contractVersion")", 0),
        0u);
  }
}

}  // namespace
}  // namespace vorhal::cli
