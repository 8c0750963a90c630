// Restricted mode on a scripted engine and scripted TCP connects: the offer,
// accept and decline, the walk's ports, the stage order, the final errors,
// the view while connected and the account check through the tunnel.
//
// The engine's R-UDP, DNS and ICMP transports need the service's own VPN
// client build, which the lab does not have: their sessions here run on
// scripted statuses only.

#include <gtest/gtest.h>

#include "app/tests/connection/road_fixture.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using Answer = qb::testing::ScriptedConnect::Answer;

// Each outside input is a member the tests set: the engine, the TCP connects, the baseline result,
// the IPv4 check and the clock. deps is filled once here, while make() builds the controller from
// it, so one test can build several controllers over the same settings, log and engine.
class RestrictedModeTest : public ::testing::Test {
 protected:
  RestrictedModeTest() {
    engine->caps = CapabilitySet{"restricted"};
    deps = makeConnectionDeps(io.get_executor(), {settings, engine, false, DeviceInfo{}},
                              std::make_shared<MemorySecureStore>(), log,
                              [](std::string_view text) { return "<" + std::string(text) + ">"; });
    deps.fingerprints = offlineFingerprints();
    deps.accountApi = account;
    deps.devicePower = std::make_shared<DevicePowerMonitor>(io.get_executor(), instantPowerSource());
    deps.route.endpointConnect = net.fn();
    deps.route.proxyLane = nullptr;
    // Both lambdas read the member when called, so a test may change baseline or ipv4 after make()
    // and the next call sees the new value.
    deps.route.baseline = [this]() -> boost::asio::awaitable<Baseline> { co_return baseline; };
    deps.route.ipv4Available = [this]() -> boost::asio::awaitable<bool> { co_return ipv4; };
    stillPaths(deps);
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
    // An endpoint that a test has not scripted refuses. A walk therefore finds nothing unless the
    // test names a winner with net.script().
    net.scriptOthers(Answer::refuse);
  }

  // Call this before view(), restricted(), session() or offer(), which all dereference c. A
  // further call replaces the controller and so its mode, session and failure count, but log,
  // progress, engine->requests and account->logins carry over and must be cleared by hand between
  // rows.
  ConnectionController& make() {
    c = std::make_unique<ConnectionController>(deps);
    c->build();
    qb::testing::settle(io);
    seen = c->listen([this](const ConnectionViewState&, const ConnectionViewState& next) {
      // Only a change from the last entry is kept, because the view may be published repeatedly
      // with the same progress. Ports 443, 443, 80 with otherwise equal progress give two entries,
      // but a later return to 443 would be recorded again.
      if (next.progress && (progress.empty() || !(progress.back() == *next.progress)))
        progress.push_back(*next.progress);
    });
    return *c;
  }
  // The store outlives the controllers, so one call serves all rows of a test. copyWith starts
  // from the loaded settings and changes just these two fields.
  void manualPorts(std::vector<int> ports) {
    settings->save(settings->load().copyWith({.autoTuning = false, .manualPorts = std::move(ports)}));
  }
  // A restricted session of the current attempt, as a launch leaves it.
  std::shared_ptr<Session> session(bool viaTransports = false, int port = 443) {
    // Mode, generation and attempt come from the controller's present state. Call
    // beginRestricted() first, or the session carries the normal mode. The new session also
    // becomes the controller's current one, which a test can use to replace an earlier session.
    DiagnosticsEntry entry;
    entry.port = port;
    auto s = std::make_shared<Session>(entry, false);
    // A reference into the controller's state: if no attempt exists, the one made here is stored
    // there and in the session at once, so both share the same object.
    AttemptRef& attempt = view().attempt();
    s->attempt = attempt ? attempt : (attempt = std::make_shared<ConnectAttempt>());
    s->generation = view().generation();
    s->mode = partsOf(*c).routes.mode();
    s->viaTransports = viaTransports;
    view().setSession(s);
    return s;
  }
  ControllerTestView view() const { return ControllerTestView(*c); }
  RestrictedMode& restricted() { return partsOf(*c).restricted; }
  // An offer as the road makes it when nothing answered.
  bool offer(std::optional<ProxyConfig> proxy = std::nullopt, std::string source = "detected",
             bool unverified = true) {
    // Returns whether an offer was made. The generation is read at the call, so the offer belongs
    // to the controller's current state.
    return qb::testing::runFor(
        io,
        restricted().offerRestricted(view().generation(), std::move(proxy), std::move(source), unverified),
        10s);
  }
  // The code stays the same in each failure and just the message varies, since the certificate
  // verdict is drawn from the message text.
  static VpnStatus failure(std::string message) {
    VpnStatus s = statusOf(VpnState::error, "buc-1", "server_unreachable");
    s.errorMessage = std::move(message);
    return s;
  }
  // Matches a whole line, so extra text before or after makes it fail. Use countLines() to match a
  // prefix.
  bool logged(std::string_view line) const {
    return std::find(log->lines.begin(), log->lines.end(), line) != log->lines.end();
  }
  std::size_t countLines(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(log->lines.begin(), log->lines.end(),
                      [&](const auto& line) { return std::string_view(line).starts_with(prefix); }));
  }

  // Declared first, so the manual clock is in force before io and all later members are
  // constructed and until they are destroyed. The minutes given to runFor() and advance() are then
  // virtual.
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<RoadEngine> engine = std::make_shared<RoadEngine>(io.get_executor());
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  std::shared_ptr<UnreachableAccountApi> account = std::make_shared<UnreachableAccountApi>();
  qb::testing::ScriptedConnect net;
  Baseline baseline = Baseline::failed;
  bool ipv4 = true;
  ConnectionDeps deps;
  std::unique_ptr<ConnectionController> c;
  // Declared after c, so it is destroyed before the controller it came from.
  rt::Subscription seen;
  std::vector<RestrictedProgress> progress;
};

