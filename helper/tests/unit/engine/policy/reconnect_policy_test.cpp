/*
 * Checks how reconnects are timed and which server or endpoint each attempt goes to. The delay
 * comes from a backoff step and a jitter draw, while the target comes from the number of attempts,
 * and the two counters can move apart. A policy runs either on a primary and fallback pair or on a
 * list of direct and relay endpoints. The tests step it with nextAttempt, nextEndpoint and
 * skipEndpoint, then reset it and look at the order that follows. Most fix the jitter at 0 so that
 * delays are exact.
 */
#include "helper/engine/policy/reconnect_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace qb::helper {
namespace {

using std::chrono::milliseconds;

// Captures the value by copy, so the returned source stays valid after this call returns.
JitterSource fixedJitter(double x) {
  return [x] { return x; };
}

// Leaves tlsName unset, which lets the tests see the host take its place.
VpnServer server(std::string id, std::string host, int port = 443) {
  VpnServer s;
  s.id = std::move(id);
  s.host = std::move(host);
  s.port = port;
  s.label = "label of " + s.id;
  return s;
}

// The TLS name is derived from the dial name but differs from it, so a mix-up of the two fields
// breaks equality.
ReconnectEndpoint entry(std::string id, std::string dial, bool relay = false) {
  return ReconnectEndpoint{std::move(id), dial, dial + ".tls", 443, relay};
}

// Reduces entries to their dial names, which the tests keep distinct within a list because ids may
// repeat.
std::vector<std::string> dials(const std::vector<ReconnectEndpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.dial);
  return out;
}

