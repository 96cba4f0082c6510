#include "tarsel/observation_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../run/evidence_snapshot.h"
#include "tarsel_double.h"
#include "tarsel_test_support.h"

namespace vorhal::tarsel {
namespace {

using vorhal::testing::DoubleReply;
using vorhal::testing::Exchange;
using vorhal::testing::TarselDouble;
using Mode = DoubleReply::Mode;

constexpr char kOutsideFixture[] = "Connector observation does not match the selected fixture";
constexpr char kNoResponse[] = "Tarsel did not accept the local observation request";
constexpr char kInvalidReceipt[] = "Tarsel returned an invalid local observation receipt";
constexpr char kAccepted[] = R"({"accepted":true,"code":"ok"})";

project::ConnectorScenario fixture() {
  project::ConnectorScenario scenario;
  scenario.id = "smoke";
  scenario.expectedSourceIds = {"station-1", "station-1"};
  scenario.expectedProtocolTypes = {"acme.reading", "acme.reading"};
  scenario.expectedObservationCount = 2;
  return scenario;
}

class ObservationHandler : public ::testing::Test {
 protected:
  // A context whose session went through the preflight against the double.
  std::shared_ptr<ObservationContext> connected(std::string url = {},
                                                HttpClientOptions options = {}) {
    server.enqueue(Exchange::contracts, {200, testing::contracts_body(), Mode::answer, 0});
    auto session =
        runtime.run(connectTarsel(url.empty() ? server.url() : std::move(url), project, options));
    EXPECT_TRUE(session) << session.error();
    return new_observation_context(fixture(), std::move(*session));
  }
  expected<ObservationOutcome, std::string> handle(
      const std::shared_ptr<ObservationContext>& context,
      supervisor::ConnectorObservation observed) {
    return runtime.run(handleObservation(context, std::move(observed)));
  }
  void reply(unsigned status, std::string body, Mode mode = Mode::answer) {
    server.enqueue(Exchange::observations, {status, std::move(body), mode, 0});
  }
  std::vector<vorhal::testing::RecordedRequest> posts() const {
    std::vector<vorhal::testing::RecordedRequest> out;
    for (auto& request : server.requests()) {
      if (request.method == "POST") out.push_back(request);
    }
    return out;
  }

  testing::Runtime runtime;
  TarselDouble server;
  project::LoadedProject project = testing::sample_project();
};

TEST_F(ObservationHandler, WithoutSessionRecordsLocallyAndRecognisesRepeats) {
  const auto context = new_observation_context(fixture(), std::nullopt);
  EXPECT_EQ(context->expectedProtocolTypes.size(), 1u);
  EXPECT_EQ(context->expectedSourceIds.size(), 1u);

  EXPECT_EQ(handle(context, testing::observation("e1")), ObservationOutcome::kSpooled);
  EXPECT_EQ(handle(context, testing::observation("e2")), ObservationOutcome::kSpooled);
  EXPECT_EQ(handle(context, testing::observation("e1")), ObservationOutcome::kDuplicate);

  const auto lists = snapshot(context->evidence);
  EXPECT_EQ(lists.receipts,
            (std::vector<run::ReceiptRecord>{
                {"e1", "nevik_accepted"}, {"e2", "nevik_accepted"}, {"e1", "duplicate"}}));
  EXPECT_EQ(lists.observations.size(), 3u);
  EXPECT_EQ(context->evidence.recorded_count(), 2u);
  EXPECT_EQ(context->evidence.recorded_sequence("e2"), 2u);
}

TEST_F(ObservationHandler, FixtureCheckComesBeforeTheRepeatCheck) {
  const auto context = new_observation_context(fixture(), std::nullopt);
  ASSERT_TRUE(handle(context, testing::observation("e1")));
  for (const char* type : {"acme.alert", "ACME.reading", "acme.reading "}) {
    const auto outcome = handle(context, testing::observation("e1", type));
    ASSERT_FALSE(outcome) << type;
    EXPECT_EQ(outcome.error(), kOutsideFixture);
  }
  EXPECT_EQ(snapshot(context->evidence).observations.size(), 1u);
}

TEST_F(ObservationHandler, SubmitsTheSortedCompactBodyOnTheKeptConnection) {
  const auto context = connected();
  reply(201, kAccepted);
  reply(200, R"({"accepted":true,"code":"ok","message":"fine","revision":3})");
  EXPECT_EQ(handle(context, testing::observation("e1")), ObservationOutcome::kSpooled);
  EXPECT_EQ(handle(context, testing::observation("e2")), ObservationOutcome::kSpooled);

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/connector-nevik/observations");
  EXPECT_EQ(sent[0].body, R"({"activityContributionId":"acme.monitor",)"
                          R"("payload":{"a":{"c":null,"d":true},"b":1},)"
                          R"("protocol":{"contractVersion":1,"payloadSchemaDigest":")" +
                              std::string(testing::kReadingDigest) +
                              R"(","type":"acme.reading"},)"
                              R"("sourceEventId":"e1","sourceId":"station-1"})");
  ASSERT_NE(find_header(sent[0], "content-type"), nullptr);
  EXPECT_EQ(*find_header(sent[0], "content-type"), "application/json");
  EXPECT_EQ(find_header(sent[0], "authorization"), nullptr);
  // The contracts request and both observations shared one connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(context->session->client->connections_opened(), 1u);
  EXPECT_EQ(
      snapshot(context->evidence).receipts,
      (std::vector<run::ReceiptRecord>{{"e1", "engine_accepted"}, {"e2", "engine_accepted"}}));
}