TEST_F(RestrictedModeTest, TheOfferSaysWhatAnswersAndNoneFollowsAProxySignIn) {
  const ProxyConfig proxy("proxy.lan", 3128);
  struct Row {
    const char* name;
    bool unverified;
    bool withProxy;
    bool proxySignIn;
    Baseline baseline;
    bool made;
    std::optional<RestrictedOffer> offer;
    std::optional<ConnectError> error;
    const char* line;
  };
  // The last field says that the servers are blocked although the internet works. It is true when
  // the account has answered (unverified is false) or the baseline is reachable. With neither, the
  // offer has false and the error is noInternet.
  const RestrictedOffer blocked{ConnectMode::restricted, std::nullopt, true};
  const RestrictedOffer offline{ConnectMode::restricted, std::nullopt, false};
  const RestrictedOffer captive{ConnectMode::restrictedCaptivePortal, std::nullopt, false};
  // A proxy outweighs the baseline: with the same reachable baseline and unverified account, the
  // row without a proxy yields the blocked offer and noServerReachable, while this one yields
  // noInternet and carries the proxy as "host:port".
  const RestrictedOffer viaProxy{ConnectMode::restrictedViaProxy, "proxy.lan:3128", false};
  const Row rows[] = {
      {"account answered", false, false, false, Baseline::failed, true, blocked,
       ConnectError::noServerReachable, "restricted mode offered: restricted (servers blocked)"},
      {"internet answers", true, false, false, Baseline::reachable, true, blocked,
       ConnectError::noServerReachable, "restricted mode offered: restricted (servers blocked)"},
      {"nothing answers", true, false, false, Baseline::failed, true, offline, ConnectError::noInternet,
       "restricted mode offered: restricted"},
      {"captive portal", true, false, false, Baseline::captivePortal, true, captive,
       ConnectError::captivePortal, "captive portal: restricted mode offered"},
      {"through a proxy", true, true, false, Baseline::reachable, true, viaProxy, ConnectError::noInternet,
       "restricted mode offered: restrictedViaProxy via manual proxy"},
      {"proxy wants a sign-in", false, true, true, Baseline::reachable, false, std::nullopt, std::nullopt,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    baseline = row.baseline;
    // The first two rows expect the same log line, so without this the second could pass on the
    // line left by the first.
    log->lines.clear();
    make();
    // Must follow make(), because the account state belongs to the controller just built. HTTP 407
    // means the proxy itself wants credentials, and then neither an offer nor an error may appear.
    if (row.proxySignIn) partsOf(*c).accounts.adoptResult(ProxyError{407, "Proxy Authentication Required"});
    const auto made = offer(row.withProxy ? std::optional(proxy) : std::nullopt, "manual", row.unverified);
    EXPECT_EQ(made, row.made);
    EXPECT_EQ(c->state().offer, row.offer);
    EXPECT_EQ(c->state().error, row.error);
    if (*row.line) {
      EXPECT_TRUE(logged(row.line));
    }
  }
}

TEST_F(RestrictedModeTest, DeclineAndAcceptWithoutAnOffer) {
  auto& ctl = make();
  // Nothing waits: accepting does nothing, declining leaves another error.
  qb::testing::runFor(io, ctl.connectRestricted(), 10s);
  EXPECT_EQ(engine->connects, 0);
  EXPECT_EQ(partsOf(ctl).routes.mode(), ConnectMode::normal);
  // Gives the decline an unrelated error that it could wrongly clear.
  view().publish({.error = ConnectError::engine});
  ctl.declineRestricted();
  EXPECT_EQ(ctl.state().error, ConnectError::engine);
  // A declined captive offer keeps its error; another offer's goes.
  baseline = Baseline::captivePortal;
  offer();
  ctl.declineRestricted();
  EXPECT_FALSE(ctl.state().offer);
  EXPECT_EQ(ctl.state().error, ConnectError::captivePortal);
  // This offer sets noInternet, which exists only because of the offer, so the decline takes it
  // away too.
  baseline = Baseline::failed;
  offer();
  ctl.declineRestricted();
  EXPECT_FALSE(ctl.state().offer);
  EXPECT_FALSE(ctl.state().error);
  // The offer is held both in the view state and in routes. Clearing one alone would leave them in
  // disagreement.
  EXPECT_FALSE(partsOf(ctl).routes.offer());
}

TEST_F(RestrictedModeTest, TheWalkOrdersItsPortsShowsEachOnceAndStopsAfterSixFailures) {
  manualPorts({443, 80, 8080, 53});
  struct Row {
    const char* name;
    ConnectMode mode;
    int failures;
    bool ipv4;
    std::vector<int> ports;
  };
  // Five counted failures still allow a full walk; the sixth leaves no ports at all. Behind a
  // captive portal port 53 moves to the front and the rest keep their order: {443, 80, 8080, 53}
  // becomes {53, 443, 80, 8080}.
  const Row rows[] = {
      {"plain", ConnectMode::restricted, 5, true, {443, 80, 8080, 53}},
      {"captive portal", ConnectMode::restrictedCaptivePortal, 0, false, {53, 443, 80, 8080}},
      {"six failures", ConnectMode::restricted, 6, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log->lines.clear();
    progress.clear();
    ipv4 = row.ipv4;
    auto& ctl = make();
    restricted().beginRestricted(row.mode, std::nullopt);
    for (int n = 0; n < row.failures; ++n) partsOf(ctl).routes.countFailure(false);
    const PortPick pick = qb::testing::runFor(
        io, restricted().restrictedPick(settings->load(), std::nullopt, NetworkFingerprint{}, {}), 2min);
    // All connects are refused, so no row has a winner; pick.ports still lists the ports of the
    // walk.
    EXPECT_FALSE(pick.ok());
    EXPECT_EQ(pick.ports, row.ports);
    std::vector<int> shown;
    for (const auto& p : progress) shown.push_back(p.port);
    // Every port once, in the walk's order, whatever its endpoint count.
    EXPECT_EQ(shown, row.ports);
    // The note ends a longer line, so only the suffix is compared. Just the captive portal row
    // runs without IPv4 and expects it.
    const bool namesFirst = std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& line) {
      return line.ends_with(" (no IPv4: names first)");
    });
    EXPECT_EQ(namesFirst, !row.ipv4 && !row.ports.empty());
  }
}

