// The "did you mean" of nevik's command line: the distance it ranks words by and when it dares
// to name one.
#include "suggest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorhal::nevik {
namespace {

TEST(NevikSuggest, EditDistanceCountsInsertionsDeletionsSubstitutionsAndSwaps) {
  struct Case {
    std::string a;
    std::string b;
    std::size_t distance;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"", "test", 4},
      {"test", "", 4},
      {"test", "test", 0},
      {"tst", "test", 1},    // a letter left out
      {"tesst", "test", 1},  // a letter doubled
      {"tesr", "test", 1},   // a neighbouring key
      {"tset", "test", 1},   // two letters swapped
      {"nwe", "new", 1},     // swapped at the end
      {"etst", "test", 1},   // swapped at the start
      {"tste", "test", 2},   // two swaps
      {"release", "relaese", 1},
      {"jsn", "json", 1},
      {"json", "junit", 4},
      {"Test", "test", 1},  // case counts
      {"frobnicate", "release", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " -> " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " -> " << c.a;
  }
}

TEST(NevikSuggest, NamesTheOneCloseCandidateOrNothing) {
  const std::vector<std::string> subcommands = {"check",   "test", "release",
                                                "explain", "new",  "help"};
  const std::vector<std::string> test_options = {"--help", "--project", "--executable", "--lenient",
                                                 "--json", "--junit",   "--no-build",   "--html"};
  const std::vector<std::string> none;
  struct Case {
    std::string typed;
    const std::vector<std::string>* candidates;
    std::optional<std::string> meant;
  };
  const std::vector<Case> cases = {
      {"tset", &subcommands, "test"},
      {"tst", &subcommands, "test"},
      {"chek", &subcommands, "check"},
      {"relase", &subcommands, "release"},
      {"explian", &subcommands, "explain"},
      {"nwe", &subcommands, "new"},
      {"Test", &subcommands, "test"},
      {"rel", &subcommands, "release"},  // the only one it begins
      {"e", &subcommands, "explain"},
      {"hlp", &subcommands, "help"},
      {"frobnicate", &subcommands, std::nullopt},
      {"xyz", &subcommands, std::nullopt},
      {"tt", &subcommands, std::nullopt},  // two edits is all of a two-letter word
      {"q", &subcommands, std::nullopt},
      {"tesxyz", &subcommands, std::nullopt},  // three edits is too far
      {"--jsn", &test_options, "--json"},
      {"--jsno", &test_options, "--json"},
      {"--lenent", &test_options, "--lenient"},
      {"--nobuild", &test_options, "--no-build"},
      {"--exec", &test_options, "--executable"},
      {"-json", &test_options, "--json"},  // one dash for two
      {"--htm", &test_options, "--html"},
      {"--j", &test_options, std::nullopt},     // begins both --json and --junit
      {"--hetl", &test_options, std::nullopt},  // two edits from both --help and --html
      {"--verbose", &test_options, std::nullopt},
      {"--", &test_options, std::nullopt},
      {"-", &test_options, std::nullopt},
      {"", &subcommands, std::nullopt},
      {"test", &none, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(did_you_mean(c.typed, *c.candidates), c.meant) << c.typed;
  }
}

}  // namespace
}  // namespace vorhal::nevik
