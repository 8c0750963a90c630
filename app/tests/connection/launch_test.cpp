// The launch: what one pick becomes in the connect request, that every
// request is one the helper's own codec takes and that its text form keeps
// the secrets out, the capability cache, and the bounded fingerprint wait.

#include <gtest/gtest.h>

#include "app/tests/connection/builtin_directory.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/road_stand_ins.hpp"
#include "helper/ipc/server/connect_codec.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The default of a Setup. Cases that need fewer capabilities replace the whole set, and those that
// need more insert into their own copy.
const CapabilitySet kAllTransports{"restricted",          "transport.rudp.udp", "transport.rudp.dns",
                                   "transport.rudp.icmp", "transportSelect",    "endpoints"};

// The two built-in servers as a directory, on ports 443 and 80.
ServerDirectory directoryOf(std::vector<int> rudpPorts, bool cdn) {
  std::vector<DirectoryServer> servers;
  for (const char* id : {"buc-1", "buc-2"}) {
    DirectoryServer s = builtinDirectoryServer(id, {443, 80}, cdn);
    // Just buc-1 takes the given R-UDP ports, so a request that carries them got them from that
    // server's entry in the directory.
    if (s.id == "buc-1") s.rudpPorts = rudpPorts;
    servers.push_back(std::move(s));
  }
  return ServerDirectory::of("rev", {}, std::move(servers));
}

// Runs the launch step alone, without the rest of a connect: launch() puts the controller into the
// state a Setup describes, hands it one LaunchInput and returns the request the engine got. The
// members are public because the lambdas in the case tables reach them through a LaunchTest
// reference, which C++ refuses for protected members.
class LaunchTest : public ControllerHarness {
 public:
  using ControllerHarness::controller;
  LaunchTest() { reset(); }

  // What one launch starts from. The defaults describe a plain launch in normal mode with no
  // proxy, no CDN and no R-UDP ports, so a case names just what differs from that.
  struct Setup {
    AppSettings::Changes settings{};
    CapabilitySet caps = kAllTransports;
    ConnectMode mode = ConnectMode::normal;
    PortPick pick = winnerPick();
    std::vector<int> rudpPorts{};
    bool cdn = false;
    std::optional<ProxyConfig> proxy{};
    bool negotiatedSizesGate = false;
  };

  // A fresh controller's fakes, for each case of a table.
  void reset() {
    road = std::make_shared<RoadEngine>(io.get_executor());
    fresh(road);
    // The same user and password go into the LaunchInput below, and the text form of each request
    // is later searched for them.
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  }
  void saveSettings(const AppSettings::Changes& changes) {
    settings->save(settings->load().copyWith(changes));
  }
  // Runs a connect to its end, then what it left running for 30 s.
  void connect() {
    qb::testing::runFor(io, controller->connect(), std::chrono::minutes(2));
    qb::testing::advance(io, std::chrono::seconds(30));
  }

