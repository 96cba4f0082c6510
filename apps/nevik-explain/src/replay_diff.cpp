/*
 * Compares the evidence of two runs and lists where they disagree. Each source, observation and
 * receipt is turned into a small JSON object and paired with the one at the same position in the
 * other run. One recursive walk then goes down both objects together and records the deepest
 * members that differ, each with a JSON pointer and both values. The list is capped, and what
 * falls past the cap is only counted. A separate helper works out both report paths of a failed
 * pair from either one, by file name alone.
 */
#include "replay_diff.h"

#include <algorithm>
#include <set>

#include "common/state_layout.h"
#include "json_pointer.h"
#include "support/json_writer.h"

namespace vorhal::explain {
namespace {

constexpr std::string_view kFirstSuffix = layout::kFailedFirstReportSuffix;
constexpr std::string_view kReplaySuffix = layout::kFailedReplayReportSuffix;
constexpr std::size_t kValueShown = 200;

std::string shown(const json::Value& value) {
  std::string text = json::to_compact(value);
  // Text of exactly 200 bytes stays whole; 201 bytes become the first 200 plus the dots.
  if (text.size() > kValueShown) text = text.substr(0, kValueShown) + "...";
  return text;
}

class Differ {
 public:
  explicit Differ(ReplayComparison& out) : out_(out) {}

  void add(const std::string& item, const std::string& pointer, std::string first,
           std::string replay) {
    // The cap bounds the list, not the walk: with 52 differences, 50 are listed and 2 are counted
    // here.
    if (out_.differences.size() >= kReplayDifferencesShown) {
      ++out_.differencesNotShown;
      return;
    }
    out_.differences.push_back({item, pointer, std::move(first), std::move(replay)});
  }

  // Members that differ, innermost first named; a member on one side only is "(absent)" on the
  // other.
  void values(const std::string& item, const std::string& pointer, const json::Value* a,
              const json::Value* b) {
    // Equal subtrees end here, so the recursion goes down only into parts that hold a difference.
    if (a && b && *a == *b) return;
    if (a && b && a->is_object() && b->is_object()) {
      // The union of both key sets visits a shared key once and still reaches a key that only one
      // side has. The set is sorted, so the order of the differences does not depend on member
      // order.
      std::set<std::string> keys;
      for (const auto& [k, v] : a->as_object()) keys.emplace(k);
      for (const auto& [k, v] : b->as_object()) keys.emplace(k);
      for (const auto& k : keys) {
        std::string inner = pointer;
        append_pointer_token(inner, k);
        values(item, inner, a->as_object().if_contains(k), b->as_object().if_contains(k));
      }
      return;
    }
    if (a && b && a->is_array() && b->is_array()) {
      const auto& x = a->as_array();
      const auto& y = b->as_array();
      // Runs to the longer length. [1,2] against [1,2,3] under "/payload" gives "/payload/2" with
      // "(absent)" and "3".
      for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        std::string inner = pointer;
        append_pointer_token(inner, std::to_string(i));
        values(item, inner, i < x.size() ? &x[i] : nullptr, i < y.size() ? &y[i] : nullptr);
      }
      return;
    }
    add(item, pointer, a ? shown(*a) : "(absent)", b ? shown(*b) : "(absent)");
  }

 private:
  // Filled in place, so the comparison must outlive this object.
  ReplayComparison& out_;
};

json::Value protocol_value(const project::ObservationProtocolIdentity& p) {
  return json::Object{{"type", p.type},
                      {"contractVersion", p.contractVersion},
                      {"payloadSchemaDigest", p.payloadSchemaDigest}};
}

json::Value source_value(const supervisor::ConnectorSource& s) {
  return json::Object{{"sourceId", s.sourceId},
                      {"sourceType", s.sourceType},
                      {"displayName", s.displayName},
                      {"metadata", s.metadata}};
}

}  // namespace

ReplayComparison compare_replay(const run::NevikReport& first, const run::NevikReport& replay) {
  ReplayComparison out;
  Differ differ(out);
  const auto& fs = first.evidence.sources;
  const auto& rs = replay.evidence.sources;
  if (fs.size() != rs.size()) {
    differ.add("sources", "", std::to_string(fs.size()) + " sources",
               std::to_string(rs.size()) + " sources");
  }
  // Pairs go by position, not by id, and stop at the shorter list. With 3 sources against 5, three
  // pairs are compared and the other two show only in the count difference above.
  for (std::size_t i = 0; i < std::min(fs.size(), rs.size()); ++i) {
    const json::Value a = source_value(fs[i]);
    const json::Value b = source_value(rs[i]);
    differ.values("source " + std::to_string(i + 1) + " (" + fs[i].sourceId + ")", "", &a, &b);
  }
  const auto& fo = first.evidence.observations;
  const auto& ro = replay.evidence.observations;
  if (fo.size() != ro.size()) {
    differ.add("observations", "", std::to_string(fo.size()) + " observations",
               std::to_string(ro.size()) + " observations");
  }
  for (std::size_t i = 0; i < std::min(fo.size(), ro.size()); ++i) {
    // The time stamps are not compared by the replay check, so they are left out here too.
    const json::Value a = json::Object{{"sourceEventId", std::string(fo.source_event_id(i))},
                                       {"protocol", protocol_value(fo.protocol(i))},
                                       {"sourceId", std::string(fo.source_id(i))},
                                       {"payload", fo.payload(i)}};
    const json::Value b = json::Object{{"sourceEventId", std::string(ro.source_event_id(i))},
                                       {"protocol", protocol_value(ro.protocol(i))},
                                       {"sourceId", std::string(ro.source_id(i))},
                                       {"payload", ro.payload(i)}};
    // Tested here and not left to the walk, so that an observation with several differing members
    // counts once, and still counts when the list is already full.
    if (a == b) continue;
    ++out.observationsDiffering;
    differ.values(
        "observation " + std::to_string(i + 1) + " (" + std::string(fo.source_event_id(i)) + ")",
        "", &a, &b);
  }
  const auto& fr = first.evidence.receipts;
  const auto& rr = replay.evidence.receipts;
  if (fr.size() != rr.size()) {
    differ.add("receipts", "", std::to_string(fr.size()) + " receipts",
               std::to_string(rr.size()) + " receipts");
  }
  for (std::size_t i = 0; i < std::min(fr.size(), rr.size()); ++i) {
    // A receipt is compared by its event id and disposition alone.
    const json::Value a = json::Object{{"sourceEventId", std::string(fr.source_event_id(i))},
                                       {"disposition", std::string(fr.disposition(i))}};
    const json::Value b = json::Object{{"sourceEventId", std::string(rr.source_event_id(i))},
                                       {"disposition", std::string(rr.disposition(i))}};
    differ.values("receipt " + std::to_string(i + 1), "", &a, &b);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> replay_pair_of(const std::string& report) {
  if (report.ends_with(kFirstSuffix)) {
    const std::string stem = report.substr(0, report.size() - kFirstSuffix.size());
    return std::make_pair(report, stem + std::string(kReplaySuffix));
  }
  // The given path goes second here, which keeps the first run's path first whichever report was
  // named: "a/x" plus the replay suffix gives "a/x" plus the first suffix, then the path itself.
  if (report.ends_with(kReplaySuffix)) {
    const std::string stem = report.substr(0, report.size() - kReplaySuffix.size());
    return std::make_pair(stem + std::string(kFirstSuffix), report);
  }
  return std::nullopt;
}

}  // namespace vorhal::explain