TEST_F(ObservationHandler, DecisionNeedsBothASuccessStatusAndAcceptedTrue) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> failure;
  };
  const std::string rejected = "Tarsel rejected the observation (";
  const Case cases[] = {
      {201, kAccepted, std::nullopt},
      {299, kAccepted, std::nullopt},
      {409, kAccepted, rejected + "ok)"},
      {300, kAccepted, rejected + "ok)"},
      {200, R"({"accepted":false,"code":"schema"})", rejected + "schema)"},
      {200, R"({"accepted":false,"code":"schema","message":null})", rejected + "schema)"},
      {200, R"({"accepted":false,"code":"schema","message":""})",
       rejected + "schema): package engine rejected input"},
      {422, R"({"accepted":false,"code":"","message":"why","revision":null})",
       rejected + "): package engine rejected input"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto context = connected();
    reply(c.status, c.body);
    const auto outcome = handle(context, testing::observation("e" + std::to_string(n++)));
    const auto lists = snapshot(context->evidence);
    if (!c.failure) {
      EXPECT_EQ(outcome, ObservationOutcome::kSpooled) << c.body;
      EXPECT_TRUE(lists.diagnostics.empty());
      continue;
    }
    ASSERT_FALSE(outcome) << c.status << c.body;
    EXPECT_EQ(outcome.error(), *c.failure);
    EXPECT_TRUE(lists.observations.empty());
    ASSERT_EQ(lists.diagnostics.size(), 1u);
    EXPECT_EQ(lists.diagnostics[0].rfind(
                  "Tarsel package engine rejected a connector observation with code ", 0),
              0u);
  }
}

