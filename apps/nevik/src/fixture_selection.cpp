/*
 * Turns fixture words and a K/N slice into positions in the project's list of fixture ids.
 * select_fixtures yields such positions in project order, and shard_of and failed_first take a
 * selection of them to narrow or reorder. They index `ids` unchecked, so the same list must be
 * passed throughout.
 */
#include "fixture_selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>

namespace vorhal::nevik {
namespace {

std::string known_list(const std::vector<std::string>& ids) {
  std::string known;
  for (const auto& id : ids) known += (known.empty() ? "" : ", ") + id;
  return known.empty() ? "none" : known;
}

std::optional<std::size_t> number(std::string_view text) {
  std::size_t value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // The whole text must be used up, so "2x" is refused, as is a value too large for size_t.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_pattern(const std::string& word) {
  return word.find_first_of("*?[") != std::string::npos;
}

expected<std::vector<std::size_t>, std::string> select_fixtures(
    const std::vector<std::string>& ids, const std::vector<std::string>& words) {
  // No words means every fixture. Flags keep a fixture named by two words from being selected
  // twice.
  std::vector<bool> chosen(ids.size(), words.empty());
  for (const auto& word : words) {
    bool matched = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const bool hit = is_pattern(word) ? ::fnmatch(word.c_str(), ids[i].c_str(), 0) == 0
                                        : ids[i] == word;
      if (hit) chosen[i] = matched = true;
    }
    // One word without a match refuses the whole selection, so a typing error cannot quietly run
    // fewer fixtures.
    if (!matched) {
      return unexpected((is_pattern(word) ? "no fixture matches \"" + word + "\""
                                          : "no fixture \"" + word + "\"") +
                        " in the project (fixtures: " + known_list(ids) + ")");
    }
  }
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (chosen[i]) selected.push_back(i);
  }
  return selected;
}

expected<Shard, std::string> parse_shard(const std::string& text) {
  const std::string why =
      "--shard takes K/N, the K-th of N slices with 1 <= K <= N (as in --shard 2/4), not \"" +
      text + "\"";
  const auto slash = text.find('/');
  if (slash == std::string::npos) return unexpected(why);
  const auto k = number(std::string_view(text).substr(0, slash));
  // Everything after the first slash must be a number, so "1/2/3" is refused.
  const auto n = number(std::string_view(text).substr(slash + 1));
  if (!k || !n || *n == 0 || *k == 0 || *k > *n) return unexpected(why);
  return Shard{*k, *n};
}

std::vector<std::size_t> shard_of(const std::vector<std::string>& ids,
                                  const std::vector<std::size_t>& selected, const Shard& shard) {
  std::vector<std::size_t> sorted = selected;
  // Slices are dealt out by id, so reordering the same fixtures in the project does not move them
  // between shards.
  std::ranges::sort(sorted, [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  std::set<std::size_t> mine;
  // With five fixtures, shard 2/2 takes sorted positions 1 and 3. A shard beyond the number of
  // fixtures is empty.
  for (std::size_t i = shard.index - 1; i < sorted.size(); i += shard.count) mine.insert(sorted[i]);
  std::vector<std::size_t> out;
  for (const auto i : selected) {
    if (mine.contains(i)) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> failed_first(const std::vector<std::string>& ids,
                                      const std::vector<std::size_t>& selected,
                                      const std::set<std::string>& first) {
  // Two passes keep the selection's order within each group.
  std::vector<std::size_t> out;
  for (const auto i : selected) {
    if (first.contains(ids[i])) out.push_back(i);
  }
  for (const auto i : selected) {
    if (!first.contains(ids[i])) out.push_back(i);
  }
  return out;
}

}  // namespace vorhal::nevik
