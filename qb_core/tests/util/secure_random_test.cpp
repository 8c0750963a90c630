#include "qb_core/util/secure_random.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace qb {
namespace {

TEST(SecureRandom, UniformBelowHasNoModuloBias) {
  // For each bound, a modulo mapping of a byte, a 32-bit or a 64-bit draw
  // would put about half of all draws below `low`; uniform draws put `share`.
  struct Case {
    std::uint64_t bound;
    std::uint64_t low;
    double share;
  } cases[] = {
      {171, 85, 85.0 / 171},
      {3ull << 30, 1ull << 30, 1.0 / 3},
      {3ull << 62, 1ull << 62, 1.0 / 3},
  };
  for (const auto& c : cases) {
    const int n = 100000;
    int below = 0;
    for (int i = 0; i < n; ++i) {
      std::uint64_t x = uniformBelow(secureRandom(), c.bound);
      ASSERT_LT(x, c.bound);
      below += x < c.low;
    }
    double share = below / static_cast<double>(n);
    EXPECT_NEAR(share, c.share, 0.02) << c.bound;
  }
}

TEST(SecureRandom, ShuffleMakesEveryOrderEquallyLikely) {
  std::map<std::vector<int>, int> counts;
  const int n = 60000;
  for (int i = 0; i < n; ++i) {
    std::vector<int> v{1, 2, 3};
    shuffle(v, secureRandom());
    ++counts[v];
  }
  ASSERT_EQ(counts.size(), 6u);
  for (const auto& [order, count] : counts) {
    double share = count / static_cast<double>(n);
    EXPECT_GT(share, 0.15);
    EXPECT_LT(share, 0.185);
  }
}

}  // namespace
}  // namespace qb
