/*
 * Exercises the two steps that a connector's resource grants pass through.
 * resolve_requested_resources replaces resources written as "configuration:" plus a field key with
 * the text found in a scenario's configuration, and validate_grants turns the network grants of a
 * list into targets made of the granted text, an address and a port. Both return either a result
 * or one message for the first problem, so the failure tables also pin the order of the checks.
 * Small builders make the grants, and parameterised suites feed one bad input at a time to a
 * shared test body. The two steps are tested separately: no test here passes resolved grants on to
 * validation.
 */
#include "project/grants.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace vorhal::project {
namespace {

// The kind is fixed and the access defaults to the one verb that validation accepts for it, so a
// case spells out access only when the verb is what it tests.
ConnectorResourceGrant network(std::string resource,
                               std::vector<std::string> access = {"connect"}) {
  return {"network.declared", std::move(resource), std::move(access)};
}

// The parameters run the other way round from network(): access comes first, because storage cases
// vary the verbs far more often than the resource.
ConnectorResourceGrant storage(std::vector<std::string> access,
                               std::string resource = "installation") {
  return {"storage.installation", std::move(resource), std::move(access)};
}

// Resolution reads its values from the configuration object. The id is only filler here, as none
// of the expected messages mention it.
ConnectorScenario fixture_with(boost::json::object configuration) {
  ConnectorScenario fixture;
  fixture.id = "basic";
  fixture.configuration = std::move(configuration);
  return fixture;
}

// ---------------------------------------------------------------------------------------------
// Resolution

TEST(ResolveRequestedResources, ReplacesReferencesAndKeepsEverythingElse) {
  // Covers replacement and pass-through in one list, so that the order of the output and the
  // untouched access lists are compared as well.
  const std::vector<ConnectorResourceGrant> requested = {
      storage({"read", "write"}),
      network("configuration:endpoint"),
      network("Configuration:endpoint"),  // not a reference: the prefix is case-sensitive
      {"storage.temp", "configuration:scratch_dir", {"write"}},
  };
  // The blanks around the scratch_dir value must survive resolution. The numeric "unused" field
  // shows that a value that is not a string does no harm while no grant refers to it.
  const auto fixture = fixture_with(
      {{"endpoint", "http://192.168.1.20:8080"}, {"scratch_dir", " /tmp/x "}, {"unused", 1}});
  const auto resolved = resolve_requested_resources(requested, fixture);
  // The streamed error() is evaluated only when the assertion fails, which is the only time the
  // result holds an error. ASSERT rather than EXPECT also stops the test before *resolved is read
  // from a failed result.
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  const std::vector<ConnectorResourceGrant> expected = {
      storage({"read", "write"}),
      network("http://192.168.1.20:8080"),
      network("Configuration:endpoint"),
      // Any kind may refer to configuration, and the value is taken exactly as written.
      {"storage.temp", " /tmp/x ", {"write"}},
  };
  EXPECT_EQ(*resolved, expected);
}

// An empty request is a success with an empty list, not an error.
TEST(ResolveRequestedResources, EmptyListResolvesToNothing) {
  const auto resolved = resolve_requested_resources({}, fixture_with({}));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(resolved->empty());
}

// One row for ResolveFailures: a single network grant with this resource, resolved against a
// configuration that has at most the field "endpoint".
struct ResolveFailure {
  const char* resource;
  boost::json::value value;  // null: the key is absent
  const char* message;
};

class ResolveFailures : public testing::TestWithParam<ResolveFailure> {};

TEST_P(ResolveFailures, NameTheProblem) {
  const auto& c = GetParam();
  boost::json::object configuration;
  // Null serves as the marker for an absent key, so a row with nullptr tests a lookup that finds
  // nothing, not a field that is present and holds JSON null.
  if (!c.value.is_null()) configuration["endpoint"] = c.value;
  const auto resolved =
      resolve_requested_resources({network(c.resource)}, fixture_with(configuration));
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), c.message);
}

// Expected for an empty key and for keys with a hyphen, a space or a non-ASCII letter. The
// configuration in those rows never holds the odd key, so getting this message instead of the one
// about a missing field shows that the key's form is checked before the lookup.
constexpr char kUnstableKey[] =
    "Connector resource configuration references require a stable field key";
// One message covers an absent field, a value of the wrong type and a blank string. The number
// 8080 is not converted to text, and an array holding a string is not unwrapped.
constexpr char kMissingEndpoint[] =
    "Connector fixture configuration is missing resource field 'endpoint'";

