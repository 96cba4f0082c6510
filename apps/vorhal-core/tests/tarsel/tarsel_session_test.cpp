#include "tarsel/tarsel_session.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "tarsel_double.h"
#include "tarsel_test_support.h"

namespace vorhal::tarsel {
namespace {

using vorhal::testing::DoubleReply;
using vorhal::testing::Exchange;
using vorhal::testing::TarselDouble;

constexpr char kInvalid[] = "Tarsel URL is invalid";
constexpr char kNotLoopback[] = "Connector Nevik only connects to a loopback HTTP Tarsel URL";
constexpr char kNoResponse[] = "Open the selected package in Tarsel before running Connector Nevik";
constexpr char kUnreadable[] = "Tarsel has not registered a compatible activity contract";
constexpr char kNoActivity[] =
    "The selected Tarsel package does not contain the configured activity";
constexpr char kNoProtocol[] =
    "The selected Tarsel activity accepts none of this connector's exact observation protocols";

// A port on which nothing listens: bound, then released.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class TarselPreflight : public ::testing::Test {
 protected:
  expected<TarselSession, std::string> connect(std::string url, HttpClientOptions options = {}) {
    return runtime.run(connectTarsel(std::move(url), project, options));
  }
  std::string connect_error(std::string url, HttpClientOptions options = {}) {
    auto result = connect(std::move(url), options);
    return result ? std::string("(connected)") : result.error();
  }
  void reply(unsigned status, std::string body) {
    server.enqueue(Exchange::contracts, {status, std::move(body), DoubleReply::Mode::answer, 0});
  }

  testing::Runtime runtime;
  TarselDouble server;
  project::LoadedProject project = testing::sample_project();
};

TEST(LoopbackRule, AcceptsOnlyPlainHttpToTheThreeLoopbackHostsWithoutQueryOrFragment) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4100", true},
      {"http://localhost:4100/", true},
      {"http://[::1]:4100", true},
      {"HTTP://LocalHost:4100", true},
      {"http://127.1:4100", true},
      {"http://0x7f.0.0.1", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://user:secret@localhost:4100/api/", true},
      {"http://localhost:4100/path;x", true},
      {"https://127.0.0.1:4100", false},
      {"ftp://localhost", false},
      {"ws://localhost", false},
      {"localhost:4100", false},
      {"http://192.168.1.10:4100", false},
      {"http://127.0.0.2", false},
      {"http://[::2]", false},
      {"http://localhost.:4100", false},
      {"http://sub.localhost", false},
      {"http://localhost:4100/?", false},
      {"http://localhost:4100?a=b", false},
      {"http://localhost:4100/#", false},
      {"http://localhost:4100#x", false},
  };
  for (const auto& [text, loopback] : cases) {
    const auto parsed = url::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(is_loopback_http_url(*parsed), loopback) << text;
  }
}

TEST(BaseUrl, DropsEveryTrailingSlashAndKeepsTheTextAsTyped) {
  EXPECT_EQ(base_url_of("http://localhost:4100/"), "http://localhost:4100");
  EXPECT_EQ(base_url_of("http://127.0.0.1:4100/api//"), "http://127.0.0.1:4100/api");
  EXPECT_EQ(base_url_of("HTTP://LOCALHOST:4100"), "HTTP://LOCALHOST:4100");
  EXPECT_EQ(base_url_of("http://localhost/a/b"), "http://localhost/a/b");
}

