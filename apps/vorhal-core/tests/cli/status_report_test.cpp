#include "cli/status_report.h"

#include <gtest/gtest.h>

#include "support/json_writer.h"

namespace vorhal::cli {
namespace {

project::ProtocolArtifact artifact(std::string type, std::uint32_t version, std::string digest) {
  return {std::move(type), std::move(digest), version, "{}\n"};
}

project::LoadedProject sample_project() {
  project::LoadedProject p;
  p.project.identity.displayName = "Weather \"station\"";
  p.project.activityContract.contributionId = "acme.activity";
  p.project.activityContract.manualFallback = true;
  p.project.scenarios.resize(3);
  p.declaredProtocols = {artifact("acme.a", 1, "sha256:aa"), artifact("acme.b", 1, "sha256:bb")};
  // B matches exactly (listed twice among the accepted ones); C is only accepted; a same-type,
  // same-version protocol with another schema digest is not compatible.
  p.acceptedProtocols = {artifact("acme.b", 1, "sha256:bb"), artifact("acme.c", 2, "sha256:cc"),
                         artifact("acme.a", 1, "sha256:a0"), artifact("acme.b", 1, "sha256:bb")};
  return p;
}

TEST(StatusReport, CompatibilityKeepsDeclaredOrderAndExactMatchesOnly) {
  const auto compatibility = run::build_protocol_compatibility(sample_project(), true);
  ASSERT_EQ(compatibility.connectorProtocols.size(), 2u);
  EXPECT_EQ(compatibility.acceptedProtocols.size(), 4u);
  ASSERT_EQ(compatibility.compatibleProtocols.size(), 1u);
  EXPECT_EQ(compatibility.compatibleProtocols[0].type, "acme.b");
  EXPECT_TRUE(compatibility.manualFallback);
  EXPECT_TRUE(compatibility.tarselConnected);
}

TEST(StatusReport, PrintedFormIsSortedCompactJson) {
  auto p = sample_project();
  // As the program prints it: compact, members sorted at every depth.
  json::Writer printed(json::Style::kCompact);
  printed.set_sorted_members(true);
  write_record(printed, build_status_report(p));
  EXPECT_EQ(printed.text(),
            R"({"authorityProfile":"zero_grant","compatibility":{"acceptedProtocols":[)"
            R"({"contractVersion":1,"payloadSchemaDigest":"sha256:bb","type":"acme.b"},)"
            R"({"contractVersion":2,"payloadSchemaDigest":"sha256:cc","type":"acme.c"},)"
            R"({"contractVersion":1,"payloadSchemaDigest":"sha256:a0","type":"acme.a"},)"
            R"({"contractVersion":1,"payloadSchemaDigest":"sha256:bb","type":"acme.b"}],)"
            R"("activityContributionId":"acme.activity","compatibleProtocols":[)"
            R"({"contractVersion":1,"payloadSchemaDigest":"sha256:bb","type":"acme.b"}],)"
            R"("connectorProtocols":[)"
            R"({"contractVersion":1,"payloadSchemaDigest":"sha256:aa","type":"acme.a"},)"
            R"({"contractVersion":1,"payloadSchemaDigest":"sha256:bb","type":"acme.b"}],)"
            R"("manualFallback":true,"tarselConnected":false},)"
            R"("nextActions":["Build the connector","Run Connector Nevik",)"
            R"("Prepare a private review handoff"],"project":"Weather \"station\"",)"
            R"("scenarioCount":3,"schema":"orvane.vorhal-connector-status","schemaVersion":1,)"
            R"("status":"valid","zeroGrantProfile":true})");

  p.project.requestedResources.push_back({"storage.installation", "installation", {"read"}});
  const auto report = build_status_report(p);
  EXPECT_FALSE(report.zeroGrantProfile);
  EXPECT_EQ(report.authorityProfile, "declared_exact");
}

}  // namespace
}  // namespace vorhal::cli