TEST_F(RestrictedModeTest, TheStagesRunWalkThenTransportsThenFailWithTheCertificateVerdict) {
  manualPorts({443});
  // Accepted offer, nothing answers on TCP: the engine's transports are
  // launched in the same pass.
  auto& ctl = make();
  offer();
  qb::testing::runFor(io, ctl.connectRestricted(), 2min);
  ASSERT_EQ(engine->requests.size(), 1u);
  // The number counts connect attempts, not ports: the single port 443 accounts for all eight.
  EXPECT_TRUE(logged("restricted walk: nothing answered (8 attempts)"));
  EXPECT_TRUE(logged("restricted: the engine tries udp, dns, icmp, then TCP"));
  ASSERT_TRUE(view().session() && view().session()->viaTransports);
  EXPECT_EQ(ctl.state().mode, ConnectMode::restricted);
  // The transports fail and no CDN lane is usable: restricted mode ends.
  restricted().onRestrictedEngineFailure(view().session(), failure("TLS: bad certificate"),
                                         "server_unreachable", ErrorClass::route);
  // The refused TCP attempts of the walk do not count towards the verdict. The one engine failure
  // was a TLS one, so the result is still "certificate failures only".
  EXPECT_EQ(ctl.state().error, ConnectError::restrictedCertificate);
  EXPECT_EQ(ctl.state().mode, ConnectMode::normal);
  EXPECT_EQ(partsOf(ctl).routes.mode(), ConnectMode::normal);
  EXPECT_TRUE(logged("restricted mode: nothing worked (TLS certificate failures only)"));

  // "tls" in any case; one TLS failure of two is not a certificate verdict.
  struct Row {
    const char* first;
    const char* second;
    ConnectError error;
  };
  // The message must begin with "tls", in any case, and each failure must do so. "Tls alert" with
  // "tls: expired" gives the certificate error, while "a tls failure" with "no tls" does not, as
  // the word comes later in the text.
  const Row rows[] = {
      {"tLs handshake", "connection reset", ConnectError::restrictedFailed},
      {"connection reset", "TlS alert", ConnectError::restrictedFailed},
      {"Tls alert", "tls: expired", ConnectError::restrictedCertificate},
      {"a tls failure", "no tls", ConnectError::restrictedFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first);
    // The previous row's second failure ended the mode, so it is started again. The tally starts
    // afresh with it: the third row gets its certificate verdict despite the mixed failures before
    // it on the same controller.
    restricted().beginRestricted(ConnectMode::restricted, std::nullopt);
    // A TCP-walk session: the next pass skips its port.
    restricted().onRestrictedEngineFailure(session(false, 992), failure(row.first), "server_unreachable",
                                           ErrorClass::route);
    ASSERT_TRUE(partsOf(ctl).retries.pendingPorts());
    EXPECT_EQ(*partsOf(ctl).retries.pendingPorts(), (RouteSet{FailedRoute{992}}));
    // A transports session is the last stage, so its failure is final. io is not run between the
    // two failures, so the retry from the first cannot start and take the pending ports.
    restricted().onRestrictedEngineFailure(session(true), failure(row.second), "server_unreachable",
                                           ErrorClass::route);
    EXPECT_EQ(ctl.state().error, row.error);
  }
}

