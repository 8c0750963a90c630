/*
 * Checks how the controller finds out which network it is on and how long it relies on the answer.
 * The interface names and the direct or proxy route form a cache key, while the names and a
 * looked-up public address form the fingerprint stored under it. A question first tries a fresh
 * cache entry, then considers whether the tunnel may be up, and only then does a lookup, which
 * calls with the same key share. Host plays the machine and counts the lookups. Its providers must
 * be in the dependencies before the controller is made, and they point back to the Host, which has
 * to live as long as they are used.
 */
#include <gtest/gtest.h>

#include "app/connection/fingerprint_providers.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::settle;

// Must match the controller's log text, because the tunnel cases below check both that it appears
// and that it stays away.
constexpr std::string_view kNoLookupLine =
    "fingerprint: no lookup while the tunnel may be up, network not known on these interfaces";

// The host as the test shapes it: its interface names, the address the trace
// answers after `delay`, and a count of lookups.
struct Host {
  std::vector<std::string> names{"wlan0"};
  std::optional<std::string> address = "203.0.113.9";
  // Keeps a lookup in flight long enough for a test to inspect it, or tear the controller down,
  // before it ends.
  std::chrono::milliseconds delay{1000};
  bool listingFails = false;
  bool lookupThrows = false;
  int lookups = 0;

  // The closures read names, address and delay when they run, so later changes to those fields
  // count. lookupThrows is read once, here, and must be set before this call.
  FingerprintProviders providers() {
    auto p = fingerprintProvidersOver(
        [this]() -> boost::asio::awaitable<std::vector<std::string>> {
          if (listingFails) throw std::runtime_error("no listing");
          co_return names;
        },
        [this](std::optional<ProxyConfig>) -> boost::asio::awaitable<std::optional<std::string>> {
          ++lookups;
          co_await rt::sleepFor(delay);
          co_return address;
        });
    if (lookupThrows) {
      p.fingerprint = [this](std::optional<ProxyConfig>) -> boost::asio::awaitable<NetworkFingerprint> {
        ++lookups;
        throw std::runtime_error("lookup broke");
        // Not reached, but the co_return is what makes this lambda a coroutine. Without it the
        // exception would come out of the call itself and not out of the awaited lookup.
        co_return NetworkFingerprint{};
      };
    }
    return p;
  }
};

const std::optional<ProxyConfig> kNoProxy;
const NetworkFingerprint kWifi{Transport::wifi, "203.0.113.0/24", false};

class NetworkFingerprintTest : public ControllerHarness {
 protected:
  ConnectionController& makeOn(Host& host) {
    deps.fingerprints = host.providers();
    return make();
  }
  NetworkFingerprint ask(const std::optional<ProxyConfig>& proxy = kNoProxy) {
    return runFor(io, partsOf(*controller).fingerprintCache.fingerprint(proxy).wait(), 1min);
  }
  // Plants an entry as if it had been learned `age` ago. A negative age puts its time in the
  // future.
  void store(const std::string& key, const NetworkFingerprint& f, std::chrono::seconds age) {
    partsOf(*controller).fingerprintCache.remember(key, deps.now() - age, f);
  }
};

TEST_F(NetworkFingerprintTest, TwoCallsShareOneLookupThatLeavesOnlyItsOwnEntry) {
  Host host;
  auto& c = makeOn(host);
  auto first = partsOf(c).fingerprintCache.fingerprint(kNoProxy);
  auto second = partsOf(c).fingerprintCache.fingerprint(kNoProxy);
  settle(io);
  ASSERT_EQ(partsOf(c).fingerprintCache.lookupsInFlight(), 1u);
  // The key is the list of interface names, a bar, and the route.
  EXPECT_TRUE(partsOf(c).fingerprintCache.lookupFor("wlan0|direct"));
  EXPECT_EQ(runFor(io, first.wait(), 1min), kWifi);
  EXPECT_EQ(runFor(io, second.wait(), 1min), kWifi);
  EXPECT_EQ(host.lookups, 1);
  EXPECT_EQ(partsOf(c).fingerprintCache.lookupsInFlight(), 0u);
  ASSERT_TRUE(partsOf(c).fingerprintCache.cached("wlan0|direct"));
  EXPECT_EQ(*partsOf(c).fingerprintCache.cached("wlan0|direct"), kWifi);

  // A newer lookup registered under the key meanwhile is not dropped by
  // the older one's end.
  partsOf(c).fingerprintCache.forget();
  // The cache was emptied just before, or the stored entry would answer and no lookup would start.
  auto older = partsOf(c).fingerprintCache.fingerprint(kNoProxy);
  settle(io);
  auto newer =
      rt::SharedTask<NetworkFingerprint>::start(io, []() -> boost::asio::awaitable<NetworkFingerprint> {
        // Far longer than the older lookup's one second, so this one is still in flight when the
        // older ends.
        co_await rt::sleepFor(1h);
        co_return NetworkFingerprint{};
      }());
  // Takes the place of the older lookup under the same key. When the older one finishes it may
  // remove only itself; if it removed whatever the key holds, the next call would start a second
  // lookup beside the running one.
  partsOf(c).fingerprintCache.join("wlan0|direct", newer);
  runFor(io, older.wait(), 1min);
  ASSERT_EQ(partsOf(c).fingerprintCache.lookupsInFlight(), 1u);
  EXPECT_TRUE(partsOf(c).fingerprintCache.lookupFor("wlan0|direct")->sameAs(newer));
}

