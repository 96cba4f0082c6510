// Which fixtures `nevik test` runs: the ids and glob patterns named (all fixtures by default),
// only those that failed last time (--last-failed), and the K-th of N shards (--shard K/N).
// Pure functions of the descriptor's ids, so that they are tested by a table.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/expected.h"

namespace vorhal::nevik {

// True when `word` is a glob pattern (holds *, ? or [) rather than an exact id.
bool is_pattern(const std::string& word);

// The indexes (into `ids`, the descriptor's order) of the fixtures `words` name: exact ids and
// glob patterns (fnmatch: *, ?, [...]), each fixture once, in descriptor order; all of them when
// `words` is empty. An id that is not there or a pattern that matches nothing is refused with
// the sentence (naming the known fixtures).
expected<std::vector<std::size_t>, std::string> select_fixtures(
    const std::vector<std::string>& ids, const std::vector<std::string>& words);

struct Shard {
  std::size_t index = 1;  // K, 1..count
  std::size_t count = 1;  // N
};

// "K/N" with 1 <= K <= N; anything else is refused with the sentence.
expected<Shard, std::string> parse_shard(const std::string& text);

// The fixtures of `selected` (indexes into `ids`) that shard K of N runs, in the order given.
// The selected ids are sorted (byte order) and dealt out in turn: the N shards are disjoint,
// together hold every selected fixture, differ in size by at most one, and depend only on the
// set of ids, not on the descriptor's order or the machine.
std::vector<std::size_t> shard_of(const std::vector<std::string>& ids,
                                  const std::vector<std::size_t>& selected, const Shard& shard);

// `selected` reordered: the fixtures in `first` (by id) before the rest, each part in the order
// given (--watch reruns the failed fixtures first).
std::vector<std::size_t> failed_first(const std::vector<std::string>& ids,
                                      const std::vector<std::size_t>& selected,
                                      const std::set<std::string>& first);

}  // namespace vorhal::nevik