TEST_F(RestrictedModeTest, AWalkWinnerGoesFirstAndItsFailureWalksOnWithoutItsPort) {
  manualPorts({443, 80});
  net.script(buildSettings().server1Host, 80, Answer::connect);
  auto& ctl = make();
  offer();
  qb::testing::runFor(io, ctl.connectRestricted(), 2min);
  ASSERT_EQ(engine->requests.size(), 1u);
  // The walk meets a refusal on 443 and an answer on 80. The request puts the winner first and
  // keeps the other port behind it.
  EXPECT_EQ(engine->requests[0].tcpPorts, (std::vector<int>{80, 443}));
  ASSERT_TRUE(view().session() && !view().session()->viaTransports);
  // The next pass skips port 80; 443 still finds nothing, so the engine's
  // transports follow.
  restricted().onRestrictedEngineFailure(view().session(), failure("reset"), "server_unreachable",
                                         ErrorClass::route);
  // Port 80 is still scripted to connect, so a retry that tried it again would win there. Reaching
  // the transports proves that it was skipped.
  qb::testing::advance(io, 2min);
  EXPECT_TRUE(logged("retrying on another port (skipping {80})"));
  ASSERT_EQ(engine->requests.size(), 2u);
  ASSERT_TRUE(view().session() && view().session()->viaTransports);
  // Only the engine's failure counts. The second walk, which found nothing on 443, adds none.
  EXPECT_EQ(partsOf(ctl).routes.failures(), 1);
}

