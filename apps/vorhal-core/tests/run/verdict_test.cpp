/*
 * Checks how a finished run is judged, in two ways. Against a fixture, the observation count and
 * the set of published sources must agree, and a supervision failure takes precedence over both.
 * Against an earlier run, differences are reduced to a short list of labels, in a fixed order. The
 * evidence is built by hand, so no connector is started.
 */
#include "run/verdict.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

namespace vorhal::run {
namespace {

using supervisor::ConnectorFailure;
using supervisor::ConnectorObservation;
using supervisor::ConnectorSource;

const project::ObservationProtocolIdentity kReading{"acme.reading", 1,
                                                    "sha256:" + std::string(64, 'a')};

// Observations are numbered e0, e1 and so on, and all name "s1" whatever the published ids are.
// Count and sources can therefore be varied independently. The ids are taken by value so that they
// can be moved into the records.
RunEvidenceRecord evidence(std::vector<std::string> source_ids, std::size_t observations) {
  RunEvidenceRecord out;
  for (auto& id : source_ids) out.sources.push_back({std::move(id), "acme.station", "x", {}});
  for (std::size_t i = 0; i < observations; ++i) {
    out.observations.push_back(ConnectorObservation{"e" + std::to_string(i),
                                                    kReading,
                                                    "s1",
                                                    "2026-01-01T00:00:00Z",
                                                    "2026-01-01T00:00:01Z",
                                                    {}});
  }
  return out;
}

// Sources are compared as sets: order and repeats do not matter. A difference is reported in both
// directions, as expected but missing and as published but unexpected.
TEST(FixtureVerdict, ComparesTheCountAndTheSetOfPublishedSources) {
  struct Case {
    std::string name;
    std::vector<std::string> published;
    std::size_t observations;
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
  };
  // The fixture expects two observations from s1 and s2.
  const std::vector<Case> cases = {
      {"exact", {"s2", "s1"}, 2, {}, {}},
      {"a source published twice counts once", {"s1", "s2", "s1"}, 2, {}, {}},
      {"one observation short", {"s1", "s2"}, 1, {}, {}},
      {"one source missing", {"s1"}, 2, {"s2"}, {}},
      {"sources outside the fixture, in byte order", {"s1", "s2", "b", "a"}, 2, {}, {"a", "b"}},
      {"nothing published", {}, 0, {"s1", "s2"}, {}},
  };
  // Deliberately not in byte order. With nothing published, the missing list is still {"s1",
  // "s2"}, so the result is sorted rather than in the fixture's order.
  const std::vector<std::string> expected_ids = {"s2", "s1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = compare_with_fixture(evidence(c.published, c.observations), 2, expected_ids);
    EXPECT_EQ(got.observations, c.observations);
    EXPECT_EQ(got.expectedObservations, 2u);
    EXPECT_EQ(got.missingSources, c.missing);
    EXPECT_EQ(got.unexpectedSources, c.unexpected);
    // All three conditions are needed: "one observation short" has both lists empty and still does
    // not match, because 1 is not 2.
    EXPECT_EQ(got.matches(), c.observations == 2 && c.missing.empty() && c.unexpected.empty());
  }
}

// Three outcomes: passed without error code or diagnostics, failed on the evidence, and failed on
// supervision.
TEST(FixtureVerdict, JudgesASupervisionFailureBeforeTheEvidence) {
  const std::vector<std::string> ids = {"s1"};
  NevikReport passed;
  passed.evidence = evidence({"s1"}, 1);
  // The empty second argument stands for supervision that ended without a failure, which leaves
  // the verdict to the evidence.
  judge_run(passed, {}, 1, ids);
  EXPECT_EQ(passed.status, "passed");
  EXPECT_EQ(passed.errorCode, std::nullopt);
  EXPECT_TRUE(passed.diagnostics.empty());

  NevikReport mismatch;
  mismatch.evidence = evidence({"s1"}, 0);
  // The source matches, so the mismatch comes from the count alone: 0 observations against 1.
  judge_run(mismatch, {}, 1, ids);
  EXPECT_EQ(mismatch.status, "failed");
  EXPECT_EQ(mismatch.errorCode, "fixture_mismatch");
  EXPECT_EQ(mismatch.diagnostics, std::vector<std::string>{kFixtureMismatch});

  // Evidence that would pass does not outweigh the failure that ended supervision.
  NevikReport failed;
  failed.evidence = evidence({"s1"}, 1);
  judge_run(failed, unexpected(ConnectorFailure::lifecycle_timeout("health")), 1, ids);
  EXPECT_EQ(failed.status, "failed");
  ASSERT_TRUE(failed.errorCode);
  // The expected code is taken from describe_failure, so the report must carry the same code as
  // that function gives for this failure.
  EXPECT_EQ(*failed.errorCode,
            std::string(
                supervisor::describe_failure(ConnectorFailure::lifecycle_timeout("health")).code));
  EXPECT_EQ(failed.diagnostics.size(), 1u);
}

// Drift has up to three parts, joined by commas: sources, receipts, and one label for the
// observations. That last label names only the first difference found, by position and then by
// member.
TEST(ReplayVerdict, DriftLabelsInTheirOrder) {
  using supervisor::ConnectorObservation;
  const project::ObservationProtocolIdentity reading{"acme.reading", 1,
                                                     "sha256:" + std::string(64, 'a')};
  const ConnectorObservation obs{"e1",
                                 reading,
                                 "s1",
                                 "2026-01-01T00:00:00Z",
                                 "2026-01-01T00:00:01Z",
                                 boost::json::object{{"n", 1}}};
  // The evidence as plain lists, changed per case and then turned into the report's form.
  struct Lists {
    std::vector<supervisor::ConnectorSource> sources;
    std::vector<ConnectorObservation> observations;
    std::vector<ReceiptRecord> receipts;
    RunEvidenceRecord record() const {
      RunEvidenceRecord out;
      out.sources = sources;
      for (const auto& observation : observations) out.observations.push_back(observation);
      // The receipts are copied through a new list, so the records that two calls produce share no
      // changes made in a case.
      out.receipts = ReceiptList(receipts.begin(), receipts.end());
      return out;
    }
  };
  Lists base;
  base.sources = {{"s1", "acme.station", "Roof", boost::json::object{{"floor", 3}}}};
  base.observations = {obs, obs};
  // Gives the second observation its own id, so it is a separate event and not a repeat of the
  // first.
  base.observations[1].sourceEventId = "e2";
  base.receipts = {{"e1", "nevik_accepted"}, {"e2", "nevik_accepted"}};

  struct Case {
    std::string name;
    std::function<void(Lists&)> change;
    std::string drift;
  };
  const std::vector<Case> cases = {
      {"time stamps only",
       [](auto& r) {
         // Occurrence and observation times are left out of the comparison, since a replay takes
         // place at another time.
         for (auto& o : r.observations) o.occurredAt = o.observedAt = "2027-05-05T10:00:00Z";
       },
       "none"},
      {"source metadata", [](auto& r) { r.sources[0].metadata["floor"] = 4; }, "sources"},
      {"one source more", [](auto& r) { r.sources.push_back(r.sources[0]); }, "sources"},
      {"a disposition", [](auto& r) { r.receipts[1].disposition = "duplicate"; }, "receipts"},
      {"one observation more", [](auto& r) { r.observations.push_back(r.observations[0]); },
       "observation_count"},
      {"event id before the rest",
       [](auto& r) {
         // The same observation differs in id and payload, and only the id is named, as it is
         // compared first.
         r.observations[0].sourceEventId = "x";
         r.observations[0].payload["n"] = 2;
       },
       "source_event_id"},
      {"protocol identity",
       [](auto& r) {
         // Likewise the protocol is compared before the source id, so the changed source goes
         // unmentioned.
         r.observations[0].protocol.contractVersion = 2;
         r.observations[0].sourceId = "s2";
       },
       "protocol_identity"},
      {"source id", [](auto& r) { r.observations[1].sourceId = "s2"; }, "source_id"},
      {"first differing position wins",
       [](auto& r) {
         // Position 0 differs in its payload and position 1 in its event id. The event id ranks
         // higher within one observation, but the earlier position decides, so the label is
         // "payload".
         r.observations[0].payload["n"] = 2;
         r.observations[1].sourceEventId = "x";
       },
       "payload"},
      {"all three lists",
       [](auto& r) {
         // One change in each list. Each contributes its label, and the order is that of the
         // comparison, not of the changes.
         r.sources[0].displayName = "Attic";
         r.receipts[0].sourceEventId = "x";
         r.observations[1].payload = boost::json::object{};
       },
       "sources,receipts,payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so changes do not pile up and `base` stays the reference.
    Lists replay = base;
    c.change(replay);
    EXPECT_EQ(describe_drift(base.record(), replay.record()), c.drift);
    // Ties the two functions together: evidence is equal exactly when no drift is described. A
    // member added to one comparison must be added to the other.
    EXPECT_EQ(evidence_equal(base.record(), replay.record()), c.drift == "none");
  }

  // Payloads are compared as values: -0.0 and 0.0 are equal although they are written apart.
  Lists negative_zero = base;
  negative_zero.observations[0].payload["n"] = -0.0;
  Lists zero = base;
  zero.observations[0].payload["n"] = 0.0;
  EXPECT_TRUE(evidence_equal(negative_zero.record(), zero.record()));
  EXPECT_EQ(describe_drift(negative_zero.record(), zero.record()), "none");
}

}  // namespace
}  // namespace vorhal::run
