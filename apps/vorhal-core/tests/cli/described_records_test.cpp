// Every described record through the one reader and writer: what is written reads back as the
// same value, and an unknown, a repeated, a missing and a mistyped member each give the reader's
// error for it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/status_report.h"
#include "run/nevik_report.h"
#include "supervisor/messages.h"
#include "support/json_record.h"
#include "tarsel/tarsel_records.h"

namespace vorhal::cli {
namespace {

using run::NevikReport;
using run::RunEvidenceRecord;

using supervisor::ConnectorObservation;
using supervisor::ConnectorSource;

// Shared by the samples below. It has two string members and one number, so it exercises both
// kinds wherever it is nested.
const project::ObservationProtocolIdentity kProtocol{"acme.reading", 1, "sha256:11"};

ConnectorSource source() {
  // The quotes in the name must be escaped when written, and the configuration mixes an empty
  // object, an integer, a fraction and a null, so the round trip covers these too.
  return {"station-1", "acme.station", "Station \"1\"",
          boost::json::parse(R"({"z":{},"a":[1,2.5,null]})").as_object()};
}

ConnectorObservation observation() {
  return {"e1",
          kProtocol,
          "station-1",
          "2026-01-01T00:00:00Z",
          "2026-01-01T00:00:01Z",
          boost::json::parse(R"({"b":1,"a":{"d":true,"c":"x"}})").as_object()};
}

// One event has no detail and one has, so both forms of the optional member are written and read
// back.
NevikReport report() {
  NevikReport out;
  out.mode = "run";
  out.project = "P";
  out.scenario = "smoke";
  out.events.push_back("host.initialize", std::nullopt);
  out.events.push_back("connector.observation", "e1");
  out.evidence.sources = {source()};
  out.evidence.observations.push_back(observation());
  out.evidence.receipts.push_back("e1", "nevik_accepted");
  out.diagnostics = {"one", "two"};
  out.errorCode = "fixture_mismatch";
  return out;
}

// One record type with its type erased: the sample is kept as text and the reader behind a
// function, so that records of different types fit in one list and go through the same checks.
struct Row {
  std::string name;
  std::string written;  // the sample as written, compact
  std::function<expected<std::string, std::string>(std::string_view)> reread;  // read, write again
  std::vector<std::string_view> names;  // the record's member names, tag first for messages
  // Bit i is set when names[i] must be present; for example, binary 101 requires the first and
  // third names.
  std::uint64_t required = 0;
  // True when the record's description tells the reader to ignore unknown members.
  bool lenient = false;
};

template <json::Described T>
std::string write(const T& value) {
  json::Writer writer(json::Style::kCompact);
  json::write_record(writer, value);
  return std::move(writer).text();
}

template <json::Described T>
Row row(std::string name, const T& sample) {
  // Names, required bits and the handling of unknown members are taken from the description
  // itself, so the expectations follow it when a record changes.
  const auto& d = json::kDescription<T>;
  return Row{std::move(name),
             write(sample),
             [](std::string_view text) -> expected<std::string, std::string> {
               // The lambda captures nothing, as T alone fixes which record is read. A read error
               // is passed on unchanged, since the test compares its text.
               auto read = json::read_document<T>(text);
               if (!read) return unexpected(read.error());
               return write(*read);
             },
             {d.names.begin(), d.names.end()},
             d.required,
             d.unknown == json::Unknown::kIgnore};
}

// Builds one sample for each record. Larger records are filled first and their parts reused for
// the smaller rows, so a nested record is tested both inside its parent and alone. A new described
// record needs a row here to be covered.
std::vector<Row> rows() {
  supervisor::InitializeMessage initialize;
  initialize.sessionId = "s";
  initialize.expectedIdentity = {"acme.pkg", "1.0.0", "sha256:aa", "acme.c", "sha256:bb"};
  initialize.observationProtocols = {kProtocol};
  initialize.configuration = boost::json::parse(R"({"b":[],"a":"x"})").as_object();
  initialize.grantedResources = {{"file", "/data", {"read", "write"}}};
  initialize.networkBrokers = {{"tcp://example:1", 5}};
  supervisor::HealthMessage health{"s", "ok", "fine", "2026-01-01T00:00:00Z",
                                   boost::json::parse(R"([{"k":1},"x"])").as_array()};
  StatusReport status;
  status.project = "P";
  status.compatibility.connectorProtocols = {kProtocol};
  status.nextActions = {"a", "b"};
  // The braces nest as contracts, list of activities, one activity, and its list of accepted
  // protocols.
  tarsel::TarselContracts contracts{{{"acme.c", {kProtocol}}}};
  return {
      row("ObservationProtocolIdentity", kProtocol),
      row("ConnectorResourceGrant", project::ConnectorResourceGrant{"file", "/x", {"read"}}),
      row("ConnectorReleaseIdentity", initialize.expectedIdentity),
      row("ConnectorSource", source()),
      row("ConnectorObservation", observation()),
      row("NetworkBrokerDescriptor", supervisor::NetworkBrokerDescriptor{"tcp://h:1", -1}),
      row("ConnectorLimits", supervisor::ConnectorLimits{}),
      row("InitializeMessage", initialize),
      row("StartMessage", supervisor::StartMessage{"s"}),
      row("StopMessage", supervisor::StopMessage{"s", "done"}),
      row("PingMessage", supervisor::PingMessage{"s", "n1"}),
      row("ReceiptMessage", supervisor::ReceiptMessage{"s", "e1", "rejected", "bad"}),
      row("HelloMessage", supervisor::HelloMessage{"s", 1, initialize.expectedIdentity}),
      row("StatusMessage", supervisor::StatusMessage{"s", "ready", "up", "2026-01-01T00:00:00Z"}),
      row("HealthMessage", health),
      row("SourcesMessage", supervisor::SourcesMessage{"s", 3, "2026-01-01T00:00:00Z", {source()}}),
      row("ObservationMessage", supervisor::ObservationMessage{"s", observation()}),
      row("PongMessage", supervisor::PongMessage{"s", "2026-01-01T00:00:00Z", "n1"}),
      row("RunEvent", run::RunEvent{7, "host.restart", "1"}),
      row("ReceiptRecord", run::ReceiptRecord{"e1", "spooled"}),
      row("ProtocolCompatibility", status.compatibility),
      row("StatusReport", status),
      row("RunEvidenceRecord", report().evidence),
      row("NevikReport", report()),
      row("TarselActivity", contracts.activities.front()),
      row("TarselContracts", contracts),
      row("TarselReceipt", tarsel::TarselReceipt{false, "rejected", "no", 4}),
      row("TarselSubmission",
          tarsel::TarselSubmission{"acme.c", observation().payload, kProtocol, "e1", "station-1"}),
  };
}

// The written sample as an object whose members can be changed, and back to text.
boost::json::object members_of(const std::string& text) {
  return boost::json::parse(text).as_object();
}

// Each row is first read and written back, then damaged in four ways, one at a time and each
// starting from the intact sample. Apart from the unknown member, all the faults use the same
// required key.
TEST(DescribedRecords, RoundTripAndEachMemberFault) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    // Text is compared with text, so the records need no equality operator of their own.
    const auto again = r.reread(r.written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, r.written);

