#include "tarsel/tarsel_records.h"

#include <gtest/gtest.h>

#include "tarsel_test_support.h"

namespace vorhal::tarsel {
namespace {

constexpr char kProtocol[] =
    R"({"type":"acme.reading","contractVersion":1,"payloadSchemaDigest":"sha256:1"})";

std::string activities(std::string_view activity) {
  return R"({"activities":[)" + std::string(activity) + "]}";
}
std::string activity(std::string_view protocol) {
  return R"({"contributionId":"acme.monitor","acceptedProtocols":[)" + std::string(protocol) + "]}";
}

TEST(TarselContracts, ReadsActivitiesInOrder) {
  const auto contracts =
      parse_contracts(R"( {"activities":[{"acceptedProtocols":[],"contributionId":"x"},)" +
                      activity(kProtocol) + "]}\n ");
  ASSERT_TRUE(contracts);
  ASSERT_EQ(contracts->activities.size(), 2u);
  EXPECT_EQ(contracts->activities[0].contributionId, "x");
  EXPECT_TRUE(contracts->activities[0].acceptedProtocols.empty());
  EXPECT_EQ(contracts->activities[1].acceptedProtocols,
            (std::vector<project::ObservationProtocolIdentity>{{"acme.reading", 1, "sha256:1"}}));
  EXPECT_TRUE(parse_contracts(R"({"activities":[]})"));
}

TEST(TarselContracts, AnyDeviationAtAnyLevelMakesTheBodyUnreadable) {
  const std::string cases[] = {
      "",
      "[]",
      "null",
      R"({})",
      R"({"activities":{}})",
      R"({"activities":[],"extra":1})",
      R"({"activities":[],"activities":[]})",
      activities(activity(kProtocol)) + " x",
      activities(activity(kProtocol)) + "{}",
      activities(R"({"contributionId":"a","acceptedProtocols":[],"extra":true})"),
      activities(R"({"contributionId":"a"})"),
      activities(R"({"acceptedProtocols":[]})"),
      activities(R"({"contributionId":"a","contributionId":"a","acceptedProtocols":[]})"),
      activities(R"({"contributionId":7,"acceptedProtocols":[]})"),
      activities(R"({"contributionId":"a","acceptedProtocols":null})"),
      activities(
          activity(R"({"type":"t","contractVersion":1,"payloadSchemaDigest":"d","extra":null})")),
      activities(activity(R"({"type":"t","contractVersion":1})")),
      activities(activity(R"({"type":"t","contractVersion":-1,"payloadSchemaDigest":"d"})")),
      activities(
          activity(R"({"type":"t","contractVersion":4294967296,"payloadSchemaDigest":"d"})")),
      activities(activity(R"({"type":"t","contractVersion":1.5,"payloadSchemaDigest":"d"})")),
      activities(activity(R"({"type":"t","contractVersion":"1","payloadSchemaDigest":"d"})")),
      activities(
          activity(R"({"type":"t","type":"t","contractVersion":1,"payloadSchemaDigest":"d"})")),
      R"({"activities":[)" + activity(kProtocol),
  };
  for (const auto& body : cases) EXPECT_FALSE(parse_contracts(body)) << body;
}

TEST(TarselReceipt, ReadsRequiredAndOptionalMembers) {
  const auto full = parse_receipt(R"({"accepted":true,"code":"ok","message":"","revision":7})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->accepted);
  EXPECT_EQ(full->code, "ok");
  EXPECT_EQ(full->message, "");
  EXPECT_EQ(full->revision, 7u);

  const auto nulls =
      parse_receipt(R"({"code":"no","accepted":false,"message":null,"revision":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->accepted);
  EXPECT_EQ(nulls->message, std::nullopt);
  EXPECT_EQ(nulls->revision, std::nullopt);

  const auto bare = parse_receipt(R"({"accepted":false,"code":""})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->message, std::nullopt);
  EXPECT_TRUE(parse_receipt(R"({"accepted":true,"code":"ok","revision":18446744073709551615})"));
}

TEST(TarselReceipt, AnyDeviationMakesTheReceiptUnreadable) {
  const char* cases[] = {
      "",
      R"({"accepted":true})",
      R"({"code":"ok"})",
      R"({"accepted":"true","code":"ok"})",
      R"({"accepted":1,"code":"ok"})",
      R"({"accepted":true,"code":null})",
      R"({"accepted":true,"code":"ok","message":3})",
      R"({"accepted":true,"code":"ok","revision":-1})",
      R"({"accepted":true,"code":"ok","revision":1.5})",
      R"({"accepted":true,"code":"ok","revision":"1"})",
      R"({"accepted":true,"code":"ok","revision":18446744073709551616})",
      R"({"accepted":true,"code":"ok","status":200})",
      R"({"accepted":true,"accepted":true,"code":"ok"})",
      R"({"accepted":true,"code":"ok"} {})",
      R"({"accepted":true,"code":"ok"}])",
      "[{\"accepted\":true,\"code\":\"ok\"}]",
      "{\"accepted\":true,\"code\":\"\xff\"}",
  };
  for (const char* body : cases) EXPECT_FALSE(parse_receipt(body)) << body;
}

TEST(SubmissionBody, IsCompactWithMembersSortedAtEveryDepthAndNoTimeStamps) {
  auto observed = testing::observation("event-1");
  observed.payload =
      boost::json::parse(R"({"b":{"z":[{"y":1,"x":2}],"a":"\u0001/é"},"a":1.5})").as_object();
  EXPECT_EQ(submission_body("acme.monitor", observed),
            R"({"activityContributionId":"acme.monitor",)"
            R"("payload":{"a":1.5,"b":{"a":"\u0001/é","z":[{"x":2,"y":1}]}},)"
            R"("protocol":{"contractVersion":1,"payloadSchemaDigest":")" +
                std::string(testing::kReadingDigest) +
                R"(","type":"acme.reading"},"sourceEventId":"event-1","sourceId":"station-1"})");
}

}  // namespace
}  // namespace vorhal::tarsel