// The row with "\t\xe3\x80\x80\n" puts U+3000, the ideographic space, between a tab and a newline.
// It counts as blank, so a check for ASCII white space alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveFailures,
    testing::Values(ResolveFailure{"configuration:", "http://127.0.0.1:1", kUnstableKey},
                    ResolveFailure{"configuration:end-point", "http://127.0.0.1:1", kUnstableKey},
                    ResolveFailure{"configuration:end point", "http://127.0.0.1:1", kUnstableKey},
                    ResolveFailure{"configuration:\xc3\xa9", "http://127.0.0.1:1", kUnstableKey},
                    ResolveFailure{"configuration:endpoint", nullptr, kMissingEndpoint},
                    ResolveFailure{"configuration:endpoint", 8080, kMissingEndpoint},
                    ResolveFailure{"configuration:endpoint", "", kMissingEndpoint},
                    ResolveFailure{"configuration:endpoint", "   ", kMissingEndpoint},
                    ResolveFailure{"configuration:endpoint", "\t\xe3\x80\x80\n", kMissingEndpoint},
                    ResolveFailure{"configuration:endpoint", boost::json::array{"x"},
                                   kMissingEndpoint}));

// Both grants are faulty in different ways. The missing value of the first is reported, so grants
// are resolved one by one; checking the form of all keys up front would report "bad-key" instead.
TEST(ResolveRequestedResources, FirstFailureWinsInProjectOrder) {
  const auto resolved = resolve_requested_resources(
      {network("configuration:first"), network("configuration:bad-key")}, fixture_with({}));
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "Connector fixture configuration is missing resource field 'first'");
}

// ---------------------------------------------------------------------------------------------
// Validation

IpAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Only the first four of the sixteen bytes are set. The rest, and the family, keep their
  // defaults, which the comparisons with parsed targets and the dotted output of to_string() rely
  // on.
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

TEST(ValidateGrants, TurnsNetworkGrantsIntoTargets) {
  const auto targets = validate_grants({
      network("http://127.0.0.1"), storage({"read", "write"}), network("http://LOCALHOST:9000"),
      network("http://169.254.10.1:80"), network("http://127.0.0.1:8080"),
      network("http://127.0.0.1:8080/"),  // another spelling of the same origin: a second target
  });
  ASSERT_TRUE(targets.has_value()) << targets.error();
  const std::vector<NetworkTarget> expected = {
      {"http://127.0.0.1", ipv4(127, 0, 0, 1), 80},
      {"http://LOCALHOST:9000", ipv4(127, 0, 0, 1), 9000},
      {"http://169.254.10.1:80", ipv4(169, 254, 10, 1), 80},
      {"http://127.0.0.1:8080", ipv4(127, 0, 0, 1), 8080},
      {"http://127.0.0.1:8080/", ipv4(127, 0, 0, 1), 8080},
  };
  EXPECT_EQ(*targets, expected);
}