// The delay is 1000 ms doubled per step, capped at 180000, then reduced by up to a fifth and
// rounded up. Step 3 with jitter 0.999999 gives 8000 * 0.8000002 = 6400.0016, hence 6401. Step 8
// would be 256000 and meets the cap. The largest step must not overflow the doubling, and a
// negative step counts as 0. NaN is treated as jitter 0, so it gives the full 8000.
TEST(RetryDelay, BaseDoublesToTheCapLessAFifthOfJitter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::int64_t step;
    double jitter;
    std::int64_t ms;
  };
  const std::vector<Case> cases = {
      {0, 0, 1'000},
      {0, 0.5, 900},
      {3, 0.999999, 6'401},
      {7, 0, 128'000},
      {8, 0, 180'000},
      {9, 0, 180'000},
      {20, 0.999999, 144'001},
      {std::numeric_limits<std::int64_t>::max(), 0, 180'000},
      {-1, 0, 1'000},
      // Jitter outside [0, 1) is clamped.
      {3, nan, 8'000},
      {3, -1, 8'000},
      {3, -inf, 8'000},
      {3, 2, 6'401},
      {3, 1, 6'401},
      {3, inf, 6'401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.step << " " << c.jitter);
    EXPECT_EQ(retryDelayMs(c.step, c.jitter), c.ms);
    EXPECT_EQ(retryDelay(c.step, c.jitter), milliseconds(c.ms));
  }
}

TEST(RetryDelay, RandomJitterStaysInItsRange) {
  for (int i = 0; i < 1000; ++i) {
    const double x = randomJitter();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
  }
  // No jitter source is passed, so the policy draws its own. Since jitter stays below 1, the first
  // delay is above 800 ms and can reach 1000 ms only at the top.
  ReconnectPolicy policy(server("a", "a.example"), server("b", "b.example"));
  const milliseconds first = policy.nextAttempt().delay;
  EXPECT_GT(first, milliseconds(800));
  EXPECT_LE(first, milliseconds(1000));
}

TEST(ReconnectEndpoint, FromServerServerTextAndEquality) {
  VpnServer named = server("buc-1", "de1.example.net", 992);
  const ReconnectEndpoint a = ReconnectEndpoint::fromServer(named);
  // With no TLS name on the server, the host is used for both dialing and the certificate name.
  EXPECT_EQ(a, (ReconnectEndpoint{"buc-1", "de1.example.net", "de1.example.net", 992, false}));
  named.tlsName = "cert.example.net";
  EXPECT_EQ(ReconnectEndpoint::fromServer(named).tlsName, "cert.example.net");

  // Turning an endpoint back into a server loses detail: the label becomes the id, and the TLS
  // name and relay flag are not carried over.
  const ReconnectEndpoint relay{"buc-2", "203.0.113.9", "r.example.net", 443, true};
  const VpnServer back = relay.server();
  EXPECT_EQ(back.id, "buc-2");
  EXPECT_EQ(back.host, "203.0.113.9");
  EXPECT_EQ(back.port, 443);
  EXPECT_EQ(back.label, "buc-2");
  EXPECT_FALSE(back.tlsName);
  EXPECT_EQ(a.toString(), "ReconnectEndpoint(buc-1, de1.example.net:992)");
  EXPECT_EQ(relay.toString(), "ReconnectEndpoint(buc-2, 203.0.113.9:443, relay)");

  ReconnectEndpoint direct = relay;
  direct.relay = false;
  ReconnectEndpoint otherName = relay;
  otherName.tlsName = "other";
  EXPECT_NE(direct, relay);
  EXPECT_NE(otherName, relay);
  // Two of the four entries are equal, so three remain. The relay flag and the TLS name both count
  // towards identity, even when id, host and port match.
  std::unordered_set<ReconnectEndpoint> set{relay, relay, direct, otherName};
  EXPECT_EQ(set.size(), 3u);
}

TEST(ReconnectPolicy, DelaysGrowToTheCapAndRestartFromTheShortest) {
  ReconnectPolicy policy(server("a", "a.example"), server("b", "b.example"), fixedJitter(0));
  std::vector<std::int64_t> seconds;
  for (int i = 0; i < 11; ++i) seconds.push_back(policy.nextAttempt().delay.count() / 1000);
  // Steps 0 to 7 give 1 to 128 seconds, and step 8 gives the capped 180 from then on.
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 180, 180, 180}));
  // The step stops at 8 once the cap is reached, while attempts goes on to 11.
  EXPECT_EQ(policy.backoffStep(), 8);
  EXPECT_EQ(policy.attempts(), 11);

  // Restarts only the delay. The attempt count stays, so the place in the server order is not
  // lost.
  policy.restartBackoff();
  EXPECT_EQ(policy.attempts(), 11);
  EXPECT_EQ(policy.nextAttempt().delay, milliseconds(1000));
  EXPECT_EQ(policy.nextAttempt().delay, milliseconds(2000));

  // Each delay draws a fresh jitter.
  std::vector<double> draws = {0.5, 0.0, 0.999999};
  std::size_t i = 0;
  // The source captures the index by reference and has three values, so this policy may ask for
  // exactly three delays. The third is 4000 * 0.8000002 = 3200.0008, rounded up to 3201.
  ReconnectPolicy drawn(server("a", "a.example"), server("b", "b.example"), [&] { return draws[i++]; });
  EXPECT_EQ(drawn.nextAttempt().delay, milliseconds(900));
  EXPECT_EQ(drawn.nextAttempt().delay, milliseconds(2000));
  EXPECT_EQ(drawn.nextAttempt().delay, milliseconds(3201));
}

TEST(ReconnectPolicy, ServerPairsGoPrimaryTwiceThenFallbackTwice) {
  const VpnServer a = server("a", "a.example");
  const VpnServer b = server("b", "b.example", 992);
  ReconnectPolicy policy(a, b, fixedJitter(0));
  EXPECT_FALSE(policy.endpointMode());
  EXPECT_EQ(policy.attemptOrder(), (std::vector<ReconnectEndpoint>{ReconnectEndpoint::fromServer(a),
                                                                   ReconnectEndpoint::fromServer(b)}));

  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) order.push_back(policy.nextAttempt().server.id);
  // Each server gets two attempts in a row, so attempts 0 and 1 go to the primary, 2 and 3 to the
  // fallback, and 4 starts over.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "b", "b", "a", "a"}));

  // nextEndpoint walks the same order; reset starts it again at the primary.
  policy.reset();
  EXPECT_EQ(policy.nextEndpoint().endpoint, ReconnectEndpoint::fromServer(a));
  EXPECT_EQ(policy.nextEndpoint().endpoint, ReconnectEndpoint::fromServer(a));
  const ReconnectStep third = policy.nextEndpoint();
  EXPECT_EQ(third.endpoint, ReconnectEndpoint::fromServer(b));
  // The third step after the reset is step 2, so the delay is 1000 * 4.
  EXPECT_EQ(third.delay, milliseconds(4000));

  // A connected endpoint changes nothing but the counters in this mode.
  policy.reset(ReconnectEndpoint::fromServer(b));
  EXPECT_EQ(policy.attempts(), 0);
  EXPECT_EQ(policy.backoffStep(), 0);
  EXPECT_FALSE(policy.directOnly());
  // Although b was the connected endpoint, the next attempt goes to the primary.
  EXPECT_EQ(policy.nextAttempt().server, a);
}

TEST(ReconnectPolicy, EndpointModeSplitsDirectAndRelayEntries) {
  const auto a = entry("x", "a");
  const auto b = entry("y", "b");
  const auto r1 = entry("z", "r1", true);
  const auto r2 = entry("x", "r2", true);

  // The relays are mixed in on purpose: direct entries must move ahead of them while each group
  // keeps its given order. The primary is then the first direct entry, not the first one passed
  // in.
  auto policy = ReconnectPolicy::endpoints({r1, a, r2, b}, fixedJitter(0));
  EXPECT_TRUE(policy.endpointMode());
  EXPECT_EQ(dials(policy.attemptOrder()), (std::vector<std::string>{"a", "b", "r1", "r2"}));
  EXPECT_EQ(dials(policy.cycle()), (std::vector<std::string>{"a", "b", "r1", "r2"}));
  EXPECT_EQ(policy.primary(), a.server());
  EXPECT_EQ(policy.fallback(), b.server());

  // The fallback is the first entry of another server, relays included.
  auto sameDirect = ReconnectPolicy::endpoints({entry("x", "a"), entry("x", "a2"), r1});
  EXPECT_EQ(sameDirect.fallback().id, "z");
  // One server everywhere: the fallback is the primary.
  auto one = ReconnectPolicy::endpoints({entry("x", "a"), entry("x", "a2"), r2});
  EXPECT_EQ(one.fallback(), one.primary());

  // Relays only: the cycle is the relay list.
  auto relays = ReconnectPolicy::endpoints({r1, r2}, fixedJitter(0));
  EXPECT_EQ(relays.primary(), r1.server());
  EXPECT_EQ(dials(relays.cycle()), (std::vector<std::string>{"r1", "r2"}));
  // Here the entry changes on every attempt and wraps after the last one, unlike the pair mode
  // with its two attempts per server.
  EXPECT_EQ(relays.nextEndpoint().endpoint, r1);
  EXPECT_EQ(relays.nextEndpoint().endpoint, r2);
  EXPECT_EQ(relays.nextEndpoint().endpoint, r1);

  try {
    (void)ReconnectPolicy::endpoints({});
    // Reached only if the empty list was accepted; the policy has to throw instead, since it would
    // have no primary.
    ADD_FAILURE() << "made";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "endpoints: must not be empty");
  }
}

TEST(ReconnectPolicy, ResetPutsTheConnectedEntryFirst) {
  const auto a = entry("x", "a");
  const auto b = entry("y", "b");
  const auto r = entry("z", "r", true);

  // A direct entry connected: relays leave the cycle.
  auto policy = ReconnectPolicy::endpoints({a, b, r}, fixedJitter(0));
  // Two attempts move the counters off zero, so the check after the reset shows that they were
  // cleared.
  policy.nextEndpoint();
  policy.nextEndpoint();
  policy.reset(b);
  EXPECT_TRUE(policy.directOnly());
  EXPECT_EQ(policy.attempts(), 0);
  EXPECT_EQ(dials(policy.cycle()), (std::vector<std::string>{"b", "a"}));
  std::vector<std::string> walked;
  for (int i = 0; i < 3; ++i) walked.push_back(policy.nextEndpoint().endpoint.dial);
  // The walk wraps from a back to b without visiting the relay.
  EXPECT_EQ(walked, (std::vector<std::string>{"b", "a", "b"}));
  // The first pass still holds every entry.
  EXPECT_EQ(dials(policy.attemptOrder()), (std::vector<std::string>{"b", "a", "r"}));

  // A relay connected: it leads the relays and the cycle keeps them.
  const auto r1 = entry("y", "r1", true);
  const auto r2 = entry("z", "r2", true);
  auto viaRelay = ReconnectPolicy::endpoints({a, r1, r2}, fixedJitter(0));
  viaRelay.reset(r2);
  EXPECT_FALSE(viaRelay.directOnly());
  // The direct entry stays in front even though a relay connected; only the order among the relays
  // changes.
  EXPECT_EQ(dials(viaRelay.cycle()), (std::vector<std::string>{"a", "r2", "r1"}));

  // An entry the policy does not hold reorders nothing.
  auto unknown = ReconnectPolicy::endpoints({a, r1, r2}, fixedJitter(0));
  unknown.reset(entry("q", "elsewhere", true));
  EXPECT_EQ(dials(unknown.cycle()), (std::vector<std::string>{"a", "r1", "r2"}));
  // No entry: counters only.
  unknown.nextEndpoint();
  // One attempt has already used a, so without the reset the next endpoint would be r1.
  unknown.reset();
  EXPECT_EQ(unknown.nextEndpoint().endpoint, a);
}

TEST(ReconnectPolicy, SkipEndpointMovesOnWithoutGrowingTheBackoff) {
  const auto a = entry("x", "a");
  const auto b = entry("y", "b");
  auto policy = ReconnectPolicy::endpoints({a, b}, fixedJitter(0));
  for (int i = 0; i < 4; ++i) policy.nextEndpoint();  // steps 0..3
  // Four attempts have been made, so index 4 in a list of two is a again. The skip raises the
  // attempt count to 5 but leaves the backoff at step 4.
  EXPECT_EQ(policy.skipEndpoint(), a);
  EXPECT_EQ(policy.attempts(), 5);
  const ReconnectStep next = policy.nextEndpoint();
  EXPECT_EQ(next.endpoint, b);
  EXPECT_EQ(next.delay, milliseconds(16'000));  // step 4

  // Server-pair mode: the skip still counts towards the pair order.
  const VpnServer p = server("a", "a.example");
  const VpnServer f = server("b", "b.example");
  ReconnectPolicy pair(p, f, fixedJitter(0));
  // The skip uses up the first of the primary's two turns. The next attempt takes the second at
  // the shortest delay, and the skip after that lands on the fallback.
  EXPECT_EQ(pair.skipEndpoint(), ReconnectEndpoint::fromServer(p));
  const ReconnectAttempt second = pair.nextAttempt();
  EXPECT_EQ(second.server, p);
  EXPECT_EQ(second.delay, milliseconds(1000));
  EXPECT_EQ(pair.skipEndpoint(), ReconnectEndpoint::fromServer(f));
}

}  // namespace
}  // namespace qb::helper