TEST_F(RestrictedModeTest, OtherFailuresEndTheModeAndARememberedRouteGoesBackToTheUsualWay) {
  auto& ctl = make();
  restricted().beginRestricted(ConnectMode::restricted, std::nullopt);
  restricted().onRestrictedEngineFailure(session(), failure("denied"), "auth_failed", ErrorClass::auth);
  EXPECT_EQ(partsOf(ctl).routes.mode(), ConnectMode::normal);
  // No pending set at all means that no retry is due: another port would not help against a
  // refused sign-in.
  EXPECT_FALSE(partsOf(ctl).retries.pendingPorts());

  restricted().beginRestricted(ConnectMode::restricted, std::nullopt);
  partsOf(ctl).routes.markRememberedTried();
  auto remembered = session();
  // This flag alone changes the outcome. The same route failure on a plain walk session would keep
  // restricted mode and put its port in the skip set.
  remembered->viaRemembered = true;
  restricted().onRestrictedEngineFailure(remembered, failure("reset"), "server_unreachable",
                                         ErrorClass::route);
  EXPECT_TRUE(logged("restricted: the remembered route failed (server_unreachable)"));
  EXPECT_EQ(partsOf(ctl).routes.mode(), ConnectMode::normal);
  EXPECT_EQ(ctl.state().mode, ConnectMode::normal);
  ASSERT_TRUE(partsOf(ctl).retries.pendingPorts());
  // Present but empty differs from absent: a retry is due, and it skips no port.
  EXPECT_TRUE(partsOf(ctl).retries.pendingPorts()->empty());
  // The retry's road takes the usual way: the route is not loaded again.
  EXPECT_TRUE(partsOf(ctl).routes.rememberedTried());
  // The retry runs once, and takes the pending routes.
  qb::testing::settle(io);
  EXPECT_EQ(countLines("retrying on another port (skipping {})"), 1u);
  EXPECT_FALSE(partsOf(ctl).retries.pendingPorts());
}

