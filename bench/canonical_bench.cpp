// Canonical JSON and digest throughput on a large schema-like document, and the decode rate of a
// small record through the pull cursor.
#include <benchmark/benchmark.h>

#include <array>
#include <optional>
#include <string>

#include "support/canonical_json.h"
#include "support/digest.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace {

namespace json = vorhal::json;

// A JSON-Schema-like object of about 1 MiB: nested properties with types, descriptions, enums,
// bounds and some non-ASCII text, members in no particular order.
const std::string& schema_text() {
  // The lambda runs on the first call and the static keeps its result, so later calls return the
  // same string without building it again.
  static const std::string text = [] {
    json::Writer w(json::Style::kPretty, 1 << 21);
    w.begin_object();
    w.key("$schema");
    w.string("https://json-schema.org/draft/2020-12/schema");
    w.key("type");
    w.string("object");
    w.key("properties");
    w.begin_object();
    // The size is tested before each group, so the last group may carry the text somewhat past
    // 1048576 bytes, but no group is cut short.
    for (int group = 0; w.text().size() < (1u << 20); ++group) {
      // The multiplication scatters the names: groups 0, 1 and 2 give 0, 7919 and 15838, while 13
      // gives 102947 % 100003 = 2944. The two factors have no common divisor, so names stay
      // distinct for group numbers below 100003.
      w.key("group_" + std::to_string((group * 7919) % 100003));
      w.begin_object();
      w.key("type");
      w.string("object");
      w.key("description");
      // The final "e" needs its own literal. A hex escape takes in every hex digit that follows,
      // so \x9F written directly before e would be read as one longer escape.
      w.string("Gruppe " + std::to_string(group) +
               " \xE2\x80\x94 Messwerte f\xC3\xBCr Stra\xC3\x9F"
               "e");
      w.key("properties");
      w.begin_object();
      for (int field = 0; field < 12; ++field) {
        // Fields count down from 11 to 0, so they are not written in sorted order. Sorting by
        // bytes is not numeric either: field10_ comes before field1_, because '0' is less than
        // '_'.
        w.key("field" + std::to_string(11 - field) + "_" + std::to_string(group));
        w.begin_object();
        w.key("type");
        w.string(field % 3 == 0 ? "number" : field % 3 == 1 ? "string" : "integer");
        w.key("minimum");
        w.i64(-field * 1000);
        w.key("maximum");
        // Gives 1500.25 for field 0 and 18000.25 for field 11. Both are exact in binary, unlike
        // the 0.01 below, so the number formatter meets both kinds.
        w.f64(1.5e3 * (field + 1) + 0.25);
        w.key("multipleOf");
        w.f64(0.01);
        w.key("enum");
        w.begin_array();
        // The tab and the quotes can't stand raw in a JSON string, so each of these values takes
        // the escaping path.
        for (int e = 0; e < 3; ++e) w.string("v" + std::to_string(e) + "\t\"q\"");
        w.end_array();
        w.key("required");
        w.boolean(field % 2 == 0);
        w.end_object();
      }
      w.end_object();
      w.end_object();
    }
    w.end_object();
    w.end_object();
    return std::move(w).text();
  }();
  return text;
}

void BM_CanonicalizeAndDigest(benchmark::State& state) {
  // Parsing happens once, ahead of the loop, so the timing covers only canonicalizing and hashing.
  // This call also builds the text before timing starts.
  const auto value = json::parse(schema_text());
  if (!value) {
    state.SkipWithError(value.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto canonical = json::canonicalize(*value);
    vorhal::Sha256 sha;
    sha.update(*canonical);
    // The digest covers the canonical text and a closing line feed; a second update avoids
    // appending to the string.
    sha.update("\n");
    benchmark::DoNotOptimize(sha.finish());
  }
  // Bytes are those of the pretty-printed input, not of the canonical output. The parsing variant
  // below counts the same way, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * schema_text().size()));
}
BENCHMARK(BM_CanonicalizeAndDigest)->Unit(benchmark::kMillisecond);

void BM_ParseCanonicalizeAndDigest(benchmark::State& state) {
  for (auto _ : state) {
    // Parsing is inside the loop here; the time beyond that of BM_CanonicalizeAndDigest is roughly
    // the cost of parsing and of freeing the value.
    const auto value = json::parse(schema_text());
    auto canonical = json::canonicalize(*value);
    vorhal::Sha256 sha;
    sha.update(*canonical);
    sha.update("\n");
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * schema_text().size()));
}
BENCHMARK(BM_ParseCanonicalizeAndDigest)->Unit(benchmark::kMillisecond);

// A protocol-message-sized record (about 300 bytes) with a nested strict record.
constexpr std::string_view kRecord =
    R"({"type":"connector.source","sourceId":"weather.station-0042","sourceType":"orvane.weather-station",)"
    R"("displayName":"Rooftop station 42","identity":{"type":"orvane.weather-observation",)"
    R"("contractVersion":3,"payloadSchemaDigest":"sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},)"
    R"("sequence":18446744073709,"note":null})";

struct Identity {
  std::string type;
  std::uint32_t contract_version = 0;
  std::string digest;
};
struct Source {
  std::string type, source_id, source_type, display_name;
  Identity identity;
  std::uint64_t sequence = 0;
  std::optional<std::string> note;
};

// The case numbers are positions in kFields, so the array and the switch must change together. The
// mask is checked only after the object has been read successfully.
bool read_identity(json::Cursor& c, Identity& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"type", "contractVersion",
                                                              "payloadSchemaDigest"};
  json::Members m(c, kFields);
  return c.object("struct ObservationProtocolIdentity", [&](std::string_view key) {
    switch (m.index(key)) {
      case 0:
        return c.string(out.type);
      case 1:
        return c.u32(out.contract_version);
      case 2:
        return c.string(out.digest);
      default:
        return false;
    }
  }) && m.require_mask(0b111);
}

bool read_source(json::Cursor& c, Source& out) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "type", "sourceId", "sourceType", "displayName", "identity", "sequence", "note"};
  json::Members m(c, kFields);
  return c.object("struct ConnectorSource", [&](std::string_view key) {
    switch (m.index(key)) {
      case 0:
        return c.string(out.type);
      case 1:
        return c.string(out.source_id);
      case 2:
        return c.string(out.source_type);
      case 3:
        return c.string(out.display_name);
      case 4:
        // The nested reader continues on the same cursor and consumes the whole inner object
        // before the outer one goes on to its next key.
        return read_identity(c, out.identity);
      case 5:
        // The record's sequence, 18446744073709, is beyond 32 bits, so it needs the 64-bit read.
        return c.u64(out.sequence);
      case 6:
        return c.optional_string(out.note);
      default:
        return false;
    }
  }) && m.require_mask(0b111111);
}

void BM_DecodeRecord(benchmark::State& state) {
  for (auto _ : state) {
    json::Cursor cursor(kRecord);
    Source source;
    // The order matters: the document is opened, the record read and the end checked, and the
    // first step that fails stops the chain.
    const bool ok = cursor.begin_document() && read_source(cursor, source) && cursor.end_document();
    if (!ok) {
      state.SkipWithError(cursor.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(source);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord.size()));
}
BENCHMARK(BM_DecodeRecord);

}  // namespace