// Compares the raw bytes as well as the printed form, since a mistake in byte order could cancel
// out between parsing and printing.
TEST(ValidateGrants, ReadsIpv6Origins) {
  const auto targets = validate_grants({network("http://[fd00::5]:7000"), network("http://[::1]")});
  ASSERT_TRUE(targets.has_value()) << targets.error();
  // The size must be asserted before the elements are indexed below.
  ASSERT_EQ(targets->size(), 2u);
  const auto& first = (*targets)[0];
  EXPECT_EQ(first.address.family, IpAddress::Family::kIpv6);
  // Bytes are in network order: the group fd00 gives 0xfd and 0, "::" fills the middle with zeros,
  // and the last group, 5, ends up in byte 15.
  EXPECT_EQ(first.address.bytes,
            (std::array<std::uint8_t, 16>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(first.address.to_string(), "fd00::5");
  EXPECT_EQ(first.port, 7000);
  EXPECT_EQ((*targets)[1].address.to_string(), "::1");
  EXPECT_EQ((*targets)[1].port, 80);
  EXPECT_EQ(ipv4(192, 168, 1, 20).to_string(), "192.168.1.20");
}

// Having nothing to connect to is valid. Storage verbs may come in either order, and read alone is
// enough.
TEST(ValidateGrants, EmptyAndStorageOnlyListsGiveNoTargets) {
  for (const auto& grants : {std::vector<ConnectorResourceGrant>{},
                             std::vector<ConnectorResourceGrant>{storage({"read"})},
                             std::vector<ConnectorResourceGrant>{storage({"write", "read"})}}) {
    const auto targets = validate_grants(grants);
    ASSERT_TRUE(targets.has_value()) << targets.error();
    EXPECT_TRUE(targets->empty());
  }
}

TEST(ValidateGrants, AllowsEightTargetsAndNotNine) {
  std::vector<ConnectorResourceGrant> grants;
  // Ports 1 to 8 make eight distinct origin texts, so the check for repeated origins cannot fire
  // before the limit is tested.
  for (int port = 1; port <= 8; ++port) {
    grants.push_back(network("http://127.0.0.1:" + std::to_string(port)));
  }
  ASSERT_TRUE(validate_grants(grants).has_value());
  grants.push_back(storage({"read"}));  // storage grants do not count
  ASSERT_TRUE(validate_grants(grants).has_value());
  // This is the tenth grant but the ninth network origin, so it is the one that crosses the limit
  // of eight.
  grants.push_back(network("http://10.0.0.9:9"));
  const auto targets = validate_grants(grants);
  ASSERT_FALSE(targets.has_value());
  EXPECT_EQ(targets.error(), "at most 8 exact network origins may be granted");
}

// One row for ValidateGrantFailures. It takes a whole list of grants because repeats and the order
// of failures need more than one.
struct GrantFailure {
  std::vector<ConnectorResourceGrant> grants;
  const char* message;
};

class ValidateGrantFailures : public testing::TestWithParam<GrantFailure> {};

TEST_P(ValidateGrantFailures, GiveTheFirstFailure) {
  const auto& c = GetParam();
  const auto targets = validate_grants(c.grants);
  ASSERT_FALSE(targets.has_value());
  EXPECT_EQ(targets.error(), c.message);
}

constexpr char kRepeatedVerb[] = "connector grants cannot repeat an access verb";
// Shared by wrong verbs and wrong resources: an empty access list, "delete", "Read" with a
// capital, and "installation/" with a trailing slash all end here.
constexpr char kStorage[] =
    "storage.installation supports only the isolated installation directory";
constexpr char kConnectOnly[] = "network.declared supports only exact connect authority";
// Origins are compared as granted text. The same string twice fails, while a spelling that differs
// only by a final slash passes, as the target test above shows.
constexpr char kRepeatedOrigin[] = "connector grants cannot repeat a network origin";
constexpr char kNotUrl[] =
    "network.declared must name one exact loopback or private-LAN HTTP origin";
// For text that parses but is not a plain HTTP origin. "Configuration:endpoint" lands here since
// it reads as a URL whose scheme is "configuration". A bare "?" or "#" with nothing after it is
// refused too.
constexpr char kNotOrigin[] =
    "network.declared must be an HTTP origin without credentials, path, query, or fragment";
constexpr char kDns[] =
    "network.declared does not allow DNS names; use localhost or a literal private-LAN address";
constexpr char kOutside[] = "network.declared is limited to loopback and private-LAN addresses";

// Rows with two faults fix the order of the checks for a grant: repeated verb, then kind, then
// access, then the origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateGrantFailures,
    testing::Values(
        // The repeated verb is found before the kind is looked at.
        GrantFailure{{storage({"write", "write"})}, kRepeatedVerb},
        GrantFailure{{{"network.any", "x", {"connect", "connect"}}}, kRepeatedVerb},
        GrantFailure{{{"network.any", "http://127.0.0.1:1", {"connect"}}},
                     "network.any is not implemented by this Vorhal host"},
        GrantFailure{{{"storage.temp", "installation", {"read"}}},
                     "storage.temp is not implemented by this Vorhal host"},
        GrantFailure{{{"", "installation", {"read"}}}, " is not implemented by this Vorhal host"},
        GrantFailure{{storage({})}, kStorage}, GrantFailure{{storage({"delete"})}, kStorage},
        GrantFailure{{storage({"Read"})}, kStorage},
        GrantFailure{{storage({"read"}, "installation/")}, kStorage},
        GrantFailure{{network("http://127.0.0.1:8080", {"connect", "listen"})}, kConnectOnly},
        GrantFailure{{network("http://127.0.0.1:8080", {})}, kConnectOnly},
        GrantFailure{{network("http://127.0.0.1:8080", {"listen"})}, kConnectOnly},
        GrantFailure{{network("http://127.0.0.1:8080"), network("http://127.0.0.1:8080")},
                     kRepeatedOrigin},
        // The access verb is judged before the origin is read.
        GrantFailure{{network("not a url", {"listen"})}, kConnectOnly},
        GrantFailure{{network("not a url")}, kNotUrl},
        GrantFailure{{network("127.0.0.1:8080")}, kNotUrl},
        GrantFailure{{network("http://999.0.0.1:1")}, kNotUrl},
        GrantFailure{{network("http://127.0.0.1:8080/path")}, kNotOrigin},
        GrantFailure{{network("http://127.0.0.1:8080/?q=1")}, kNotOrigin},
        GrantFailure{{network("http://127.0.0.1:8080/?")}, kNotOrigin},
        GrantFailure{{network("http://127.0.0.1:8080/#")}, kNotOrigin},
        GrantFailure{{network("http://user:pw@127.0.0.1:8080")}, kNotOrigin},
        GrantFailure{{network("https://127.0.0.1:8443")}, kNotOrigin},
        GrantFailure{{network("Configuration:endpoint")}, kNotOrigin},
        GrantFailure{{network("http://example.com:8080")}, kDns},
        GrantFailure{{network("http://localhost.:8080")}, kDns},
        GrantFailure{{network("http://203.0.113.5:8080")}, kOutside},
        GrantFailure{{network("http://[2001:db8::1]:8080")}, kOutside},
        GrantFailure{{network("http://[::ffff:127.0.0.1]:8080")}, kOutside},
        // First failure wins: the storage fault comes first in grant order.
        GrantFailure{{storage({"exec"}), network("http://example.com:1")}, kStorage}));

}  // namespace
}  // namespace vorhal::project