    // The first required member (the tag of a message is never the one chosen: it picked the
    // message).
    std::size_t first = 0;
    while (first < r.names.size() && ((r.required >> first) & 1u) == 0) ++first;
    // The search stops at names.size() when no bit is set, so this check also keeps the index
    // below in range.
    ASSERT_LT(first, r.names.size());
    const std::string key(r.names[first]);
    const boost::json::object sample = members_of(r.written);
    ASSERT_TRUE(sample.contains(key));

    // Unknown: an error naming it, unless the record ignores unknown members.
    std::string unknown = r.written;
    // Position 1 is just after the opening brace. The trailing comma is valid JSON because the key
    // asserted above shows that at least one member follows.
    unknown.insert(1, R"("zzUnknown":0,)");
    const auto unknown_read = r.reread(unknown);
    if (r.lenient) {
      ASSERT_TRUE(unknown_read) << unknown_read.error();
      EXPECT_EQ(*unknown_read, r.written);
    } else {
      // rfind with position 0 tests for a prefix. The rest of the message lists the expected names
      // and the position, which differ from record to record.
      ASSERT_FALSE(unknown_read);
      EXPECT_EQ(unknown_read.error().rfind("unknown field `zzUnknown`, expected ", 0), 0u)
          << unknown_read.error();
    }

    // Repeated.
    std::string repeated = r.written;
    // Inserted before the closing brace, so the second copy comes after every original member.
    repeated.insert(repeated.size() - 1,
                    ",\"" + key + "\":" + boost::json::serialize(sample.at(key)));
    const auto repeated_read = r.reread(repeated);
    ASSERT_FALSE(repeated_read);
    // The column is that of the closing quote of the repeated key. With 77 characters written and
    // the key `type`, the added comma is at column 77, the opening quote at 78, the name at 79 to
    // 82 and the closing quote at 83, which is 77 + 4 + 2.
    EXPECT_EQ(repeated_read.error(), "duplicate field `" + key + "` at line 1 column " +
                                         std::to_string(r.written.size() + key.size() + 2));

    // Missing.
    boost::json::object missing = sample;
    missing.erase(key);
    const auto missing_read = r.reread(boost::json::serialize(missing));
    ASSERT_FALSE(missing_read);
    // The text was serialized again by Boost.JSON, which may spell numbers differently from the
    // writer, so the column is not compared.
    EXPECT_EQ(missing_read.error().rfind("missing field `" + key + "` at line 1 column ", 0), 0u)
        << missing_read.error();

    // Mistyped: a string where something else belongs, or a boolean where a string does.
    boost::json::object mistyped = sample;
    // The replacement always differs in type from the sample's value, so the fault is the type and
    // not an unsuitable value of the right type.
    mistyped[key] = sample.at(key).is_string() ? boost::json::value(true) : boost::json::value("x");
    const auto mistyped_read = r.reread(boost::json::serialize(mistyped));
    ASSERT_FALSE(mistyped_read);
    EXPECT_EQ(mistyped_read.error().rfind("invalid type: ", 0), 0u) << mistyped_read.error();
  }
}

// The texts the readers gave before they were described, for a few records.
TEST(DescribedRecords, ErrorTextsNameTheRecordAndThePosition) {
  // The column is that of the last character read when the fault is found. In the first text the
  // closing quote of "x" is character 61, and in the second the closing quote of the value "1" is
  // character 33. The array is refused at its opening bracket, hence column 1.
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"type":"a","contractVersion":1,"payloadSchemaDigest":"d","x":1})",
       "unknown field `x`, expected one of `type`, `contractVersion`, `payloadSchemaDigest` at "
       "line 1 column 61"},
      {R"({"type":"a","contractVersion":"1","payloadSchemaDigest":"d"})",
       "invalid type: string \"1\", expected u32 at line 1 column 33"},
      {R"([])",
       "invalid type: sequence, expected struct ObservationProtocolIdentity at line 1 "
       "column 1"},
  };
  for (const auto& c : cases) {
    // A failed read yields only the error text, so the whole message is compared here, including
    // the parts the test above leaves open.
    const auto read = json::read_document<project::ObservationProtocolIdentity>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace vorhal::cli
