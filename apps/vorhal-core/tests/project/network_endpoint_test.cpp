/*
 * Checks how check_network_endpoint classifies the text of an endpoint: it returns the scope
 * "loopback" or "private_lan", or else one of four messages. Two tables feed the same
 * parameterised test, one with endpoints that pass and one with endpoints that fail, grouped by
 * the rule that stops them. The boundary addresses in both tables mark the edges of the permitted
 * ranges. A last test calls the host helpers address_scope and is_localhost directly with
 * hand-built hosts.
 */
#include "project/network_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace vorhal::project {
namespace {

constexpr char kNotUrl[] = "Network endpoint must be a valid URL";
// Unlike a network grant, which may omit the port and then gets 80, an endpoint has to show a port
// after parsing.
constexpr char kNotOrigin[] =
    "Network endpoint must be a credential-free HTTP origin with an explicit port";
constexpr char kOutside[] = "Network endpoint is outside the loopback/private-LAN boundary";
constexpr char kDnsName[] =
    "Network endpoint must use localhost or a literal loopback/private-LAN address";

// A row sets either scope or message and leaves the other null; the test body uses scope to choose
// which outcome to expect.
struct EndpointCase {
  const char* text;
  const char* scope;    // nullptr when the endpoint fails
  const char* message;  // nullptr when it passes
};

class CheckNetworkEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(CheckNetworkEndpoint, GivesScopeOrMessage) {
  const auto& c = GetParam();
  const auto result = check_network_endpoint(c.text);
  if (c.scope != nullptr) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.scope);
  } else {
    // The streamed *result is evaluated only if the assertion fails, and in that case the result
    // does hold a value.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, CheckNetworkEndpoint,
    testing::Values(EndpointCase{"http://127.0.0.1:8080", "loopback", nullptr},
                    EndpointCase{"http://127.0.0.1:8080/", "loopback", nullptr},
                    EndpointCase{"http://LOCALHOST:9000/", "loopback", nullptr},
                    EndpointCase{"HTTP://localhost:9000", "loopback", nullptr},
                    EndpointCase{"http://127.255.255.254:1", "loopback", nullptr},
                    // Spellings the URL reader turns into a loopback address count as that address.
                    EndpointCase{"http://0x7f.1:8080", "loopback", nullptr},
                    EndpointCase{"http://2130706433:8080", "loopback", nullptr},
                    EndpointCase{"http://[::1]:8080", "loopback", nullptr},
                    EndpointCase{"http://[0:0:0:0:0:0:0:1]:8080", "loopback", nullptr},
                    EndpointCase{"http://192.168.1.20:8080", "private_lan", nullptr},
                    EndpointCase{"http://10.0.0.1:1", "private_lan", nullptr},
                    EndpointCase{"http://172.16.0.1:8080", "private_lan", nullptr},
                    EndpointCase{"http://172.31.255.255:8080", "private_lan", nullptr},
                    EndpointCase{"http://169.254.10.1:8080", "private_lan", nullptr},
                    EndpointCase{"http://[fe80::1]:8080", "private_lan", nullptr},
                    EndpointCase{"http://[febf::1]:8080", "private_lan", nullptr},
                    EndpointCase{"http://[fc00::1]:8080", "private_lan", nullptr},
                    EndpointCase{"http://[fdff:ffff::1]:8080", "private_lan", nullptr},
                    EndpointCase{"http://127.0.0.1:65535", "loopback", nullptr}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Failures, CheckNetworkEndpoint,
    testing::Values(
        // Not a URL at all.
        EndpointCase{"127.0.0.1:8080", nullptr, kNotUrl}, EndpointCase{"", nullptr, kNotUrl},
        EndpointCase{"http://127.0.0.1:65536", nullptr, kNotUrl},
        EndpointCase{"http://256.0.0.1:8080", nullptr, kNotUrl},
        EndpointCase{"http://[::1:8080", nullptr, kNotUrl},
        // The origin rule: scheme, credentials, path, query, fragment, port.
        EndpointCase{"localhost:8080", nullptr, kNotOrigin},
        EndpointCase{"https://127.0.0.1:8443", nullptr, kNotOrigin},
        EndpointCase{"ws://127.0.0.1:8080", nullptr, kNotOrigin},
        EndpointCase{"http://user@127.0.0.1:8080", nullptr, kNotOrigin},
        EndpointCase{"http://:secret@127.0.0.1:8080", nullptr, kNotOrigin},
        EndpointCase{"http://127.0.0.1:8080/api", nullptr, kNotOrigin},
        EndpointCase{"http://127.0.0.1:8080//", nullptr, kNotOrigin},
        EndpointCase{"http://127.0.0.1:8080/?", nullptr, kNotOrigin},
        EndpointCase{"http://127.0.0.1:8080/?q=1", nullptr, kNotOrigin},
        EndpointCase{"http://127.0.0.1:8080#", nullptr, kNotOrigin},
        EndpointCase{"http://127.0.0.1", nullptr, kNotOrigin},
        EndpointCase{"http://127.0.0.1:80", nullptr, kNotOrigin},
        EndpointCase{"http://127.0.0.1:/", nullptr, kNotOrigin},
        // The origin rule comes before the host: a DNS name without a port fails on the port.
        EndpointCase{"http://example.com", nullptr, kNotOrigin},
        // Addresses outside the boundary.
        EndpointCase{"http://203.0.113.5:8080", nullptr, kOutside},
        EndpointCase{"http://172.32.0.1:8080", nullptr, kOutside},
        EndpointCase{"http://172.15.255.255:8080", nullptr, kOutside},
        EndpointCase{"http://0.0.0.0:8080", nullptr, kOutside},
        EndpointCase{"http://128.0.0.1:8080", nullptr, kOutside},
        EndpointCase{"http://[::ffff:127.0.0.1]:8080", nullptr, kOutside},
        EndpointCase{"http://[::]:8080", nullptr, kOutside},
        EndpointCase{"http://[2001:db8::1]:8080", nullptr, kOutside},
        EndpointCase{"http://[fec0::1]:8080", nullptr, kOutside},
        EndpointCase{"http://[fe00::1]:8080", nullptr, kOutside},
        // Names other than localhost.
        EndpointCase{"http://example.com:8080", nullptr, kDnsName},
        EndpointCase{"http://localhost.:8080", nullptr, kDnsName},
        EndpointCase{"http://api.localhost:8080", nullptr, kDnsName},
        // A symbol domain is a DNS name after IDNA, not a malformed URL.
        EndpointCase{"http://\xe2\x98\x83.com:8080", nullptr, kDnsName},
        EndpointCase{"http://localhost6:8080", nullptr, kDnsName},
        EndpointCase{"http://127.0.0.1.nip.io:8080", nullptr, kDnsName}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The hosts are built by hand, so the helpers are tested without the URL reader. A name has no
// address scope, even "localhost", which is why a separate is_localhost check exists.
TEST(AddressScope, IgnoresHostsThatAreNotAddresses) {
  url::Host name;
  name.kind = url::HostKind::kDomain;
  name.text = "localhost";
  EXPECT_EQ(address_scope(name), "");
  EXPECT_TRUE(is_localhost(name));
  // The final dot makes it a different name: the comparison is exact.
  name.text = "localhost.";
  EXPECT_FALSE(is_localhost(name));
  url::Host opaque;
  // The same text under another host kind is not localhost, so the kind has to be tested as well
  // as the text.
  opaque.kind = url::HostKind::kOpaque;
  opaque.text = "localhost";
  EXPECT_FALSE(is_localhost(opaque));
}

}  // namespace
}  // namespace vorhal::project