  // The request of one launch of `setup` on a fresh controller; none when
  // the launch stopped without one. With `cdnUsable` the WSS CDN lane is
  // usable: the engine carries it, the directory publishes it and the
  // account allows the user's choice of it.
  std::optional<ConnectRequest> launch(Setup setup) {
    // Replaces the engine and the other fakes, so anything a test set on them before this call is
    // lost. That is why a case's choices travel in the Setup or in the flags of this class.
    reset();
    if (cdnUsable) {
      setup.caps.insert("transport.cdnws");
      setup.settings.manualWssCdn = true;
      setup.cdn = true;
    }
    saveSettings(setup.settings);
    road->caps = setup.caps;
    deps.tuning.negotiatedSizesGate = setup.negotiatedSizesGate;
    auto& c = make();
    // The directory and the account below are given to the controller itself, so both have to wait
    // until make() has built it.
    partsOf(c).directories.adopt(directoryOf(setup.rudpPorts, setup.cdn));
    if (cdnUsable) {
      AccountInfo account;
      account.features = {"wss_cdn"};
      view().publish({.account = account});
    }
    // The mode is entered first and the marks are put on after it, so the launch meets routes
    // whose full pass is already begun or whose CDN lane is already tried.
    partsOf(c).routes.enter(
        setup.mode, restrictedProxy ? std::optional(ProxyConfig("relay.example", 8080)) : std::nullopt);
    if (fullPassDone) partsOf(c).routes.beginFullPass();
    if (cdnTried) partsOf(c).routes.markCdnTried();
    // The attempt is recorded before the input is built, because the input carries the same
    // pointer. A launch whose attempt is no longer the recorded one sends no request, as the
    // cancel test further down shows.
    view().attempt() =
        std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view().generation()});
    // The settings are loaded again here, so the launch sees the changes saved above and not just
    // the case's own fields.
    LaunchInput in{settings->load(),
                   setup.pick,
                   setup.proxy,
                   partsOf(c).fingerprintCache.fingerprint(setup.proxy),
                   std::nullopt,
                   {},
                   Credentials{"alice", "s3cret-pw"},
                   view().generation(),
                   view().attempt()};
    // Kept apart from the returned request, so a test can check both that the launch reported
    // success and that the engine really got something.
    launched = qb::testing::runFor(io, partsOf(c).launch.launch(std::move(in)), 1min);
    // The engine is new for this launch, so an empty list means this launch sent nothing and the
    // last entry is its own request.
    if (road->requests.empty()) return std::nullopt;
    built.push_back(road->requests.back());
    return road->requests.back();
  }

  // The base of the pass budget cases: automatic tuning off, DNS as the one transport, restricted
  // mode and a pick on the engine's own transports. Each case then breaks a single condition.
  static Setup restrictedDns() {
    Setup s;
    s.settings = {.autoTuning = false, .manualTransports = Strings{"dns"}};
    s.mode = ConnectMode::restricted;
    s.pick.viaTransports = true;
    return s;
  }

  std::shared_ptr<RoadEngine> road;
  bool launched = false;
  // These four flags outlive reset(). A test that loops over cases has to put them back itself
  // before each launch, or one case leaks into the next.
  bool cdnUsable = false;
  bool fullPassDone = false;
  bool cdnTried = false;
  bool restrictedProxy = false;
  // Not cleared by reset(), so a table test can go through the requests of all its cases at the
  // end.
  std::vector<ConnectRequest> built;
};