TEST_F(RestrictedModeTest, ConnectedTheViewKeepsTheModeAndTheAccountIsCheckedThroughTheTunnel) {
  manualPorts({443});
  struct Row {
    const char* name;
    bool replaced;
    int logins;
    bool unverifiedLine;
  };
  const Row rows[] = {{"four tries", false, 4, true}, {"session replaced", true, 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log->lines.clear();
    account->logins = 0;
    auto& ctl = make();
    restricted().beginRestricted(ConnectMode::restricted, std::nullopt);
    // Must come between beginRestricted() and endRestricted(), so that the session records the
    // restricted mode before routes goes back to normal.
    auto s = session();
    view().publish({.vpn = statusOf(VpnState::connected, "buc-1")});
    restricted().endRestricted(true);
    EXPECT_EQ(partsOf(ctl).routes.mode(), ConnectMode::normal);
    EXPECT_EQ(ctl.state().mode, ConnectMode::restricted);
    restricted().verifyAfterRestricted(*s, std::nullopt);
    qb::testing::settle(io);
    // Moves in 100 ms ticks, so a delay armed partway through the span counts from the tick it was
    // armed in and not from the end of the span.
    const auto step = [&](std::chrono::milliseconds span) {
      for (auto t = 0ms; t < span; t += 100ms) qb::testing::advance(io, 100ms);
    };
    // No login by 2.9 s and one by 3.1 s puts the first try at about three seconds after the
    // start.
    step(2900ms);
    EXPECT_EQ(account->logins, 0);
    step(200ms);
    EXPECT_EQ(account->logins, 1);
    // Makes another session current after the first try. The check belongs to the old session and
    // must stop: the count stays at 1 and the "still unverified" line is not logged.
    if (row.replaced) session();
    // Long enough for the three remaining tries, which bring the count to 4 when the session is
    // kept.
    step(20s);
    EXPECT_EQ(account->logins, row.logins);
    EXPECT_EQ(logged("restricted: the account is still unverified"), row.unverifiedLine);
  }
}

TEST_F(RestrictedModeTest, ANewWalkRemembersUnderThePresentNetwork) {
  // The last route was forgotten on another network; its id must not stick.
  manualPorts({443});
  auto& ctl = make();
  partsOf(ctl).routes.setNetwork("an-earlier-network");
  offer();
  qb::testing::runFor(io, ctl.connectRestricted(), 2min);
  ASSERT_TRUE(partsOf(ctl).routes.networkId());
  // The expected id is asked from the controller's own cache, so the test does not depend on a
  // fixed fingerprint.
  const NetworkFingerprint present =
      qb::testing::runFor(io, partsOf(ctl).fingerprintCache.fingerprint(std::nullopt).wait(), 10s);
  EXPECT_EQ(*partsOf(ctl).routes.networkId(), present.id());
}

// On the real clock: the captive check dials a stand-in web site.
TEST(RestrictedOfferBadInput, AnOddOrHugeRedirectStillEndsInOneOffer) {
  // Static, so one CA serves all cases and the baseline lambda can use it without capturing it.
  static const qb::testing::TestCa ca;
  const std::string huge = "http://portal.example/" + std::string(200'000, 'a');
  // An overlong path, an unclosed IPv6 bracket, a missing host, an encoded NUL, a control
  // character in the host and a scheme-relative host of dots only. Each must still lead to an
  // offer.
  const std::string cases[] = {huge,
                               "http://[::1",
                               "http:///",
                               "http://%00/",
                               std::string("http://a\x01b/"),
                               "//" + std::string(5'000, '.')};
  for (const std::string& location : cases) {
    // Cut to 40 characters, as the first case alone is over 200,000 long.
    SCOPED_TRACE(location.substr(0, 40));
    boost::asio::io_context io;
    qb::testing::HttpsStandIn site(io, ca, [&](const qb::testing::CapturedRequest&) {
      return qb::testing::HttpsStandIn::answer(302, "Found", "", {{"Location", location}});
    });
    auto prefs = std::make_shared<MemoryPreferences>();
    auto settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
    auto engine = std::make_shared<ScriptedEngine>(io.get_executor());
    auto log = std::make_shared<qb::testing::RecordingAppLog>();
    ConnectionDeps deps = makeConnectionDeps(io.get_executor(), {settings, engine, false, DeviceInfo{}},
                                             std::make_shared<MemorySecureStore>(), log,
                                             [](std::string_view t) { return std::string(t); });
    deps.fingerprints = offlineFingerprints();
    deps.route.proxyLane = nullptr;
    const std::string url = site.origin() + "/api_login.php";
    deps.route.baseline = [url] {
      BaselineProbeOptions options;
      options.extraRootsPem = {ca.caPem()};
      return baselineProbe(url, options);
    };
    ConnectionController c(deps);
    c.build();
    const bool made =
        qb::testing::runFor(io,
                            partsOf(c).restricted.offerRestricted(ControllerTestView(c).generation(),
                                                                  std::nullopt, "detected", true),
                            30s);
    EXPECT_TRUE(made);
    ASSERT_TRUE(c.state().offer);
    const auto error = c.state().error;
    // Any of the three is accepted, since how an odd address is classed is not the point here,
    // only that the offer comes with one of its usual errors.
    EXPECT_TRUE(error == ConnectError::captivePortal || error == ConnectError::noInternet ||
                error == ConnectError::noServerReachable);
    // One look, the redirect never followed.
    EXPECT_LE(site.requests().size(), 1u);
    // Done while io, the site and the engine of this case are still alive.
    c.tearDown();
  }
}

}  // namespace
}  // namespace qb::app::testing
