/*
 * Pins down how the platform layer's records compare and how they describe themselves in text.
 * Routes are built through one small helper, then compared, printed and diffed against an earlier
 * route; leases, network exceptions and command results are built directly and checked through
 * their own text forms. A route's full text form shows its addresses, while the change text and
 * the lease text leave them out, so a changed string here can mean that addresses have begun to
 * show.
 */
#include <gtest/gtest.h>

#include "helper/platform/dhcp_lease.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/platform/physical_route.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {
namespace {

PhysicalRoute route(std::optional<std::string> gw, std::string dev,
                    std::optional<std::string> src = std::nullopt) {
  return PhysicalRoute{std::move(gw), std::move(dev), std::move(src)};
}

TEST(PhysicalRoute, EqualityIgnoresAMissingSource) {
  // A missing source matches in both operand orders. This makes equality non-transitive: source
  // .10 equals no source, no source equals .11, yet .10 differs from .11, so these routes do not
  // suit containers that need a true equivalence.
  EXPECT_EQ(route("192.0.2.1", "eth0", "192.0.2.10"), route("192.0.2.1", "eth0"));
  EXPECT_EQ(route("192.0.2.1", "eth0"), route("192.0.2.1", "eth0", "192.0.2.10"));
  EXPECT_EQ(route(std::nullopt, "wg0"), route(std::nullopt, "wg0"));
  EXPECT_NE(route("192.0.2.1", "eth0", "192.0.2.10"), route("192.0.2.1", "eth0", "192.0.2.11"));
  EXPECT_NE(route("192.0.2.1", "eth0"), route("192.0.2.2", "eth0"));
  EXPECT_NE(route("192.0.2.1", "eth0"), route(std::nullopt, "eth0"));
  EXPECT_NE(route("192.0.2.1", "eth0"), route("192.0.2.1", "wlan0"));
}

TEST(PhysicalRoute, TextForm) {
  EXPECT_EQ(route("192.0.2.1", "eth0", "192.0.2.10").toString(),
            "PhysicalRoute(192.0.2.1 dev eth0 src 192.0.2.10)");
  EXPECT_EQ(route(std::nullopt, "ppp0").toString(), "PhysicalRoute(on-link dev ppp0)");
}

TEST(PhysicalRoute, LogChangeNamesNoAddress) {
  struct Case {
    PhysicalRoute previous, next;
    std::string words;
  } cases[] = {
      {route("192.0.2.1", "eth0"), route("192.0.2.1", "eth0"), "the same route"},
      {route("192.0.2.1", "eth0", "192.0.2.9"), route("192.0.2.1", "eth0"), "the same route"},
      {route("192.0.2.1", "eth0"), route("192.0.2.254", "eth0"), "another gateway"},
      {route(std::nullopt, "eth0"), route("192.0.2.1", "eth0"), "gateway on-link -> a gateway"},
      {route("192.0.2.1", "eth0"), route(std::nullopt, "eth0"), "gateway a gateway -> on-link"},
      {route("192.0.2.1", "eth0", "192.0.2.9"), route("192.0.2.1", "eth0", "192.0.2.8"),
       "another source address"},
      {route("192.0.2.1", "eth0", "192.0.2.9"), route("198.51.100.1", "wlan0", "198.51.100.7"),
       "device eth0 -> wlan0, another gateway, another source address"},
      {route(std::nullopt, "eth0"), route("192.0.2.1", "wlan0"),
       "device eth0 -> wlan0, gateway on-link -> a gateway"},
  };
  // The newer route is the object and the older one the argument; swapping them would turn "device
  // eth0 -> wlan0" around.
  for (const auto& c : cases) {
    EXPECT_EQ(c.next.logChange(c.previous), c.words) << c.previous.toString() << " -> " << c.next.toString();
  }
}

TEST(PlatformRecords, TextFormsNameNoAddress) {
  DhcpLease lease{"203.0.113.5", 24, "203.0.113.1", {"203.0.113.1", "198.51.100.53"}};
  EXPECT_EQ(lease.toString(), "DhcpLease(/24 with a router, 2 DNS)");
  DhcpLease bare{"203.0.113.5", 32, std::nullopt, {}};
  EXPECT_EQ(bare.toString(), "DhcpLease(/32, 0 DNS)");

  EXPECT_EQ(NetworkSetupException("no ip").toString(), "NetworkSetupException(no ip)");
  EXPECT_EQ(NetworkStepFailed("route add failed").toString(), "NetworkStepFailed(route add failed)");
  EXPECT_STREQ(NetworkStepFailed("x").what(), "x");

  CommandResult r;
  r.exitCode = -1;
  r.timedOut = true;
  EXPECT_EQ(r.toString(), "CommandResult(-1)");
  EXPECT_FALSE(r.ok());
  // The exit code keeps its default here, with which a plain CommandResult is ok(), so the
  // cancelled flag alone has to make the result fail.
  CommandResult zeroButCancelled;
  zeroButCancelled.cancelled = true;
  EXPECT_FALSE(zeroButCancelled.ok());
  EXPECT_TRUE(CommandResult{}.ok());
}

}  // namespace
}  // namespace qb::helper