TEST_F(NetworkFingerprintTest, AStoredEntryAnswersForLessThanTenMinutes) {
  // The limit is exclusive: 599 s still answers from the cache and 600 s looks up again. An entry
  // one second in the future is not used either, since its real age cannot be told.
  struct Case {
    std::chrono::seconds age;
    int lookups;
  } cases[] = {{0s, 0}, {599s, 0}, {600s, 1}, {-1s, 1} /* the clock went back */};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.age.count());
    Host host;
    makeOn(host);
    const NetworkFingerprint stored{Transport::wifi, "198.51.100.0/24", false};
    store("wlan0|direct", stored, k.age);
    EXPECT_EQ(ask(), k.lookups ? kWifi : stored);
    EXPECT_EQ(host.lookups, k.lookups);
  }
}

TEST_F(NetworkFingerprintTest, WhileTheTunnelMayBeUpNothingIsLookedUp) {
  const NetworkFingerprint known{Transport::wifi, "198.51.100.0/24", false};
  const NetworkFingerprint other{Transport::wifi, "192.0.2.0/24", false};
  const NetworkFingerprint bare{Transport::wifi, std::nullopt, false};
  // An entry past its ten minutes is still used when the tunnel is connected and the session's
  // fingerprint equals it, as in the second case. Otherwise only the transport from the interface
  // names is given, because a lookup through the tunnel could return the server's address and not
  // the network's.
  struct Case {
    std::string name;
    VpnState state;
    bool session;
    std::optional<std::chrono::seconds> entryAge;  // none: no entry
    NetworkFingerprint sessionFp;
    NetworkFingerprint want;
  } cases[] = {
      // The cache is read before the tunnel state.
      {"fresh entry, connected", VpnState::connected, true, 10s, other, known},
      {"old entry of the session", VpnState::connected, true, 2h, known, known},
      {"old entry of another network", VpnState::connected, true, 2h, other, bare},
      {"no entry", VpnState::connected, true, std::nullopt, known, bare},
      {"connecting, old entry", VpnState::connecting, true, 2h, known, bare},
      {"reconnecting without a session", VpnState::reconnecting, false, 2h, known, bare},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Host host;
    auto& c = makeOn(host);
    log->lines.clear();
    if (k.entryAge) store("wlan0|direct", known, *k.entryAge);
    if (k.session) {
      DiagnosticsEntry entry;
      entry.fingerprint = k.sessionFp;
      launch({}, entry);
    }
    partsOf(c).display.take(statusOf(k.state));
    EXPECT_EQ(ask(), k.want);
    EXPECT_EQ(host.lookups, 0);
    EXPECT_EQ(partsOf(c).fingerprintCache.lookupsInFlight(), 0u);
    // The line is expected exactly when the answer has no prefix, so an answer from the cache must
    // not log it.
    EXPECT_EQ(logged(kNoLookupLine), !k.want.publicPrefix);
  }
}

TEST_F(NetworkFingerprintTest, DirectAndThroughAProxyAreTwoKeys) {
  Host host;
  auto& c = makeOn(host);
  EXPECT_EQ(ask(), kWifi);
  // The entry just stored for the direct route is fresh but does not count here. The key says only
  // that a proxy is used, not which one.
  const NetworkFingerprint viaProxy = ask(ProxyConfig("proxy.example", 3128));
  EXPECT_TRUE(viaProxy.proxy);
  EXPECT_EQ(viaProxy.id(), "wifi|203.0.113.0/24|proxy");
  EXPECT_EQ(host.lookups, 2);
  EXPECT_TRUE(partsOf(c).fingerprintCache.cached("wlan0|direct"));
  EXPECT_TRUE(partsOf(c).fingerprintCache.cached("wlan0|proxy"));
}

