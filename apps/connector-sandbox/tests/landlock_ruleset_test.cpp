/*
 * Checks which Landlock rights are planned for each ABI version, then has the running kernel
 * accept rulesets built from those plans. The plan tests pass the ABI as a plain number, so they
 * need no Landlock in the kernel; the last test does and skips itself otherwise.
 */
#include "landlock_ruleset.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vorhal::sandbox::landlock {
namespace {

TEST(LandlockPlan, FailsClosedWithoutLandlock) {
  const auto plan = plan_for_abi(0);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            "Landlock is not available in this kernel; refusing to start the connector unconfined");
}

TEST(LandlockPlan, HandlesWhatEachAbiHas) {
  // The file-system masks grow by one bit at ABIs 2, 3 and 5, from 0x1fff (13 rights) to 0xffff
  // (16).
  struct Case {
    int abi;
    std::uint64_t fs;
    std::uint64_t net;
    std::uint64_t scoped;
  };
  // File-system rights up to MAKE_SYM (1), REFER (2), TRUNCATE (3), IOCTL_DEV (5); TCP bind and
  // connect from 4; abstract Unix socket and signal scoping from 6.
  const Case cases[] = {
      {1, 0x1fff, 0, 0}, {2, 0x3fff, 0, 0}, {3, 0x7fff, 0, 0}, {4, 0x7fff, 3, 0},
      {5, 0xffff, 3, 0}, {6, 0xffff, 3, 3}, {7, 0xffff, 3, 3},
  };
  for (const auto& c : cases) {
    const auto plan = plan_for_abi(c.abi);
    ASSERT_TRUE(plan.has_value()) << c.abi;
    EXPECT_EQ(plan->handled_fs, c.fs) << c.abi;
    EXPECT_EQ(plan->handled_net, c.net) << c.abi;
    EXPECT_EQ(plan->scoped, c.scoped) << c.abi;
  }
}

TEST(LandlockPlan, RulesetBuildsOnEveryAbiUpToTheKernels) {
  const int kernel_abi = abi_version();
  if (kernel_abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  // Starts at 1 because ABI 0 has no plan, and stops at the kernel's ABI because a kernel refuses
  // rights it does not know.
  for (int abi = 1; abi <= kernel_abi; ++abi) {
    const auto plan = plan_for_abi(abi);
    ASSERT_TRUE(plan.has_value());
    const auto ruleset = build_ruleset(*plan, Grants{"/proc/self/exe", std::nullopt, "/tmp", true});
    ASSERT_TRUE(ruleset.has_value()) << "ABI " << abi << ": " << ruleset.error();
    EXPECT_TRUE(*ruleset);
  }
}

}  // namespace
}  // namespace vorhal::sandbox::landlock