TEST_F(ObservationHandler, RejectionCodeIsRedactedOnlyInDiagnostics) {
  const auto context = connected();
  reply(200, R"({"accepted":false,"code":"bad_ToKeN_value","message":"x"})");
  const auto outcome = handle(context, testing::observation("e1"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "Tarsel rejected the observation (bad_ToKeN_value): package engine rejected input");
  EXPECT_EQ(snapshot(context->evidence).diagnostics,
            (std::vector<std::string>{
                "Tarsel package engine rejected a connector observation with code [redacted]"}));
}

TEST_F(ObservationHandler, RepeatAfterRecordIsNotSentRepeatAfterRejectionIsSentAgain) {
  const auto context = connected();
  reply(200, R"({"accepted":false,"code":"later"})");
  reply(200, kAccepted);
  ASSERT_FALSE(handle(context, testing::observation("e1")));
  EXPECT_EQ(context->evidence.recorded_sequence("e1"), std::nullopt);
  EXPECT_EQ(handle(context, testing::observation("e1")), ObservationOutcome::kSpooled);
  EXPECT_EQ(handle(context, testing::observation("e1")), ObservationOutcome::kDuplicate);
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(snapshot(context->evidence).receipts,
            (std::vector<run::ReceiptRecord>{{"e1", "engine_accepted"}, {"e1", "duplicate"}}));
}

TEST_F(ObservationHandler, UnreadableReceiptsFailWhateverTheStatus) {
  const auto context = connected({}, {.timeout = std::chrono::milliseconds(300)});
  const DoubleReply cases[] = {
      {200, R"({"accepted":true,"code":"ok","extra":1})", Mode::answer, 0},
      {200, R"({"accepted":true,"code":"ok","revision":"1"})", Mode::answer, 0},
      {200, R"({"accepted":true,"code":"ok"}x)", Mode::answer, 0},
      {500, "", Mode::answer, 0},
      {200, "", Mode::huge_body, 10u << 20},
      {200, "", Mode::huge_chunked_body, 10u << 20},
      {200, "{", Mode::head_then_stall, 0},
  };
  for (const auto& programmed : cases) {
    server.enqueue(Exchange::observations, programmed);
    const auto outcome = handle(context, testing::observation("e1"));
    ASSERT_FALSE(outcome) << programmed.body;
    EXPECT_EQ(outcome.error(), kInvalidReceipt) << programmed.body;
  }
  const auto lists = snapshot(context->evidence);
  EXPECT_TRUE(lists.observations.empty());
  EXPECT_TRUE(lists.diagnostics.empty());
}

TEST_F(ObservationHandler, ASilentServiceFailsOneObservationAndTheRunGoesOn) {
  const auto context = connected({}, {.timeout = std::chrono::milliseconds(300)});
  server.enqueue(Exchange::observations, {200, "", Mode::never_answer, 0});
  server.enqueue(Exchange::observations, {200, "", Mode::close_without_reply, 0});
  reply(200, kAccepted);

  const auto silent = handle(context, testing::observation("e1"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), kNoResponse);
  const auto closed = handle(context, testing::observation("e1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), kNoResponse);
  EXPECT_EQ(handle(context, testing::observation("e1")), ObservationOutcome::kSpooled);
  EXPECT_EQ(snapshot(context->evidence).receipts,
            (std::vector<run::ReceiptRecord>{{"e1", "engine_accepted"}}));
}

TEST_F(ObservationHandler, ReconnectsWhenTheServiceClosedTheConnection) {
  const auto context = connected();
  reply(200, kAccepted, Mode::close_after_reply);
  reply(200, kAccepted);
  reply(200, kAccepted);
  for (const char* id : {"e1", "e2", "e3"}) {
    EXPECT_EQ(handle(context, testing::observation(id)), ObservationOutcome::kSpooled) << id;
  }
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].connection, 1u);
  EXPECT_EQ(sent[1].connection, 2u);
  EXPECT_EQ(sent[2].connection, 2u);
  EXPECT_EQ(context->session->client->connections_opened(), 2u);
}

TEST_F(ObservationHandler, NoticesAnIdleConnectionTheServiceClosedAndNeverResends) {
  const auto context = connected();
  reply(200, kAccepted, Mode::close_idle_after_reply);
  reply(200, kAccepted);
  ASSERT_EQ(handle(context, testing::observation("e1")), ObservationOutcome::kSpooled);
  // Let the close reach the client before the next request, as an idle timeout would.
  for (int i = 0; i < 500 && server.connections_closed() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.connections_closed(), 1u);
  EXPECT_EQ(handle(context, testing::observation("e2")), ObservationOutcome::kSpooled);
  EXPECT_EQ(context->session->client->connections_opened(), 2u);
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(ObservationHandler, ReadsBodiesUpToTheCapAndNoFurther) {
  const auto context = connected();
  const std::string at_cap =
      std::string(kAccepted) + std::string(kMaximumReplyBodyBytes - std::strlen(kAccepted), ' ');
  reply(200, at_cap);
  reply(200, at_cap + " ");
  reply(200, kAccepted);
  EXPECT_EQ(handle(context, testing::observation("e1")), ObservationOutcome::kSpooled);
  const auto over = handle(context, testing::observation("e2"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kInvalidReceipt);
  EXPECT_EQ(handle(context, testing::observation("e2")), ObservationOutcome::kSpooled);
}

TEST_F(ObservationHandler, NoAuthorizationHeaderEvenWithCredentialsInTheUrl) {
  const auto context =
      connected("http://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/");
  reply(200, kAccepted);
  ASSERT_TRUE(handle(context, testing::observation("e1")));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& [name, value] : sent[0].headers) {
    EXPECT_NE(name, "Authorization");
    EXPECT_EQ(value.find("pass"), std::string::npos) << name;
  }
  EXPECT_EQ(find_header(sent[0], "authorization"), nullptr);
}

}  // namespace
}  // namespace vorhal::tarsel