TEST_F(NetworkFingerprintTest, InterfaceNamesMakeTheKeyAndTheTransport) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> address;
    // An empty key means that nothing is stored. It differs from "|direct", the valid key of a
    // host whose interfaces were all left out as virtual. Names are sorted in the key: wwan0,
    // ppp0, eth1 become "eth1,ppp0,wwan0", and ethernet wins as the transport although wwan0 comes
    // first.
    std::string key;
    std::string id;
    Transport withoutLookup;
  } cases[] = {
      {{"lo", "tun0", "wg0", "docker0", "veth3", "virbr0"},
       "203.0.113.9",
       "|direct",
       "unknown|203.0.113.0/24|direct",
       Transport::unknown},
      // "ppp" names a real link for the key, not for the transport.
      {{"ppp0"}, "203.0.113.9", "ppp0|direct", "unknown|203.0.113.0/24|direct", Transport::unknown},
      {{"wwan0", "ppp0", "eth1"},
       "203.0.113.9",
       "eth1,ppp0,wwan0|direct",
       "ethernet|203.0.113.0/24|direct",
       Transport::ethernet},
      {{"wlan0"}, "2001:db8:abcd:12::1", "wlan0|direct", "wifi|2001:db8:abcd::/48|direct", Transport::wifi},
      {{"wlan0"}, std::nullopt, "", "wifi|?|direct", Transport::wifi},  // no address: nothing stored
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    Host host;
    host.names = k.names;
    host.address = k.address;
    auto& c = makeOn(host);
    EXPECT_EQ(ask().id(), k.id);
    if (k.key.empty()) {
      EXPECT_TRUE(partsOf(c).fingerprintCache.cachedKeys().empty());
    } else {
      EXPECT_TRUE(partsOf(c).fingerprintCache.cached(k.key));
    }
    // The same set while the tunnel may be up: the names alone.
    partsOf(c).fingerprintCache.forget();
    // The cache had to be emptied first, because a fresh entry is used whatever the tunnel state
    // and would answer with its prefix.
    partsOf(c).display.take(statusOf(VpnState::connecting));
    EXPECT_EQ(ask(), (NetworkFingerprint{k.withoutLookup, std::nullopt, false}));
  }
}

TEST_F(NetworkFingerprintTest, FailuresAreAnsweredNotCached) {
  {
    // A lookup that fails as a whole: the fallback, tried again next time.
    Host host;
    host.lookupThrows = true;
    auto& c = makeOn(host);
    // The transport is unknown even though wlan0 is listed: the fallback takes nothing from the
    // names.
    EXPECT_EQ(ask(), (NetworkFingerprint{Transport::unknown, std::nullopt, false}));
    EXPECT_EQ(ask(), (NetworkFingerprint{Transport::unknown, std::nullopt, false}));
    EXPECT_EQ(host.lookups, 2);
    EXPECT_TRUE(partsOf(c).fingerprintCache.cachedKeys().empty());
    EXPECT_EQ(partsOf(c).fingerprintCache.lookupsInFlight(), 0u);
  }
  {
    // No interface set: no key, so each call looks up on its own.
    Host host;
    host.listingFails = true;
    auto& c = makeOn(host);
    auto a = partsOf(c).fingerprintCache.fingerprint(kNoProxy);
    auto b = partsOf(c).fingerprintCache.fingerprint(kNoProxy);
    settle(io);
    // Both lookups are running by now, but without a key they are not registered, so neither can
    // be joined and neither result is stored.
    EXPECT_EQ(partsOf(c).fingerprintCache.lookupsInFlight(), 0u);
    runFor(io, a.wait(), 1min);
    runFor(io, b.wait(), 1min);
    EXPECT_EQ(host.lookups, 2);
    EXPECT_TRUE(partsOf(c).fingerprintCache.cachedKeys().empty());
  }
  {
    // A lookup that ends after the tear-down leaves the cache alone.
    Host host;
    auto& c = makeOn(host);
    auto pending = partsOf(c).fingerprintCache.fingerprint(kNoProxy);
    settle(io);
    // The lookup goes on and its caller still gets the fingerprint; only the write to the cache is
    // dropped.
    c.tearDown();
    EXPECT_EQ(runFor(io, pending.wait(), 1min), kWifi);
    EXPECT_TRUE(partsOf(c).fingerprintCache.cachedKeys().empty());
  }
}

}  // namespace
}  // namespace qb::app::testing
