/*
 * Checks two small helpers: the time limit left for a command and the tag that stands for a peer
 * address in text.
 */
#include <gtest/gtest.h>

#include "helper/util/command_limit.hpp"
#include "helper/util/qb_addr_tag.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;

TEST(CommandLimit, RemainderOfTheBudgetButNeverUnderOneSecond) {
  EXPECT_EQ(commandLimit(std::nullopt, 5s), std::nullopt);
  // Just above the floor, 20 s less 18999999 us leaves 1000001 us and is kept; just below it, 20 s
  // less 19000001 us leaves 999999 us and is raised to 1 s.
  struct Case {
    std::chrono::nanoseconds budget, elapsed, want;
  } cases[] = {
      {20s, 5s, 15s},        {20s, 19500ms, 1s}, {20s, 19s, 1s}, {20s, 18999999us, 1000001us},
      {20s, 19000001us, 1s}, {20s, 25s, 1s},  // already over budget
      {20s, 0s, 20s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandLimit(c.budget, c.elapsed), c.want) << c.elapsed.count();
  }
}

// Expected values computed independently with a reference FNV-1a 32.
TEST(QbAddrTag, Fnv1a32OfTheUtf8BytesInDecimal) {
  // No address and an empty one hash zero bytes, which leaves the FNV-1a start value.
  EXPECT_EQ(qbAddrTag(std::nullopt), "peer 2166136261");
  EXPECT_EQ(qbAddrTag(""), "peer 2166136261");
  EXPECT_EQ(qbAddrTag("203.0.113.7"), "peer 2412736736");
  EXPECT_EQ(qbAddrTag("vpn.example.net"), "peer 570549050");
  // One character in two bytes above 0x7f, so a hash that sign-extends its bytes gives another
  // number.
  EXPECT_EQ(qbAddrTag("\xc3\xbc"), "peer 295556170");
}

}  // namespace
}  // namespace qb::helper
