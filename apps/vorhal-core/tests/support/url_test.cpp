/*
 * Checks the URL parser against expected serializations and components. The first half loads the
 * shared data set, repairs its escapes, sets aside entries whose result depends on a base, and
 * compares the remaining ones field by field. The second half runs a table of single inputs, then
 * looks at host kinds, numeric addresses and the address serializers. Parsing takes no base here,
 * so the helpers that read an input's scheme decide which entries are checked at all. A successful
 * result in the data set or the table must also survive being serialized and parsed again.
 */
#include "support/url.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace vorhal::url {
namespace {

// ---------------------------------------------------------------------------------------------
// The web-platform-tests URL data set, parsed without a base.

// Boost.JSON rejects escaped lone surrogates; the data set means them as U+FFFD (what a browser's
// string conversion gives), so they are rewritten before parsing.
std::string replace_lone_surrogate_escapes(const std::string& text) {
  auto escape_at = [&](std::size_t i, unsigned& unit) {
    // The length test comes first, so asking about a position at or past the end simply answers
    // false; the caller relies on this when it looks six characters ahead. The four characters
    // after the u are expected to be hex digits.
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    unit = static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
    return true;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    unsigned unit = 0;
    if (!escape_at(i, unit)) {
      out.append(text, i, 2);  // any other escape, including an escaped backslash
      ++i;
      continue;
    }
    unsigned next = 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && escape_at(i + 6, next) && next >= 0xDC00 &&
        next <= 0xDFFF) {
      out.append(text, i, 12);
      i += 11;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 6);
      i += 5;
    }
  }
  return out;
}

boost::json::array load_url_test_data() {
  std::ifstream file(VORHAL_TESTDATA_DIR "/url/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // A file that cannot be read leaves the text empty, and parsing empty text throws, so a missing
  // data set ends the test with an error and does not look like an empty list.
  return boost::json::parse(replace_lone_surrogate_escapes(text.str())).as_array();
}

// The scheme the input starts with after the parser's own clean-up, or empty when it has none.
std::string leading_scheme(std::string_view input, std::string* rest) {
  std::string cleaned;
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  // Spaces and control characters were trimmed at the ends only, but tab, line feed and carriage
  // return are dropped everywhere: " ht\ntp:x" yields the scheme "http" and the rest "x".
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned.push_back(input[i]);
  }
  if (cleaned.empty() || !std::isalpha(static_cast<unsigned char>(cleaned[0]))) return {};
  std::size_t i = 1;
  while (i < cleaned.size() && (std::isalnum(static_cast<unsigned char>(cleaned[i])) ||
                                cleaned[i] == '+' || cleaned[i] == '-' || cleaned[i] == '.')) {
    ++i;
  }
  // The scan must stop exactly at a colon: "a/b:c" stops at the slash and counts as having no
  // scheme.
  if (i == cleaned.size() || cleaned[i] != ':') return {};
  *rest = cleaned.substr(i + 1);
  std::string scheme = cleaned.substr(0, i);
  // Lower-casing lets is_special and the comparison with the base's scheme use plain equality. The
  // cast to unsigned char is needed because tolower is undefined for negative values other than
  // EOF.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// Expects a lower-case scheme, as leading_scheme returns it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Why an entry cannot be checked without its base, or empty when it can.
std::string needs_base(std::string_view input, std::string_view base) {
  std::string rest;
  const std::string scheme = leading_scheme(input, &rest);
  if (scheme.empty()) return "relative reference";
  std::string base_rest;
  const std::string base_scheme = leading_scheme(base, &base_rest);
  if (is_special(scheme) && scheme == base_scheme &&
      (scheme == "file" || !rest.starts_with("//"))) {
    return "same special scheme as the base without \"//\": read relative to the base";
  }
  return {};
}

// at() throws when the key is missing, so an incomplete entry stops the test and is not compared
// as an empty string.
std::string text_of(const boost::json::object& entry, const char* key) {
  return std::string(entry.at(key).as_string());
}

TEST(UrlConformance, AbsoluteInputsMatchTheWebPlatformData) {
  const auto data = load_url_test_data();
  int checked = 0;
  int failures_checked = 0;
  int needs_base_skipped = 0;
  for (const auto& item : data) {
    if (!item.is_object()) continue;  // comments
    const auto& entry = item.as_object();
    const std::string input = text_of(entry, "input");
    // A null base becomes "", which has no scheme and so matches no special one; such an entry is
    // checked whenever its input has a scheme.
    const std::string base = entry.at("base").is_null() ? "" : text_of(entry, "base");
    // The presence of the key decides, not its value.
    const bool expect_failure = entry.contains("failure");
    const auto url = parse(input);
    SCOPED_TRACE("input: " + input + "  base: " + base);

    const std::string reason = needs_base(input, base);
    if (!reason.empty()) {
      // Without a base such an input can only fail; with one it may still fail.
      if (reason == "relative reference") {
        EXPECT_FALSE(url.has_value());
      }
      ++needs_base_skipped;
      continue;
    }
    if (expect_failure) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      ++failures_checked;
      continue;
    }
    if (!url) {
      // Reports and moves on, so one bad entry neither hides the later ones nor leads to reading
      // an empty result below.
      ADD_FAILURE() << "failed to parse";
      continue;
    }
    ++checked;
    EXPECT_EQ(url->href(), text_of(entry, "href"));
    // The data set's protocol includes the colon, the parsed scheme does not.
    EXPECT_EQ(url->scheme + ":", text_of(entry, "protocol"));
    EXPECT_EQ(url->username, text_of(entry, "username"));
    EXPECT_EQ(url->password, text_of(entry, "password"));
    EXPECT_EQ(url->host.text, text_of(entry, "hostname"));
    const std::string port = url->port ? std::to_string(*url->port) : "";
    EXPECT_EQ(port, text_of(entry, "port"));
    // The data set's host is the hostname plus ":port", with the port left out when the parsed URL
    // has none, as for a scheme's default port.
    EXPECT_EQ(url->host.text + (port.empty() ? "" : ":" + port), text_of(entry, "host"));
    EXPECT_EQ(url->path(), text_of(entry, "pathname"));
    EXPECT_EQ(url->query && !url->query->empty() ? "?" + *url->query : "",
              text_of(entry, "search"));
    EXPECT_EQ(url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "",
              text_of(entry, "hash"));

    // Serializing and parsing again is stable.
    const auto again = parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
  // The data set is fixed; these counts guard against the loop silently skipping everything.
  EXPECT_GT(checked, 250);
  EXPECT_GT(failures_checked, 80);
  EXPECT_GT(needs_base_skipped, 0);
}

// ---------------------------------------------------------------------------------------------
// Cases the data set does not cover, or that the harness's own checks lean on.

struct ParseCase {
  // A NUL-terminated string, so a case cannot contain a NUL byte.
  const char* input;
  const char* href;  // nullptr: the input must fail
};

class UrlParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, GivesTheStandardsSerialization) {
  const auto& c = GetParam();
  const auto url = parse(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), c.href);
  const auto again = parse(url->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), c.href);
}