TEST_F(TarselPreflight, RefusesBadUrlsBeforeAnyRequest) {
  const std::pair<std::string, const char*> cases[] = {
      {"not a url", kInvalid},
      {"", kInvalid},
      {"http://", kInvalid},
      {"localhost:4100", kNotLoopback},
      {"https://127.0.0.1:" + std::to_string(server.port()), kNotLoopback},
      {"http://192.168.1.10:4100", kNotLoopback},
      {server.url() + "/?", kNotLoopback},
      {server.url() + "/#", kNotLoopback},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(connect_error(text), message) << text;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TarselPreflight, StripsTrailingSlashesAndAppendsTheRequestPath) {
  server.set_default(Exchange::contracts, {200, testing::contracts_body(), {}, 0});
  const auto at_root = connect(server.url() + "/");
  ASSERT_TRUE(at_root) << at_root.error();
  EXPECT_EQ(at_root->baseUrl, server.url());
  EXPECT_EQ(at_root->activityContributionId, "acme.monitor");
  EXPECT_EQ(at_root->observationsTarget, "/connector-nevik/observations");

  const auto with_path = connect(server.url() + "/api//");
  ASSERT_TRUE(with_path) << with_path.error();
  EXPECT_EQ(with_path->baseUrl, server.url() + "/api");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/connector-nevik/contracts");
  EXPECT_EQ(requests[1].target, "/api/connector-nevik/contracts");
  EXPECT_EQ(with_path->observationsTarget, "/api/connector-nevik/observations");
}

TEST_F(TarselPreflight, LocalhostReachesTheLoopbackService) {
  reply(200, testing::contracts_body());
  const auto session = connect("http://localhost:" + std::to_string(server.port()));
  ASSERT_TRUE(session) << session.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(find_header(requests[0], "host"), nullptr);
  EXPECT_EQ(*find_header(requests[0], "host"), "localhost:" + std::to_string(server.port()));
}

TEST_F(TarselPreflight, NeverSendsCredentialsFromTheUrl) {
  reply(200, testing::contracts_body());
  const auto session =
      connect("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(session) << session.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_NE(name, "Authorization");
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    EXPECT_EQ(value.find("dXNlcjpzZWNyZXQ"), std::string::npos) << name;  // base64 of user:secret
  }
  EXPECT_EQ(find_header(requests[0], "authorization"), nullptr);
  EXPECT_EQ(session->baseUrl, "http://user:secret@127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(TarselPreflight, UsesTheContractsBodyWhateverTheStatus) {
  reply(404, testing::contracts_body());
  const auto session = connect(server.url());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->activityContributionId, "acme.monitor");

  reply(200, R"({"activities":[]} trailing)");
  EXPECT_EQ(connect_error(server.url()), kUnreadable);
  reply(500, "");
  EXPECT_EQ(connect_error(server.url()), kUnreadable);
}

TEST_F(TarselPreflight, NoAnswerAndUnreadableAnswersHaveTheirOwnTexts) {
  const HttpClientOptions short_deadline{.timeout = std::chrono::milliseconds(300)};
  EXPECT_EQ(connect_error("http://127.0.0.1:" + std::to_string(closed_port())), kNoResponse);
  // [::1] passes the loopback rule; nothing listens there, so the request finds no service.
  EXPECT_EQ(connect_error("http://[::1]:" + std::to_string(closed_port())), kNoResponse);

  using Mode = DoubleReply::Mode;
  const std::pair<DoubleReply, const char*> cases[] = {
      {{200, "", Mode::close_without_reply, 0}, kNoResponse},
      {{200, "", Mode::never_answer, 0}, kNoResponse},
      {{200, "{", Mode::head_then_stall, 0}, kUnreadable},
      {{200, "", Mode::huge_body, 10u << 20}, kUnreadable},
      {{200, "", Mode::huge_chunked_body, 10u << 20}, kUnreadable},
      {{200, testing::contracts_body(), Mode::close_after_reply, 0}, "(connected)"},
  };
  for (const auto& [programmed, message] : cases) {
    server.enqueue(Exchange::contracts, programmed);
    EXPECT_EQ(connect_error(server.url(), short_deadline), message)
        << static_cast<int>(programmed.mode);
  }
}

TEST_F(TarselPreflight, ChoosesTheFirstActivityWithTheConfiguredIdAndNeedsAnExactProtocol) {
  const std::string reading = std::string(R"({"type":"acme.reading","contractVersion":1,)") +
                              R"("payloadSchemaDigest":")" + testing::kReadingDigest + R"("})";
  const std::string alert = std::string(R"({"type":"acme.alert","contractVersion":2,)") +
                            R"("payloadSchemaDigest":")" + testing::kAlertDigest + R"("})";
  auto body = [](std::initializer_list<std::pair<std::string, std::string>> list) {
    std::string out = R"({"activities":[)";
    bool first = true;
    for (const auto& [id, protocols] : list) {
      if (!first) out += ",";
      first = false;
      out += R"({"contributionId":")" + id + R"(","acceptedProtocols":[)" + protocols + "]}";
    }
    return out + "]}";
  };
  std::string upper_digest = reading;
  upper_digest.replace(upper_digest.find("sha256:") + 7, 1, "A");
  std::string other_version = alert;
  other_version.replace(other_version.find(":2,") + 1, 1, "3");

  const std::pair<std::string, const char*> cases[] = {
      {body({}), kNoActivity},
      {body({{"acme.Monitor", reading}, {"acme.monitor ", reading}}), kNoActivity},
      {body({{"acme.monitor", ""}}), kNoProtocol},
      {body({{"acme.monitor", upper_digest}}), kNoProtocol},
      {body({{"acme.monitor", other_version}}), kNoProtocol},
      // Only the first activity with the id counts, even when a later one would match.
      {body({{"acme.monitor", other_version}, {"acme.monitor", reading}}), kNoProtocol},
      {body({{"other", reading}, {"acme.monitor", other_version + "," + alert}}), "(connected)"},
      {body({{"acme.monitor", reading}}), "(connected)"},
  };
  for (const auto& [contracts, message] : cases) {
    reply(200, contracts);
    EXPECT_EQ(connect_error(server.url()), message) << contracts;
  }

  project.declaredProtocols.clear();
  reply(200, body({{"acme.monitor", reading}}));
  EXPECT_EQ(connect_error(server.url()), kNoProtocol);
}

}  // namespace
}  // namespace vorhal::tarsel
