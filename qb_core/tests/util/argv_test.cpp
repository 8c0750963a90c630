/*
 * Checks that argv flattens text, integers and string vectors into one argument list, in the order
 * given.
 */
#include "qb_core/util/argv.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Argv, TakesTextNumbersAndSplicedVectors) {
  std::string device = "vpn_vpn";
  const std::string_view verb = "set";
  std::vector<std::string> extra{"proto", "157"};
  std::uint16_t port = 443;
  // The vector lands in place between its neighbours, and the empty one adds no argument, not even
  // an empty string.
  EXPECT_EQ(
      argv("link", verb, "dev", device, "mtu", 1400, extra, "port", port, std::vector<std::string>{}, -1L),
      (std::vector<std::string>{"link", "set", "dev", "vpn_vpn", "mtu", "1400", "proto", "157", "port", "443",
                                "-1"}));
  EXPECT_EQ(extra.size(), 2u) << "a named vector is copied, not moved from";
  EXPECT_TRUE(argv().empty());
}

}  // namespace
}  // namespace qb
