/*
 * Finds the one candidate that a typed word probably meant, or nothing when the choice is unclear.
 * did_you_mean() first looks for a single candidate that begins with the word, then falls back on
 * edit_distance(). Leading dashes are ignored in both comparisons, but the candidate is returned
 * as given.
 */
#include "suggest.h"

#include <algorithm>
#include <vector>

namespace vorhal::nevik {

namespace {

std::string_view without_dashes(std::string_view word) {
  // For a word of dashes alone the search gives npos; clamped to the size, substr returns an empty
  // view instead of throwing.
  return word.substr(std::min(word.find_first_not_of('-'), word.size()));
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the distance table are enough: a swap looks two rows back.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution});
      // Two neighbouring letters swapped cost one edit: "tset" is 1 from "test", where
      // substitutions alone would make it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> did_you_mean(std::string_view typed,
                                        std::span<const std::string> candidates) {
  const std::string_view word = without_dashes(typed);
  if (word.empty()) return std::nullopt;

  const std::string* begun = nullptr;
  std::size_t begun_count = 0;
  for (const auto& candidate : candidates) {
    if (without_dashes(candidate).starts_with(word)) {
      begun = &candidate;
      ++begun_count;
    }
  }
  if (begun_count == 1) return *begun;

  // One letter allows 0 edits, two allow 1, and longer words 2. The word is not empty here, so the
  // subtraction cannot wrap.
  const std::size_t allowed = std::min<std::size_t>(2, word.size() - 1);
  const std::string* closest = nullptr;
  std::size_t closest_distance = allowed + 1;
  bool tied = false;
  for (const auto& candidate : candidates) {
    const std::size_t distance = edit_distance(word, without_dashes(candidate));
    if (distance < closest_distance) {
      closest = &candidate;
      closest_distance = distance;
      tied = false;
    } else if (distance == closest_distance) {
      tied = true;
    }
  }
  if (closest == nullptr || tied) return std::nullopt;
  return *closest;
}

}  // namespace vorhal::nevik
