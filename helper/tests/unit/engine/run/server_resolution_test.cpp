/*
 * Checks how server names become IPv4 addresses and how endpoint tables are reduced, mostly with a
 * scripted look-up and a manual clock instead of real DNS and waiting. The fixture's resolver
 * calls into the script, which reads its reply table at each look-up, so a test changes the
 * outcome by editing `replies` between resolves. One resolver lasts through a test body, so what
 * earlier resolves left remembered shapes later ones and the order of calls matters. The tests at
 * the end ask the system for localhost and run the two table functions on fixed input.
 */
#include "helper/engine/run/server_resolution.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "qb_core/runtime/completer.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ResolvedIps = std::vector<std::string>;

// How the scripted look-up answers one name.
enum class ResolveStep { answer, fail, hang };

struct ScriptedLookUp {
  struct Reply {
    ResolveStep step = ResolveStep::fail;
    ResolvedIps addresses;
  };
  std::map<std::string, Reply> replies;  // absent: fails
  std::map<std::string, int> asked;
  rt::Completer<void> never;  // completed by no one: a look-up that never answers

  // The returned function keeps a pointer to this object, so the object must stay in place and
  // outlive each look-up started through it.
  SystemHostResolver::LookUp fn() {
    return [this](std::string host) -> asio::awaitable<ResolvedIps> {
      ++asked[host];
      // Copied into the coroutine's frame: after the wait below only this local is read, so later
      // edits to `replies`, or the end of the closure, do not matter.
      Reply reply = replies.contains(host) ? replies[host] : Reply{};
      if (reply.step == ResolveStep::hang) co_await never.wait();
      // A hang that was ever resumed would also end here as a failure, since its step is not
      // `answer`.
      if (reply.step != ResolveStep::answer)
        throw boost::system::system_error(asio::error::host_not_found, "Failed host lookup");
      co_return reply.addresses;
    };
  }
};

const KnownIps kResolverTestKnown = {{"known.vpn.test", {"203.0.113.1", "203.0.113.2"}}};

// Members are built from top to bottom and destroyed in reverse, so the manual clock is in place
// before the io context, and `lookUp` exists before the resolver that is handed a function
// pointing into it.
class SystemHostResolverTest : public ::testing::Test {
 protected:
  // The 60 s allowance is well above the resolver's own five-second limit, so a hanging look-up
  // still returns its fallback through here.
  ResolvedIps resolve(const std::string& host) {
    return qb::testing::runFor(io, resolver->resolve(host), 60s);
  }

  rt::ManualClock::Scope clock;
  asio::io_context io;
  ScriptedLookUp lookUp;
  // Held by pointer so that a test can destroy the resolver while `io` still has its work pending.
  std::unique_ptr<SystemHostResolver> resolver =
      std::make_unique<SystemHostResolver>(lookUp.fn(), kResolverTestKnown);
};

TEST_F(SystemHostResolverTest, LiteralsAnswerThemselvesWithoutALookUp) {
  struct Case {
    const char* host;
    ResolvedIps expected;
  } cases[] = {
      {"192.0.2.9", {"192.0.2.9"}}, {"0.0.0.0", {"0.0.0.0"}}, {"::1", {}},
      {"2001:db8::7", {}},          {"::ffff:192.0.2.9", {}},  // IPv6 in form: no IPv4 answer
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.host), c.expected) << c.host;
  // Covers the IPv6 forms too: they give an empty result without a look-up, not after a failed
  // one.
  EXPECT_TRUE(lookUp.asked.empty());
}

TEST_F(SystemHostResolverTest, KeepsOnlyIpv4AnswersInOrderAndRemembersThem) {
  // Only two of the five survive. They are scripted with .2 before .1, so a resolver that sorted
  // its answers would fail the check.
  lookUp.replies["mixed.vpn.test"] = {
      ResolveStep::answer, {"2001:db8::5", "198.51.100.2", "::ffff:1.2.3.4", "198.51.100.1", "junk"}};
  EXPECT_EQ(resolve("mixed.vpn.test"), (ResolvedIps{"198.51.100.2", "198.51.100.1"}));
  // A live answer beats the built-in table, and becomes the name's fallback.
  lookUp.replies["known.vpn.test"] = {ResolveStep::answer, {"198.51.100.9"}};
  EXPECT_EQ(resolve("known.vpn.test"), ResolvedIps{"198.51.100.9"});
  // From here each look-up fails, so the answers below can only be remembered ones; for the known
  // name .9 must win over the built-in 203.0.113 pair.
  lookUp.replies.clear();
  EXPECT_EQ(resolve("mixed.vpn.test"), (ResolvedIps{"198.51.100.2", "198.51.100.1"}));
  EXPECT_EQ(resolve("known.vpn.test"), ResolvedIps{"198.51.100.9"});
  // A newer good answer replaces the remembered one.
  lookUp.replies["mixed.vpn.test"] = {ResolveStep::answer, {"198.51.100.3"}};
  EXPECT_EQ(resolve("mixed.vpn.test"), ResolvedIps{"198.51.100.3"});
  lookUp.replies.clear();
  EXPECT_EQ(resolve("mixed.vpn.test"), ResolvedIps{"198.51.100.3"});
}

