/*
 * Tests two decisions taken around connecting: whether an error is a failed name look-up, and
 * whether the machine has an IPv4 route. Look-ups run through the real resolver on an io_context,
 * with names chosen to be answered locally. The route check is given its interface listing as a
 * callable, so made-up addresses or a thrown error can replace the machine's own.
 */
#include "qb_core/net/name_resolution.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "qb_core/net/ipv4_route.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(NameResolution, RecognisesLookUpFailuresOnly) {
  // The operating system's text decides, whatever its letter case.
  EXPECT_TRUE(isNameResolutionFailure(
      boost::system::system_error(boost::system::error_code(EAI_AGAIN, nameResolutionCategory()))));
  EXPECT_TRUE(isNameResolutionFailure(
      boost::system::system_error(boost::system::error_code(EAI_NONAME, nameResolutionCategory()))));
  // The code here is a plain I/O error, so the match can come only from the text.
  EXPECT_TRUE(isNameResolutionFailure(std::system_error(std::error_code(EIO, std::generic_category()),
                                                        "TEMPORARY FAILURE IN NAME RESOLUTION")));
  EXPECT_FALSE(isNameResolutionFailure(boost::system::system_error(asio::error::timed_out)));
  EXPECT_FALSE(isNameResolutionFailure(boost::system::system_error(asio::error::connection_refused)));
  EXPECT_FALSE(isNameResolutionFailure(rt::TimeoutError()));
  // Only a socket error qualifies, whatever its text.
  EXPECT_FALSE(isNameResolutionFailure(std::runtime_error("name resolution")));
  // A null pointer holds nothing to inspect, and rethrowing one would be undefined behaviour.
  EXPECT_FALSE(isNameResolutionFailure(std::exception_ptr()));
}

TEST(NameResolution, LiteralsNeedNoLookUpAndBadNamesFailAsLookUps) {
  asio::io_context io;
  auto v6 = testing::runFor(io, resolveHost("[::1]"), 5s);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_TRUE(v6[0].is_loopback());
  auto local = testing::runFor(io, resolveHost("localhost"), 10s);
  EXPECT_FALSE(local.empty());
  // Asked for IPv4 only, a name gives no IPv6 address; a literal is still itself.
  auto local4 = testing::runFor(io, resolveHost("localhost", AddressFamily::ipv4), 10s);
  // Checked first because the loop below would pass on an empty list.
  EXPECT_FALSE(local4.empty());
  for (const auto& a : local4) EXPECT_TRUE(a.is_v4()) << a.to_string();
  EXPECT_TRUE(testing::runFor(io, resolveHost("::1", AddressFamily::ipv4), 5s).at(0).is_v6());
  try {
    // No look-up that could leave the machine: an empty name fails at once.
    testing::runFor(io, resolveHost(""), 5s);
    // This records a failure without throwing, so the catch below cannot swallow it.
    ADD_FAILURE() << "resolved";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(isNameResolutionFailure(e)) << e.what();
  }
}

TEST(Ipv4Route, UsableAddresses) {
  struct Case {
    const char* address;
    bool usable;
  } cases[] = {
      {"127.0.0.1", false},   {"169.254.10.1", false}, {"192.0.0.1", false},
      {"192.0.0.7", false},   {"192.0.0.8", true},     {"10.0.0.5", true},
      {"192.168.1.20", true}, {"::1", false},          {"2001:db8::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isUsableIpv4(asio::ip::make_address(c.address)), c.usable) << c.address;
}

TEST(Ipv4Route, FirstUsableAddressWinsAndAFailedListingCountsAsARoute) {
  asio::io_context io;
  auto list = [](std::vector<const char*> addresses) {
    // Captured by copy, since the callable outlives the parameter; the pointers stay valid because
    // they point to string literals.
    return [addresses] {
      InterfaceAddresses i{"eth0", {}};
      for (auto a : addresses) i.addresses.push_back(asio::ip::make_address(a));
      return std::vector<InterfaceAddresses>{i};
    };
  };
  EXPECT_TRUE(testing::runFor(io, hasIpv4Route(list({"192.0.0.2", "10.1.2.3"})), 1s));
  EXPECT_FALSE(testing::runFor(io, hasIpv4Route(list({"192.0.0.2"})), 1s));
  EXPECT_FALSE(testing::runFor(io, hasIpv4Route(list({})), 1s));
  // The return type is spelled out because a body that only throws would be deduced as void.
  EXPECT_TRUE(testing::runFor(
      io, hasIpv4Route([]() -> std::vector<InterfaceAddresses> { throw std::runtime_error("netlink"); }),
      1s));
  // The real listing never carries loopback.
  for (const auto& i : listIpv4Interfaces())
    for (const auto& a : i.addresses) EXPECT_FALSE(a.is_loopback()) << i.name;
}

}  // namespace
}  // namespace qb