TEST_F(LaunchTest, ThePickBecomesTheRequest) {
  // The one proxy here with a user and a password. The case that uses it gives the later search
  // for proxy secrets something to find if the text form leaked them.
  const auto proxy = ProxyConfig("proxy.example", 3128, "pat", "proxy-pw");
  struct Case {
    const char* what;
    Setup setup;
    // Looks at the fields this case is about. What holds for every case is checked in the loop
    // below.
    std::function<void(const ConnectRequest&)> check;
  };
  const Case cases[] = {
      {"ports 443 and 80",
       {.pick = winnerPick(443, {443, 80})},
       [](const ConnectRequest& r) {
         EXPECT_EQ(r.tcpPorts, (std::vector<int>{443, 80}));
         EXPECT_FALSE(r.transport);
         EXPECT_FALSE(r.transports);
         EXPECT_FALSE(r.restricted);
         EXPECT_EQ(r.hub(), "Quillbarrow");
         EXPECT_EQ(r.username, "alice");
         EXPECT_EQ(r.tuningAuto, true);
         EXPECT_FALSE(r.dnsOverride);
       }},
      {"no ports", {.pick = winnerPick(443, {})}, [](const ConnectRequest& r) { EXPECT_FALSE(r.tcpPorts); }},
      {"without the endpoints capability",
       {.caps = {}, .pick = winnerPick(80, {80})},
       [](const ConnectRequest& r) {
         // Without the capability the request falls back to a primary and a fallback server. Both
         // use the picked port 80 and they must be two different servers.
         EXPECT_FALSE(r.endpoints);
         EXPECT_EQ(r.primary.port, 80);
         EXPECT_EQ(r.fallback.port, 80);
         EXPECT_NE(r.primary.id, r.fallback.id);
       }},
      {"with it, the candidates",
       {.pick = winnerPick(80, {80})},
       [](const ConnectRequest& r) {
         ASSERT_TRUE(r.endpoints);
         // The list holds as many endpoints as the pick had candidates, and primary still names
         // the winner's dial address.
         EXPECT_EQ(r.endpoints->size(), winnerPick(80).candidates.size());
         EXPECT_EQ(r.primary.host, winnerPick(80).winner->endpoint.dial);
       }},
      {"restricted, DNS alone", restrictedDns(),
       [](const ConnectRequest& r) {
         // One restricted transport alone goes into the single transport field and the list stays
         // empty. With several, as in the next case, it is the other way round.
         EXPECT_EQ(r.transport, "rudp.dns");
         EXPECT_FALSE(r.transports);
         EXPECT_TRUE(r.restricted);
         EXPECT_FALSE(r.rudpPorts);
       }},
      {"restricted, TCP with UDP and ICMP",
       {.settings = {.autoTuning = false, .manualTransports = Strings{"tcp", "udp", "icmp"}},
        .mode = ConnectMode::restricted,
        .rudpPorts = {4000, 4001}},
       [](const ConnectRequest& r) {
         // The user's names become the engine's names, in the user's order: udp turns into
         // rudp.udp and icmp into rudp.icmp, while tcp keeps its name.
         EXPECT_EQ(r.transports, (Strings{"tcp", "rudp.udp", "rudp.icmp"}));
         EXPECT_FALSE(r.transport);
         EXPECT_EQ(r.rudpPorts, (std::vector<int>{4000, 4001}));
       }},
      {"the same without R-UDP ports in the directory",
       {.settings = {.autoTuning = false, .manualTransports = Strings{"tcp", "udp", "icmp"}},
        .mode = ConnectMode::restricted},
       [](const ConnectRequest& r) { EXPECT_FALSE(r.rudpPorts); }},
      {"the same through a proxy: no R-UDP ports",
       {.settings = {.autoTuning = false, .manualTransports = Strings{"tcp", "udp", "icmp"}},
        .mode = ConnectMode::restricted,
        .rudpPorts = {4000},
        .proxy = proxy},
       [](const ConnectRequest& r) {
         // The directory has port 4000, yet the request leaves it out because a proxy is set.
         // Compare the case two above, where the same transports carry their ports.
         EXPECT_FALSE(r.rudpPorts);
         EXPECT_TRUE(r.proxy);
       }},
      {"normal mode, narrowed to TCP",
       {.settings = {.autoTuning = false, .manualTransports = Strings{"tcp"}}},
       [](const ConnectRequest& r) {
         // In normal mode even a single transport goes into the list, unlike DNS alone in
         // restricted mode.
         EXPECT_EQ(r.transports, Strings{"tcp"});
         EXPECT_FALSE(r.restricted);
       }},
      {"normal mode, not narrowed",
       {.settings = {.killSwitch = true, .publicDns = true, .autoTuning = true}},
       [](const ConnectRequest& r) {
         EXPECT_FALSE(r.transports);
         EXPECT_FALSE(r.transport);
         EXPECT_TRUE(r.dnsOverride);
         EXPECT_TRUE(r.killSwitch);
       }},
      {"\"restricted\" without carriers counts as all three",
       {.settings = {.autoTuning = false, .manualTransports = Strings{"udp", "dns", "icmp"}},
        .caps = {"restricted", "transportSelect"},
        .mode = ConnectMode::restricted},
       [](const ConnectRequest& r) {
         // The capability set names no rudp carrier at all, just the general word, and still all
         // three carriers are requested.
         EXPECT_EQ(r.transports, (Strings{"rudp.udp", "rudp.dns", "rudp.icmp"}));
         EXPECT_TRUE(r.restricted);
       }},
      {"a CDN pick with a fixed server",
       [] {
         Setup s{.settings = {.server = ServerChoice::buc2}, .cdn = true};
         s.pick.viaCdn = true;
         return s;
       }(),
       [](const ConnectRequest& r) {
         EXPECT_EQ(r.transport, "cdnws");
         // With the server fixed by the user there is no other server to fall back to, so primary
         // and fallback are equal. On Automatic choice, in the next case, they differ.
         EXPECT_EQ(r.fallback, r.primary);
         EXPECT_TRUE(r.cdnLane);
         EXPECT_FALSE(r.endpoints);
         EXPECT_FALSE(r.transports);
       }},
      {"a CDN pick on Automatic server choice",
       [] {
         Setup s{.cdn = true};
         s.pick.viaCdn = true;
         return s;
       }(),
       [](const ConnectRequest& r) {
         EXPECT_EQ(r.transport, "cdnws");
         EXPECT_NE(r.fallback.id, r.primary.id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = launch(c.setup);
    EXPECT_TRUE(launched);
    ASSERT_TRUE(request);
    c.check(*request);
    // True of every case: the display names the server the request goes to, the session belongs to
    // the current attempt, one request was counted on it, and the session remembers the kill
    // switch as it was sent.
    EXPECT_EQ(controller->state().selectedServerId, request->primary.id);
    EXPECT_EQ(view().session()->attempt, view().attempt());
    EXPECT_EQ(view().attempt()->requestsHandedOver, 1);
    EXPECT_EQ(view().sessionKillSwitch(), request->killSwitch);
  }
  // Every request is one the helper's codec takes, and its text form names
  // neither the user, the password nor the proxy's user and password.
  ASSERT_EQ(built.size(), std::size(cases));
  for (const auto& r : built) {
    SCOPED_TRACE(r.toString());
    EXPECT_NO_THROW(helper::parseConnectRequest(r.toMap(), HostPolicy()));
    for (const char* secret : {"alice", "s3cret-pw", "pat", "proxy-pw"})
      EXPECT_EQ(r.toString().find(secret), std::string::npos) << secret;
  }
}

// Starts each case from a launch that gets a budget and changes one thing. The budget must then be
// gone, which shows that each condition counts on its own.
TEST_F(LaunchTest, APassBudgetOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* what;
    std::function<void(LaunchTest&, Setup&)> change;
    bool budget;
  } cases[] = {
      {"all seven hold", [](LaunchTest&, Setup&) {}, true},
      {"a CDN lane", [](LaunchTest&, Setup& s) { s.pick.viaCdn = true, s.cdn = true; }, false},
      {"normal mode", [](LaunchTest&, Setup& s) { s.mode = ConnectMode::normal; }, false},
      {"a proxy", [](LaunchTest&, Setup& s) { s.proxy = ProxyConfig("proxy.example", 3128); }, false},
      {"not on the engine's transports", [](LaunchTest&, Setup& s) { s.pick.viaTransports = false; }, false},
      {"TCP in the plan",
       [](LaunchTest&, Setup& s) {
         // DNS is still in the plan, so it is the added TCP that takes the budget away.
         s.settings.manualTransports = Strings{"tcp", "dns"};
       },
       false},
      {"a plan not narrowed", [](LaunchTest&, Setup& s) { s.settings.autoTuning = true; }, false},
      {"the full pass done", [](LaunchTest& t, Setup&) { t.fullPassDone = true; }, false},
      {"the CDN lane tried", [](LaunchTest& t, Setup&) { t.cdnTried = true; }, false},
      {"a restricted proxy", [](LaunchTest& t, Setup&) { t.restrictedProxy = true; }, false},
      {"the CDN lane not usable", [](LaunchTest& t, Setup&) { t.cdnUsable = false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the change runs, because some changes work on these flags and not on the Setup.
    cdnUsable = true;
    fullPassDone = cdnTried = restrictedProxy = false;
    Setup setup = restrictedDns();
    c.change(*this, setup);
    auto request = launch(setup);
    ASSERT_TRUE(request);
    // A launch that qualifies gets 15 seconds. In the other cases the field is absent, not zero.
    EXPECT_EQ(request->passBudgetSec, c.budget ? std::optional<std::int64_t>(15) : std::nullopt);
    // The routes must agree with the request: a full pass is still allowed after the launch
    // exactly where a budget was sent.
    EXPECT_EQ(partsOf(*controller).routes.fullPassAllowed(), c.budget);
    EXPECT_NO_THROW(helper::parseConnectRequest(request->toMap(), HostPolicy()));
  }
}

// The CDN case on Automatic server choice above gets its request from the same settings and
// capabilities. The proxy is the one difference, and it leaves the launch without an endpoint.
TEST_F(LaunchTest, ACdnPickThroughAProxyEndsWithoutARequest) {
  Setup setup{.cdn = true, .proxy = ProxyConfig("proxy.example", 3128)};
  setup.pick.viaCdn = true;
  EXPECT_FALSE(launch(setup));
  EXPECT_FALSE(launched);
  EXPECT_TRUE(logged("WSS CDN: no endpoint published"));
  // The error is the one for a failed restricted connect, although the mode shown stays normal.
  EXPECT_EQ(controller->state().error, ConnectError::restrictedFailed);
  EXPECT_EQ(controller->state().mode, ConnectMode::normal);
}

// A request that carries size seeds asks the helper to negotiate the
// sizes; the session remembers that it asked, for the notes and the MTU
// rules that read negotiated sizes.
TEST_F(LaunchTest, TheSessionKnowsWhetherItsRequestAskedForSizes) {
  // Both the helper's capability and the build's gate are needed. Either one missing gives a
  // request without size seeds.
  struct Case {
    const char* name;
    bool helperNegotiates;
    bool gate;
    bool asked;
  } cases[] = {
      {"the helper negotiates sizes", true, true, true},
      {"the helper cannot", false, true, false},
      {"negotiation is off in this build", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Setup setup;
    setup.negotiatedSizesGate = c.gate;
    if (c.helperNegotiates) setup.caps.insert("negotiatedSizes");
    const auto request = launch(setup);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->sizeSeeds.has_value(), c.asked);
    ASSERT_TRUE(view().session());
    EXPECT_EQ(view().session()->sizesAsked, c.asked);
  }
}

TEST_F(LaunchTest, OnlyANonEmptyCapabilityAnswerIsKept) {
  auto& c = make();
  // capabilitySet asks the engine unless an answer is kept, while capabilities, used below, only
  // tells what is kept. The engine's call counter shows which calls really went out.
  const auto ask = [&] { return qb::testing::runFor(io, partsOf(c).launch.capabilitySet(), 1min); };
  // Empty (the helper engine's answer when its request failed): asked again.
  EXPECT_TRUE(ask().empty());
  EXPECT_TRUE(ask().empty());
  EXPECT_EQ(road->capabilityCalls, 2);
  EXPECT_FALSE(partsOf(c).launch.capabilities());
  // A call that throws: the empty set, nothing kept.
  road->capabilitiesFail = true;
  EXPECT_TRUE(ask().empty());
  EXPECT_EQ(road->capabilityCalls, 3);
  // A real answer is kept for the controller's life.
  road->capabilitiesFail = false;
  road->caps = {"endpoints"};
  EXPECT_EQ(ask(), (CapabilitySet{"endpoints"}));
  road->caps = {};
  EXPECT_EQ(ask(), (CapabilitySet{"endpoints"}));
  // Five asks make four calls: two empty answers, one that threw and one that was kept. The fifth
  // is served from the kept set, although the engine would now answer with an empty one.
  EXPECT_EQ(road->capabilityCalls, 4);
}

TEST_F(LaunchTest, HangingFingerprintLookupsDelayTheEngineByThreeSecondsAtMost) {
  // The delay is the shorter of the lookup's time and 3 s: a 1 s lookup costs 1 s, a 60 s one is
  // left behind after 3 s.
  struct Case {
    std::chrono::seconds lookup;
    std::chrono::seconds delay;
  } cases[] = {{1s, 1s}, {60s, 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookup.count());
    reset();
    auto& ctl = make();
    // The lookup is put in the cache before the connect starts, so the launch waits for this one.
    partsOf(ctl).fingerprintCache.join(
        "wifi", rt::SharedTask<NetworkFingerprint>::start(
                    io, [](std::chrono::seconds d) -> boost::asio::awaitable<NetworkFingerprint> {
                      // The duration comes in as a parameter because a coroutine keeps its
                      // parameters in its own frame. A capture would live in the temporary lambda,
                      // which is gone before the sleep ends.
                      co_await rt::sleepFor(d);
                      co_return NetworkFingerprint{};
                    }(c.lookup)));
    const auto start = rt::LoopClock::now();
    connect();
    ASSERT_EQ(road->connectedAt.size(), 1u);
    // Measured on the loop's clock, which the test moves itself, so the delay can be compared
    // exactly.
    EXPECT_EQ(road->connectedAt[0] - start, c.delay);
  }
}

// What happens while the launch waits for the fingerprint lookups decides
// whether the request still goes: a Disconnect (with or without the wish to
// stay connected) or a newer attempt stops it, and the session recorded for
// it, never handed to the engine, goes unsaved.
TEST_F(LaunchTest, ACancelDuringTheFingerprintWaitSendsNoRequest) {
  struct Case {
    const char* what;
    std::function<void(LaunchTest&)> meanwhile;
  };
  const Case cases[] = {
      {"a disconnect", [](LaunchTest& t) { qb::testing::runFor(t.io, t.controller->disconnect(), 1s); }},
      {"a disconnect that keeps the wish to be connected",
       [](LaunchTest& t) {
         qb::testing::runFor(t.io, t.controller->disconnect({.preserveIntent = true}), 1s);
       }},
      {"a newer attempt",
       [](LaunchTest& t) {
         const ControllerTestView v(*t.controller);
         // The generation stays the same on purpose of this case: the launch has to notice the
         // newer attempt by the attempt itself.
         v.attempt() =
             std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, v.generation()});
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    reset();
    auto& ctl = make();
    partsOf(ctl).fingerprintCache.join("wifi", rt::SharedTask<NetworkFingerprint>::start(
                                                   io, []() -> boost::asio::awaitable<NetworkFingerprint> {
                                                     co_await rt::sleepFor(60s);
                                                     co_return NetworkFingerprint{};
                                                   }()));
    // Spawned and not run to its end, so the test can step in while the launch is still waiting.
    rt::spawn(io, ctl.connect());
    // One second is inside the wait, which lasts 3 s at most, so the launch has neither gone on
    // nor given up.
    qb::testing::advance(io, 1s);
    ASSERT_TRUE(view().session()) << "the launch waits with its session recorded";
    ASSERT_TRUE(partsOf(ctl).display.handedOver());
    k.meanwhile(*this);
    // Long enough for the wait to end and for the 60 s lookup to finish, so a request that was
    // still due would have gone by now.
    qb::testing::advance(io, 1min);
    EXPECT_EQ(road->connects, 0);
    EXPECT_FALSE(view().session());
    EXPECT_TRUE(deps.diagnosticsStore->load().empty()) << "no history entry for a request never sent";
  }
  // Nothing in between: the request goes when the wait ends.
  reset();
  auto& ctl = make();
  rt::spawn(io, ctl.connect());
  qb::testing::advance(io, 1min);
  EXPECT_EQ(road->connects, 1);
}

TEST_F(LaunchTest, TheOfferTestsWhetherTheAccountServiceWasReached) {
  auto& c = make();
  // Puts a sign-in result in place as the last one and asks whether the account service counts as
  // not reached.
  const auto unverified = [&](std::optional<LoginResult> last) {
    partsOf(c).accounts.adoptResult(std::move(last));
    return qb::testing::runFor(io, partsOf(c).signIn.apiUnverified(), 1min);
  };
  EXPECT_TRUE(unverified(AccountUnreachable{}));
  // Status 407 is the proxy asking for its own sign-in and is not counted as unverified. Another
  // proxy status, or none at all, is.
  EXPECT_FALSE(unverified(ProxyError{407, "proxy auth"}));
  EXPECT_TRUE(unverified(ProxyError{502, "bad gateway"}));
  EXPECT_TRUE(unverified(ProxyError{std::nullopt, "proxy"}));
  EXPECT_FALSE(unverified(LoginOk{}));
  // With no result yet there is nothing to doubt, so this answers the same as a good sign-in.
  EXPECT_FALSE(unverified(std::nullopt));
}

}  // namespace
}  // namespace qb::app::testing