// Every way a look-up can come back empty-handed falls back the same way:
// the remembered answer for exactly this text, then the built-in addresses of
// the lower-cased name, then nothing.
TEST_F(SystemHostResolverTest, EmptyHandedLookUpsFallBackByTheCaseRules) {
  const ScriptedLookUp::Reply emptyHanded[] = {
      {ResolveStep::answer, {}},
      {ResolveStep::answer, {"2001:db8::1", "fe80::2"}},  // IPv6 only
      {ResolveStep::fail, {}},
      {ResolveStep::hang, {}},
  };
  struct Case {
    const char* host;
    ResolvedIps expected;
  } cases[] = {
      {"cached.vpn.test", {"198.51.100.7"}},
      {"CACHED.vpn.test", {}},  // remembered under another letter case only
      {"known.vpn.test", {"203.0.113.1", "203.0.113.2"}},
      {"KNOWN.Vpn.Test", {"203.0.113.1", "203.0.113.2"}},
      {"unknown.vpn.test", {}},
      {"", {}},
  };
  // Has to be resolved before the loop, which overwrites this reply. The name then expects .7 in
  // all four rounds, so an empty-handed look-up must not erase what is remembered.
  lookUp.replies["cached.vpn.test"] = {ResolveStep::answer, {"198.51.100.7"}};
  ASSERT_EQ(resolve("cached.vpn.test"), ResolvedIps{"198.51.100.7"});

  for (std::size_t i = 0; i < std::size(emptyHanded); ++i) {
    for (const auto& c : cases) {
      lookUp.replies[c.host] = emptyHanded[i];
      EXPECT_EQ(resolve(c.host), c.expected) << "reply kind " << i << ", host " << c.host;
    }
  }
}

TEST_F(SystemHostResolverTest, ALookUpThatNeverAnswersEndsAtFiveSeconds) {
  lookUp.replies["silent.vpn.test"] = {ResolveStep::hang, {}};
  lookUp.replies["known.vpn.test"] = {ResolveStep::hang, {}};
  // Optional, to tell a resolve still running from one that finished with no addresses, which is
  // what `silent` ends with.
  std::optional<ResolvedIps> silent, known;
  auto start = rt::LoopClock::now();
  asio::co_spawn(io, resolver->resolve("silent.vpn.test"),
                 [&](std::exception_ptr, ResolvedIps v) { silent = v; });
  asio::co_spawn(io, resolver->resolve("known.vpn.test"),
                 [&](std::exception_ptr, ResolvedIps v) { known = v; });
  qb::testing::settle(io);
  // One millisecond short of the limit; the next step lands exactly on 5000 ms.
  qb::testing::advance(io, 4999ms);
  EXPECT_FALSE(silent || known);
  qb::testing::advance(io, 1ms);
  ASSERT_TRUE(silent && known);
  // Both resolves wait side by side: one after the other would take 10 s.
  EXPECT_EQ(rt::LoopClock::now() - start, 5s);
  EXPECT_EQ(*silent, ResolvedIps{});
  EXPECT_EQ(*known, (ResolvedIps{"203.0.113.1", "203.0.113.2"}));
}

TEST_F(SystemHostResolverTest, AResolveOutlivingItsResolverTouchesNothingFreed) {
  lookUp.replies["known.vpn.test"] = {ResolveStep::hang, {}};
  std::optional<ResolvedIps> got;
  asio::co_spawn(io, resolver->resolve("known.vpn.test"),
                 [&](std::exception_ptr, ResolvedIps v) { got = v; });
  qb::testing::settle(io);
  // The look-up is still hanging here, so the five-second limit and the fallback to the built-in
  // addresses must both work without the resolver object.
  resolver.reset();
  qb::testing::advance(io, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ResolvedIps{"203.0.113.1", "203.0.113.2"}));
}

