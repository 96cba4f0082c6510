// The "did you mean" of nevik's command line: which known word a mistyped one was meant to be.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorhal::nevik {

// The fewest single-character insertions, deletions, substitutions and swaps of two neighbours
// that turn `a` into `b`. A swap counts as one edit because crossed fingers ("tset") are the
// commonest typing slip, and plain Levenshtein would rank them as far as two wrong letters.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The one candidate `typed` most likely stands for, compared without leading dashes (so
// "-json" finds "--json"): the only candidate it begins, else the only closest candidate
// within two edits, and fewer edits than `typed` has letters. Nothing when none is close or two
// are equally close: a wrong guess misleads more than no guess.
std::optional<std::string> did_you_mean(std::string_view typed,
                                        std::span<const std::string> candidates);

}  // namespace vorhal::nevik