// In IPv4 hosts the last number fills the remaining bytes: in 0x7f.1 the 1 covers three, giving
// 127.0.0.1. 2130706433 is 0x7F000001, the same address, and 4294967296 is 2^32, one too large. A
// leading 0 means octal, so 0177 is 127 and 09 fails. "sc" stands for a scheme that is not
// special: it has no default port to drop, and 127.1 stays as written. "localhost:8080" parses
// because localhost is read as the scheme.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    testing::Values(
        // Clean-up of the input.
        ParseCase{" \x01http://a/\t\n\r b\x1f ", "http://a/%20b"},
        ParseCase{"HTTP://EXAMPLE.COM:80", "http://example.com/"},
        ParseCase{"http:\\\\a\\b", "http://a/b"}, ParseCase{"http:a", "http://a/"},
        ParseCase{"127.0.0.1:8080", nullptr}, ParseCase{"", nullptr},
        ParseCase{"localhost:8080", "localhost:8080"},
        // Ports.
        ParseCase{"http://a:0080/", "http://a/"}, ParseCase{"http://a:65535", "http://a:65535/"},
        ParseCase{"http://a:65536", nullptr}, ParseCase{"http://a:99999999999999999999", nullptr},
        ParseCase{"http://a:8a", nullptr}, ParseCase{"http://a:/", "http://a/"},
        ParseCase{"https://a:443", "https://a/"}, ParseCase{"wss://a:443", "wss://a/"},
        ParseCase{"ftp://a:21", "ftp://a/"}, ParseCase{"sc://a:80", "sc://a:80"},
        // IPv4 number forms.
        ParseCase{"http://0x7f.1/", "http://127.0.0.1/"},
        ParseCase{"http://0177.0.0.1/", "http://127.0.0.1/"},
        ParseCase{"http://2130706433/", "http://127.0.0.1/"},
        ParseCase{"http://127.1/", "http://127.0.0.1/"},
        ParseCase{"http://127.0.0.1./", "http://127.0.0.1/"},
        ParseCase{"http://256.0.0.1/", nullptr}, ParseCase{"http://1.2.3.4.5/", nullptr},
        ParseCase{"http://1..2/", nullptr}, ParseCase{"http://0x/", "http://0.0.0.0/"},
        ParseCase{"http://09/", nullptr}, ParseCase{"http://4294967296/", nullptr},
        ParseCase{"http://1.2.3.09.example/", "http://1.2.3.09.example/"},
        ParseCase{"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
        ParseCase{"sc://127.1/", "sc://127.1/"},
        // IPv6.
        ParseCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        ParseCase{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        ParseCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        ParseCase{"http://[1:0::0:2]/", "http://[1::2]/"},
        ParseCase{"http://[1:2:3:4:5:6:7:8:9]/", nullptr}, ParseCase{"http://[::1::]/", nullptr},
        ParseCase{"http://[::1.2.3.]/", nullptr}, ParseCase{"http://[::1.2.3.04]/", nullptr},
        ParseCase{"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr}, ParseCase{"http://[::1/", nullptr},
        ParseCase{"sc://[::1]/", "sc://[::1]/"},
        // Domains.
        ParseCase{"http://EXAMPLE.com./", "http://example.com./"},
        ParseCase{"http://a%2Fb/", nullptr}, ParseCase{"http://a b/", nullptr},
        ParseCase{"http://a^b/", nullptr}, ParseCase{"http://%zz/", nullptr},
        ParseCase{"http://\xc3\xa9xample.com/", "http://xn--xample-9ua.com/"},
        ParseCase{"http://\xef\xbc\xa1.com/", "http://a.com/"},
        ParseCase{"http://\xe3\x80\x82/", "http://./"}, ParseCase{"http://\xff/", nullptr},
        // IDNA: UTS #46 as the URL Standard runs it. Symbols map to Punycode (IDNA2008 alone
        // would refuse them); hyphens and label lengths are not checked; Punycode labels are
        // decoded and checked; a right-to-left label must follow the bidi rules.
        ParseCase{"http://\xe2\x98\x83.com:8080", "http://xn--n3h.com:8080/"},
        ParseCase{"http://%E2%98%83.com/", "http://xn--n3h.com/"},
        ParseCase{"http://XN--N3H.com/", "http://xn--n3h.com/"},
        ParseCase{"http://\xf0\x9f\x92\xa9.la/", "http://xn--ls8h.la/"},
        ParseCase{"http://Fa\xc3\x9f.de/", "http://xn--fa-hia.de/"},
        ParseCase{"http://-\xc3\xa9-.com/", "http://xn-----bja.com/"},
        ParseCase{"http://ab--\xc3\xa9.com/", "http://xn--ab---epa.com/"},
        ParseCase{"http://xn--/", nullptr}, ParseCase{"http://xn--a.com/", nullptr},
        ParseCase{"http://a\xe2\x80\x8d" "b/", nullptr},
        ParseCase{"http://a\xd7\x90.com/", nullptr},
        ParseCase{"http://\xd7\x90.com/", "http://xn--4db.com/"},
        ParseCase{"http://\xef\xbf\xbd.com/", nullptr},
        ParseCase{"http://\xc3\xa9\xe3\x80\x82" "com/", "http://xn--9ca.com/"},
        // A long ASCII label is not IDNA's business.
        ParseCase{"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/",
                  "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"},
        // Userinfo.
        ParseCase{"http://u:p@a/", "http://u:p@a/"}, ParseCase{"http://u:@a/", "http://u@a/"},
        ParseCase{"http://:p@a/", "http://:p@a/"}, ParseCase{"http://@a/", "http://a/"},
        ParseCase{"http://a@b@c/", "http://a%40b@c/"}, ParseCase{"http://u@/", nullptr},
        ParseCase{"http://u:p:q@a/", "http://u:p%3Aq@a/"},
        // Paths.
        ParseCase{"http://a/b/../c/./d", "http://a/c/d"},
        ParseCase{"http://a/b/%2e%2E/c/%2e", "http://a/c/"}, ParseCase{"http://a/..", "http://a/"},
        ParseCase{"http://a/b/.%2e/", "http://a/"},
        ParseCase{"http://a/%7Bx%7d{}", "http://a/%7Bx%7d%7B%7D"},
        ParseCase{"http://a/\xc3\xa9", "http://a/%C3%A9"},
        ParseCase{"http://a/\xff", "http://a/%EF%BF%BD"}, ParseCase{"sc:/a/../..//b", "sc:/.//b"},
        ParseCase{"sc:a b\\c", "sc:a b\\c"}, ParseCase{"sc:\x01\xc3\xa9", "sc:%01%C3%A9"},
        // Query and fragment: present-but-empty differs from absent.
        ParseCase{"http://a/?", "http://a/?"}, ParseCase{"http://a/#", "http://a/#"},
        ParseCase{"http://a/?'#'", "http://a/?%27#'"}, ParseCase{"sc://a/?'", "sc://a/?'"},
        ParseCase{"http://a/?#`", "http://a/?#%60"},
        // File URLs.
        ParseCase{"file:///C:/x", "file:///C:/x"}, ParseCase{"file:C|/x", "file:///C:/x"},
        ParseCase{"file://C:/x/../..", "file:///C:/"}, ParseCase{"file://localhost/x", "file:///x"},
        ParseCase{"file://LOCALHOST/x", "file:///x"}, ParseCase{"file://host/x", "file://host/x"},
        ParseCase{"file:/x", "file:///x"}, ParseCase{"file:", "file:///"},
        ParseCase{"file://host:1/", nullptr},
        // Non-special hosts.
        ParseCase{"sc://", "sc://"}, ParseCase{"sc://x y/", nullptr},
        ParseCase{"sc://%41\xc3\xa9/", "sc://%41%C3%A9/"}, ParseCase{"sc://:1/", nullptr},
        ParseCase{"sc://@/", nullptr}));

TEST(UrlComponents, ExposeHostKindsAndAddresses) {
  const auto v4 = parse("http://192.168.1.20:8080");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host.kind, HostKind::kIpv4);
  // The first number sits in the highest byte: C0 is 192, A8 is 168, 01 is 1 and 14 is 20.
  EXPECT_EQ(v4->host.ipv4, 0xC0A80114u);
  EXPECT_EQ(v4->port, 8080);

  const auto v6 = parse("http://[fe80::1:2]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host.kind, HostKind::kIpv6);
  // Eight 16-bit pieces in written order; "::" stands for the five zeros between fe80 and 1. The
  // text form keeps its brackets.
  EXPECT_EQ(v6->host.ipv6, (std::array<std::uint16_t, 8>{0xfe80, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(v6->host.text, "[fe80::1:2]");
  EXPECT_FALSE(v6->port.has_value());

  const auto domain = parse("http://Example.COM");
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->host.kind, HostKind::kDomain);
  // The input has no path at all; a special URL still gets "/".
  EXPECT_EQ(domain->path(), "/");

  EXPECT_EQ(parse("sc://x/")->host.kind, HostKind::kOpaque);
  EXPECT_EQ(parse("sc:///")->host.kind, HostKind::kEmpty);
  EXPECT_EQ(parse("file:///")->host.kind, HostKind::kEmpty);
  EXPECT_EQ(parse("sc:x")->host.kind, HostKind::kNone);
  EXPECT_TRUE(parse("sc:x")->has_opaque_path);

  const auto with_empty = parse("http://a/?#");
  ASSERT_TRUE(with_empty);
  // An empty optional does not equal "", so this passes only for a query that is present and
  // empty.
  EXPECT_EQ(with_empty->query, "");
  EXPECT_EQ(with_empty->fragment, "");
  const auto without = parse("http://a/");
  EXPECT_FALSE(without->query.has_value());
  EXPECT_FALSE(without->fragment.has_value());
}

TEST(UrlComponents, SerializesAddresses) {
  EXPECT_EQ(serialize_ipv4(0x7F000001), "127.0.0.1");
  EXPECT_EQ(serialize_ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(serialize_ipv6({1, 0, 0, 0, 0, 0, 0, 0}), "1::");
  // The zero runs have lengths 1, 2 and 2; the longest is shortened, and on a tie the first one,
  // so the final two zeros stay written out.
  EXPECT_EQ(serialize_ipv6({1, 0, 1, 0, 0, 1, 0, 0}), "1:0:1::1:0:0");
  EXPECT_EQ(serialize_ipv6({0xfd00, 0, 0, 0, 0, 0, 0, 5}), "fd00::5");
  // A single zero is not shortened to "::".
  EXPECT_EQ(serialize_ipv6({1, 2, 3, 4, 5, 6, 0, 8}), "1:2:3:4:5:6:0:8");
}

}  // namespace
}  // namespace vorhal::url