TEST_F(SystemHostResolverTest, RemembersABoundedNumberOfNamesOldestFirstOut) {
  auto nameOf = [](std::size_t i) { return "n" + std::to_string(i) + ".vpn.test"; };
  // Runs up to and including the limit, so one name too many is stored: with a limit of 3, n0 to
  // n3 are resolved and n0 drops out.
  for (std::size_t i = 0; i <= SystemHostResolver::kCacheLimit; ++i) {
    lookUp.replies[nameOf(i)] = {ResolveStep::answer, {"198.51.100.1"}};
    ASSERT_EQ(resolve(nameOf(i)), ResolvedIps{"198.51.100.1"});
  }
  lookUp.replies.clear();
  EXPECT_EQ(resolve(nameOf(0)), ResolvedIps{});
  // Still there, so just one name was dropped, and the failed resolve of n0 took no place in the
  // cache.
  EXPECT_EQ(resolve(nameOf(1)), ResolvedIps{"198.51.100.1"});
  EXPECT_EQ(resolve(nameOf(SystemHostResolver::kCacheLimit)), ResolvedIps{"198.51.100.1"});
}

// Uses the real system look-up and real names, so it checks only that there is an answer and that
// it is IPv4, not which address comes back.
TEST(SystemHostResolverSystem, LooksUpIpv4AddressesOfTheSystem) {
  asio::io_context io;
  SystemHostResolver resolver;
  auto local = qb::testing::runFor(io, resolver.resolve("localhost"), 10s);
  ASSERT_FALSE(local.empty());
  for (const auto& a : local) EXPECT_TRUE(isIpv4Literal(a)) << a;
}

TEST(KnownIpsByName, MapsEachNameOfAServerToItsAddressesInTableOrder) {
  using K = EndpointKind;
  const std::vector<ServerEndpoint> table = {
      {"s1", "One.VPN.test", "One.VPN.test", K::directName},  // before its address: still mapped
      {"s1", "192.0.2.1", "one.vpn.test", K::directIp},
      {"s2", "192.0.2.2", "two.vpn.test", K::directIp},
      {"s2", "two.vpn.test", "two.vpn.test", K::directName},
      {"s2", "192.0.2.3", "two.vpn.test", K::directIp},
      {"s1", "shared.vpn.test", "shared.vpn.test", K::directName},
      {"s2", "SHARED.vpn.test", "SHARED.vpn.test", K::directName},  // later entry wins
      {"s3", "three.vpn.test", "three.vpn.test", K::directName},    // server without an address
      {"s1", "relay.vpn.test", "one.vpn.test", K::relay},
  };
  // Keys are lower-cased, and each direct name gets all addresses of its server: s2 owns .2 and
  // .3, so `shared`, claimed last by s2, gets both and not .1 from s1. The name of s3 is absent
  // rather than mapped to an empty list, and the relay's name is absent too.
  const KnownIps expected = {
      {"one.vpn.test", {"192.0.2.1"}},
      {"two.vpn.test", {"192.0.2.2", "192.0.2.3"}},
      {"shared.vpn.test", {"192.0.2.2", "192.0.2.3"}},
  };
  EXPECT_EQ(knownIpsByName(table), expected);
  EXPECT_TRUE(knownIpsByName({}).empty());
}

TEST(OnePerServer, KeepsEachServersFirstWantedEntryElseItsFirst) {
  auto entry = [](const char* server, const char* dial) {
    return ReconnectEndpoint{server, dial, dial, 443, false};
  };
  const auto a1 = entry("A", "a1"), a2 = entry("A", "a2"), a3 = entry("A", "a3");
  const auto b1 = entry("B", "b1"), b2 = entry("B", "b2");
  // `resolvable` lists the dial texts the predicate accepts. A server's place comes from its first
  // entry, even when a later one is kept: in b1, a1, b2, a2 with b2 and a2 wanted, b1 puts B
  // first, so the result is b2, a2.
  struct Case {
    const char* name;
    std::vector<ReconnectEndpoint> entries;
    std::set<std::string> resolvable;
    std::vector<ReconnectEndpoint> expected;
  } cases[] = {
      {"resolvable later entry", {a1, a2, b1}, {"a2"}, {a2, b1}},
      {"first wanted stays", {a1, a2, a3}, {"a2", "a3"}, {a2}},
      {"none wanted", {a1, a2, b1, b2}, {}, {a1, b1}},
      {"all wanted", {a1, a2, b1, b2}, {"a1", "a2", "b1", "b2"}, {a1, b1}},
      {"servers in order of first appearance", {b1, a1, b2, a2}, {"b2", "a2"}, {b2, a2}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got =
        onePerServer(c.entries, [&](const ReconnectEndpoint& e) { return c.resolvable.contains(e.dial); });
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qb::helper
