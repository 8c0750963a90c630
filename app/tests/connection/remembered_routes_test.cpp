// The route memory of restricted mode over a scripted connect on the manual
// clock: which stored route is used, skipped or forgotten at the start of a
// connect, how a remembered route is tried, what a restricted session that
// connected leaves behind, the TCP-off start and the one WSS CDN stage of a
// run. The engine's R-UDP, DNS and ICMP transports need the service's own
// VPN client build; their sessions here are scripted statuses.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/tests/connection/builtin_directory.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/road_fixture.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/settings/stored_json.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
using Answer = qb::testing::ScriptedConnect::Answer;
using Strings = std::vector<std::string>;

// The id of the network the harness reports. load() stores a route under this key and
// loadRemembered() finds it through the fingerprint, so the two must agree or no stored route
// would be seen.
constexpr const char* kNet = "unknown|?|direct";

// An engine that can choose its transport and has each lane used here. Cases that need a lane
// missing pass a smaller set.
const CapabilitySet kTransports{"restricted",         "transportSelect",     "transport.rudp.udp",
                                "transport.rudp.dns", "transport.rudp.icmp", "transport.cdnws"};

// The two built-in servers, each with one CDN endpoint.
ServerDirectory cdnDirectory() {
  std::vector<DirectoryServer> servers;
  for (const char* id : {"buc-1", "buc-2"}) {
    servers.push_back(builtinDirectoryServer(id, {443}, true));
  }
  return ServerDirectory::of("rev", {}, std::move(servers));
}

class RememberedRoutesTest : public ControllerHarness {
 protected:
  RememberedRoutesTest() {
    // No traffic warm-up holds a session's counters back.
    deps.notes.trafficWarmup = std::chrono::milliseconds(0);
    // Dials without a script of their own never answer. Loading a route first tries the normal
    // path, and an answer there would forget the route that a test wants to see used.
    net.scriptOthers(Answer::never);
    routes();
  }

  // Builds a new controller from the current `deps`, which gives a table row fresh route state
  // without touching the stores.
  ConnectionController& routes() { return make(); }
  ConnectionController& ctl() { return *controller; }
  RememberedRoutes& remembered() { return partsOf(*controller).remembered; }
  RestrictedMode& restricted() { return partsOf(*controller).restricted; }
  NetworkFingerprint fingerprint() {
    return qb::testing::runFor(io, partsOf(ctl()).fingerprintCache.fingerprint(std::nullopt).wait(), 1min);
  }
  EndpointMemory& memory() { return deps.endpointMemory->memory(); }
  // Reads with peekFlags(), which gives null for an unknown network, so looking does not add an
  // entry the way flags() does for a write.
  std::optional<RestrictedRoute> stored() {
    const NetworkFlags* flags = memory().peekFlags(kNet);
    return flags ? flags->restricted : std::nullopt;
  }
  MillisTime now() const { return deps.now(); }

  // The app closes and starts again over the same preferences.
  void restart() {
    // The controller is torn down and destroyed before the deps it works with are disposed of.
    controller->tearDown();
    controller.reset();
    qb::testing::runFor(io, disposeConnectionDeps(deps), 1min);
    // The settings store and the engine are passed on, and the fakes below are copied over by
    // hand. The endpoint memory is deliberately new, so a route seen after a restart must have
    // come from the preferences.
    ConnectionDeps next = makeConnectionDeps(
        io.get_executor(), {settings, engine, false, DeviceInfo{}}, std::make_shared<MemorySecureStore>(),
        log, [](std::string_view text) { return "<" + std::string(text) + ">"; });
    next.fingerprints = deps.fingerprints;
    next.accountApi = deps.accountApi;
    next.route = deps.route;
    next.devicePower = deps.devicePower;
    next.tuning = deps.tuning;
    deps = std::move(next);
    routes();
  }

  void useCdn(AppSettings::Changes changes = {}) {
    partsOf(ctl()).launch.keepCapabilities(kTransports);
    partsOf(ctl()).directories.adopt(cdnDirectory());
    // Asks whether the change was given at all, not whether it is true, so an explicit false from
    // the caller stays.
    if (!changes.autoTuning) changes.autoTuning = true;
    settings->save(settings->load().copyWith(changes));
  }
  // The feature that a manual choice of WSS CDN depends on. Automatic tuning uses the lane without
  // it, as the table of the lane test shows.
  void grantCdn() {
    AccountInfo account;
    account.status = AccountStatus::active;
    account.features = {"wss_cdn"};
    view().publish({.account = account});
  }

  // The first non-relay endpoint of the server with an address dial.
  ServerEndpoint endpointOf(const std::string& serverId) {
    for (const auto& e : partsOf(ctl()).pick.registry())
      if (e.serverId == serverId && e.kind == EndpointKind::directIp) return e;
    // An ASSERT macro returns without a value and cannot be used in a function that returns an
    // endpoint, so the failure is added by hand and an empty endpoint goes back.
    ADD_FAILURE() << "no address endpoint of " << serverId;
    return {};
  }
  // A route to a server's own address over TCP, one hour old and so well within the age limit. The
  // dial comes from the current registry, so a controller must exist when this is called.
  RestrictedRoute walkRoute(const std::string& serverId = "buc-1", int port = 443) {
    RestrictedRoute r;
    r.mode = ConnectMode::restricted;
    r.serverId = serverId;
    r.dial = endpointOf(serverId).dial;
    r.port = port;
    r.transport = "tcp";
    r.at = now() - 1h;
    return r;
  }
  // Carries no dial, port or time stamp. A test that loads such a route has to set `at` itself, or
  // the age rule would have its say.
  static RestrictedRoute engineRoute(std::string transport) {
    RestrictedRoute r;
    r.serverId = "buc-1";
    r.transport = std::move(transport);
    return r;
  }
  static RestrictedRoute cdnRoute() {
    RestrictedRoute r = engineRoute("cdnws");
    r.cdnHost = "lane.example.net";
    return r;
  }

  // Loads with the route stored under this network.
  void load(RestrictedRoute route, const AppSettings& s = AppSettings{}) {
    // flags() creates the network's entry if there is none yet, and a route left by an earlier row
    // is overwritten.
    memory().flags(kNet).restricted = std::move(route);
    load(s);
  }
  void load(const AppSettings& s) {
    // Cleared before each load, so the log checks that follow see only the lines of this load.
    log->lines.clear();
    qb::testing::runFor(io, remembered().loadRemembered(s), 1min);
  }
  bool logStarts(std::string_view prefix) const {
    return std::any_of(log->lines.begin(), log->lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // Turns Automatic tuning off after taking the caller's changes, so the manual choices count even
  // if the caller set it.
  static AppSettings manual(AppSettings::Changes changes = {}) {
    changes.autoTuning = false;
    return AppSettings{}.copyWith(changes);
  }
};

// ---- loading ----------------------------------------------------------------

TEST_F(RememberedRoutesTest, ARouteIsFreshUpToThirtyDaysAndNeverFromTheFuture) {
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    bool used;
    const char* line;
  };
  const Case cases[] = {
      {"an hour old", 1h, true, "restricted: remembered restricted buc-1 ip:443 tried first"},
      {"exactly 30 days old", std::chrono::days(30), true,
       "restricted: remembered restricted buc-1 ip:443 tried first"},
      {"a second older", std::chrono::days(30) + 1s, false,
       "restricted: remembered route not used (older than 30 days)"},
      {"a second in the future", -1s, false, "restricted: remembered route not used (stamped in the future)"},
  };
  // The limit is inclusive: a route of exactly 30 days is used, one second more is too old. The
  // age of -1 s gives a stamp one second after now().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes();
    RestrictedRoute route = walkRoute();
    route.at = now() - c.age;
    load(route);
    EXPECT_TRUE(logged(c.line));
    if (c.used) {
      EXPECT_EQ(partsOf(ctl()).routes.mode(), ConnectMode::restricted);
      // The whole route is compared, stamp included, so loading a route must not renew its age.
      EXPECT_EQ(partsOf(ctl()).routes.rememberedRoute(), route);
      EXPECT_EQ(stored(), route);
    } else {
      EXPECT_EQ(partsOf(ctl()).routes.mode(), ConnectMode::normal);
      EXPECT_FALSE(partsOf(ctl()).routes.rememberedRoute());
      EXPECT_FALSE(stored()) << "forgotten";
    }
  }
}

// A route that only clashes with the present choice, account or server is skipped and kept, as it
// may fit again after a change. One that cannot serve any more, such as a relay route or an
// unknown transport, is removed. The CDN route under Automatic tuning is removed too, without a
// log line.
TEST_F(RememberedRoutesTest, SkipRulesKeepTheRouteAndForgetRulesDropIt) {
  struct Case {
    const char* name;
    RestrictedRoute route;
    AppSettings settings;
    bool grant;
    std::optional<std::string> line;  // none: no line of the route memory
    bool kept;
  };
  RestrictedRoute dns = engineRoute("dns");
  // Without a dial it is not a walk route, although it ended on TCP: its log line says `buc-1 tcp`
  // where a walk route says `buc-1 ip:443`.
  RestrictedRoute engineTcp = engineRoute("tcp");
  const Case cases[] = {
      {"a route on the first server while the second is chosen", walkRoute("buc-1"),
       AppSettings{}.copyWith({.server = ServerChoice::buc2}), false,
       "restricted: remembered route on buc-1 skipped (buc-2 chosen)", true},
      {"a CDN route under Automatic tuning", cdnRoute(), AppSettings{}, true, std::nullopt, false},
      {"a CDN route without the wss_cdn feature", cdnRoute(), manual({.manualWssCdn = true}), false,
       "restricted: remembered WSS CDN skipped (not allowed)", true},
      {"a DNS route while the narrowed choice lacks DNS", dns,
       manual({.manualTransports = Strings{"tcp", "udp"}}), false,
       "restricted: remembered dns skipped (not allowed)", true},
      {"an engine route that ended on TCP while TCP is chosen", engineTcp,
       manual({.manualTransports = Strings{"tcp", "udp"}}), false,
       "restricted: remembered restricted buc-1 tcp tried first", true},
      {"a relay route", engineRoute("relay"), AppSettings{}, false,
       "restricted: remembered relay route forgotten", false},
      {"a transport nothing here knows", engineRoute("warp"), AppSettings{}, false,
       "restricted: remembered route not used (unknown transport)", false},
  };
  // Taken by value, because the route is stamped below with the time of its own row.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    routes();
    partsOf(ctl()).launch.keepCapabilities(kTransports);
    partsOf(ctl()).directories.adopt(cdnDirectory());
    if (c.grant) grantCdn();
    // One hour old in each row, so that the age rule lets the route pass and the rule under test
    // decides.
    c.route.at = now() - 1h;
    load(c.route, c.settings);
    if (c.line) {
      EXPECT_TRUE(logged(*c.line)) << ::testing::PrintToString(log->lines);
    } else {
      EXPECT_FALSE(logStarts("restricted: remembered")) << ::testing::PrintToString(log->lines);
    }
    EXPECT_EQ(stored().has_value(), c.kept);
    // Only the row whose line ends in `tried first` may leave the normal mode. The others must
    // start as if no route had been stored.
    if (!c.line || !std::string_view(*c.line).ends_with("tried first")) {
      EXPECT_EQ(partsOf(ctl()).routes.mode(), ConnectMode::normal);
    }
  }
}

// The limit is 1200 ms: a connect after 1100 ms proves the normal path works and the route goes,
// while one that needs 1300 ms comes too late. A quick refusal does not count as an answer either,
// so the route stays.
TEST_F(RememberedRoutesTest, TheNormalPathAnsweringWithinTheLimitForgetsTheRoute) {
  struct Case {
    const char* name;
    Answer answer;
    std::chrono::milliseconds after;
    bool forgotten;
  };
  const Case cases[] = {
      {"an endpoint connects in 1100 ms", Answer::connect, 1100ms, true},
      {"the endpoints connect only after 1300 ms", Answer::connect, 1300ms, false},
      {"the endpoints refuse", Answer::refuse, 10ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net.scriptOthers(c.answer, c.after);
    routes();
    // Counted after the controller is built, so the difference covers the dials of the load alone
    // and not those of earlier rows.
    const std::size_t before = net.calls().size();
    const RestrictedRoute route = walkRoute();
    load(route);
    // Only the top three of the ranking, each with 1200 ms to connect.
    ASSERT_EQ(net.calls().size() - before, 3u);
    for (std::size_t i = before; i < net.calls().size(); ++i) EXPECT_EQ(net.calls()[i].timeout, 1200ms);
    EXPECT_EQ(logged("restricted: the normal path answers again; remembered "
                     "restricted buc-1 route forgotten"),
              c.forgotten);
    EXPECT_EQ(stored().has_value(), !c.forgotten);
    EXPECT_EQ(partsOf(ctl()).routes.mode(), c.forgotten ? ConnectMode::normal : ConnectMode::restricted);
  }
}

// The proxy is read from the route itself. If it is missing, or has no port and cannot be split
// into host and port, the route is forgotten and the connect starts in the normal mode.
TEST_F(RememberedRoutesTest, AViaProxyRouteNeedsItsProxy) {
  struct Case {
    const char* name;
    std::optional<std::string> proxy;
    bool used;
  };
  const Case cases[] = {
      {"a stored proxy", std::string("10.9.8.7:3128"), true},
      {"no stored proxy", std::nullopt, false},
      {"a garbled proxy", std::string("no-port-here"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes();
    RestrictedRoute route = walkRoute();
    route.mode = ConnectMode::restrictedViaProxy;
    route.proxy = c.proxy;
    load(route);
    EXPECT_EQ(stored().has_value(), c.used);
    if (c.used) {
      EXPECT_EQ(partsOf(ctl()).routes.mode(), ConnectMode::restrictedViaProxy);
      ASSERT_TRUE(partsOf(ctl()).routes.restrictedProxy());
      EXPECT_EQ(partsOf(ctl()).routes.restrictedProxy()->host(), "10.9.8.7");
      EXPECT_EQ(partsOf(ctl()).routes.restrictedProxy()->port(), 3128);
    } else {
      EXPECT_EQ(partsOf(ctl()).routes.mode(), ConnectMode::normal);
    }
  }
}

// ---- trying a remembered route
// ------------------------------------------------

TEST_F(RememberedRoutesTest, AWalkRouteRacesOnlyItsOwnEndpointAndPort) {
  // The route's port stands second in the chosen list on purpose: the pick must move 8080 to the
  // front and keep the others in their order, giving 8080, 443, 993.
  const AppSettings settings = manual({.manualPorts = std::vector<int>{443, 8080, 993}});
  const RestrictedRoute route = walkRoute("buc-1", 8080);
  // Sets the network and the route again before each pick, so the second pick starts from the same
  // state as the first.
  auto pickOf = [&] {
    partsOf(ctl()).routes.setNetwork(kNet);
    partsOf(ctl()).routes.useRemembered(route);
    return qb::testing::runFor(io, remembered().rememberedPick(settings, std::nullopt, fingerprint()), 1min);
  };

  // Only this port of the endpoint answers. A pick that tried 443 or 993 would show up as an extra
  // dial below.
  net.script(route.dial, 8080, Answer::connect, 200ms);
  const std::size_t before = net.calls().size();
  const auto pick = pickOf();
  ASSERT_TRUE(pick && pick->ok());
  EXPECT_EQ(pick->winner->endpoint, endpointOf("buc-1"));
  EXPECT_EQ(pick->port, 8080);
  EXPECT_EQ(pick->ports, (std::vector<int>{8080, 443, 993})) << "its own port first";
  EXPECT_EQ(pick->candidates.front(), *pick->winner);
  ASSERT_EQ(net.calls().size() - before, 1u);
  EXPECT_EQ(net.calls().back().dial, route.dial);
  EXPECT_EQ(net.calls().back().port, 8080);
  EXPECT_EQ(net.calls().back().timeout, 3s);

  // Nothing answers: no pick after the 3 s connect, and the failure counts.
  net.script(route.dial, 8080, Answer::never);
  const auto started = rt::LoopClock::now();
  EXPECT_FALSE(pickOf());
  // The lower bound shows that the connect had its full 3 s; the upper one shows that no second
  // dial followed it.
  EXPECT_GE(rt::LoopClock::now() - started, 3s);
  EXPECT_LT(rt::LoopClock::now() - started, 3500ms);
  EXPECT_EQ(memory().peek(kNet, endpointOf("buc-1"))->fail, 1);

  // An endpoint the registry no longer has: nothing is dialled.
  const std::size_t calls = net.calls().size();
  partsOf(ctl()).routes.setNetwork(kNet);
  RestrictedRoute gone = route;
  // An address from a range reserved for documentation, which no registry entry has. The route
  // then has no endpoint to race, and the pick ends without a dial.
  gone.dial = "203.0.113.250";
  partsOf(ctl()).routes.useRemembered(gone);
  EXPECT_FALSE(
      qb::testing::runFor(io, remembered().rememberedPick(settings, std::nullopt, fingerprint()), 1min));
  EXPECT_EQ(net.calls().size(), calls);
}

TEST_F(RememberedRoutesTest, OnlyTheCdnLaunchOfARememberedCdnRouteCarriesIt) {
  EXPECT_FALSE(partsOf(ctl()).routes.rememberedCdnRoute());
  RestrictedRoute route = cdnRoute();
  route.cdnEdge = "104.16.0.9";
  route.port = 8443;
  // The carried values come from the route in use and are not kept apart from it: as soon as a
  // walk route takes its place, rememberedCdnRoute() is empty again.
  partsOf(ctl()).routes.useRemembered(route);
  const auto carried = partsOf(ctl()).routes.rememberedCdnRoute();
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->serverId, "buc-1");
  EXPECT_EQ(carried->host, "lane.example.net");
  EXPECT_EQ(carried->edge, "104.16.0.9");
  EXPECT_EQ(carried->port, 8443);
  partsOf(ctl()).routes.useRemembered(walkRoute());
  EXPECT_FALSE(partsOf(ctl()).routes.rememberedCdnRoute());
}

// ---- remembering what worked
// ---------------------------------------------------

TEST_F(RememberedRoutesTest, AStatusWithoutATransportStoresTcpAndALaterOneRewritesIt) {
  const ServerEndpoint endpoint = endpointOf("buc-1");
  // The session is filled in by hand the way a restricted connect would leave it: the mode, the
  // endpoint that won and the port of its entry.
  auto session = launch();
  session->mode = ConnectMode::restricted;
  session->winner = Candidate{endpoint, 992, 0};
  session->entry.port = 992;
  partsOf(ctl()).routes.enter(ConnectMode::restricted, std::nullopt);
  // The route is stored under this network id. Without one nothing would be remembered.
  partsOf(ctl()).routes.setNetwork(kNet);

  // This status names no transport, so the route is taken from the session: TCP, the winner's dial
  // and the entry port 992.
  feed(statusOf(VpnState::connected, "buc-1"));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->transport, "tcp");
  EXPECT_EQ(stored()->dial, endpoint.dial);
  EXPECT_EQ(stored()->port, 992);
  EXPECT_EQ(stored()->at, now());
  // Still true, which means the stored route may be rewritten once a status says which transport
  // is in use.
  EXPECT_TRUE(session->routeNew);
  EXPECT_TRUE(logged("restricted: remembered restricted buc-1 ip:992 (tcp)"));
  // The route is in memory at this point and its write to the preferences is still to come.
  EXPECT_TRUE(deps.endpointMemory->savePending());

  VpnStatus udp = statusOf(VpnState::connected, "buc-1");
  udp.transport = "udp";
  udp.rudpPort = 5555;
  feed(udp);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->transport, "udp");
  // The winner's address is cleared together with the change to UDP, and the port is now the 5555
  // of the status, not the 992 of the entry.
  EXPECT_EQ(stored()->dial, "") << "no dial for an engine transport";
  EXPECT_EQ(stored()->port, 5555);
  EXPECT_FALSE(session->routeNew);
  EXPECT_TRUE(logged("restricted: remembered restricted buc-1 5555 (udp)"));

  // Complete now: a later status leaves the route alone.
  log->lines.clear();
  feed(udp);
  EXPECT_FALSE(logStarts("restricted: remembered"));
}

TEST_F(RememberedRoutesTest, ACdnSessionIsRememberedOnceItsStatusNamesTheHost) {
  auto session = launch();
  session->mode = ConnectMode::restricted;
  // For a CDN session the fallback to TCP does not apply. Until the status names the host nothing
  // is stored, since a TCP route to the winner would describe a way that was not used.
  session->viaCdn = true;
  session->winner = Candidate{endpointOf("buc-2"), 443, 0};
  partsOf(ctl()).routes.setNetwork(kNet);

  feed(statusOf(VpnState::connected));
  EXPECT_FALSE(stored());
  // Left true, so the next status gets another chance to complete the route.
  EXPECT_TRUE(session->routeNew);

  VpnStatus lane = statusOf(VpnState::connected);
  lane.transport = "cdnws";
  lane.cdnHost = "lane.example.net";
  lane.cdnEdge = "104.16.0.9";
  lane.cdnPort = 8443;
  feed(lane);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->transport, "cdnws");
  EXPECT_EQ(stored()->dial, "");
  EXPECT_EQ(stored()->serverId, "buc-2") << "the winner's server without one in the status";
  EXPECT_EQ(stored()->port, 8443);
  EXPECT_EQ(stored()->cdnHost, "lane.example.net");
  EXPECT_EQ(stored()->cdnEdge, "104.16.0.9");
  EXPECT_FALSE(session->routeNew);
  // The log says only that an edge address was used, while the address itself goes into the stored
  // route.
  EXPECT_TRUE(logged("restricted: remembered WSS CDN buc-2 port 8443 via an edge address"));
}

TEST_F(RememberedRoutesTest, NothingIsRememberedWithoutANetworkOrAServer) {
  auto session = launch();
  session->mode = ConnectMode::restricted;
  // Calls the method directly to test its two needs one at a time. This status has a server but
  // there is no network id yet; the second call has the network, but neither the status nor a
  // winner gives a server.
  remembered().rememberRestricted(*session, statusOf(VpnState::connected, "buc-1"));
  EXPECT_FALSE(stored()) << "no network id";
  partsOf(ctl()).routes.setNetwork(kNet);
  remembered().rememberRestricted(*session, statusOf(VpnState::connected));
  EXPECT_FALSE(stored()) << "no server id, no winner";
}

TEST_F(RememberedRoutesTest, ARouteSurvivesARestartOfTheApp) {
  auto session = launch();
  session->mode = ConnectMode::restricted;
  session->winner = Candidate{endpointOf("buc-1"), 443, 0};
  session->entry.port = 443;
  partsOf(ctl()).routes.setNetwork(kNet);
  feed(statusOf(VpnState::connected, "buc-1"));
  const auto remembered = stored();
  ASSERT_TRUE(remembered);

  restart();
  // Equal in all its fields, so the time stamp also survives being written as text and read again.
  EXPECT_EQ(stored(), remembered) << "read back from the preferences";
  // The overload without a route: it stores nothing, so what gets tried can only be what the
  // restart read back.
  load(AppSettings{});
  EXPECT_TRUE(logged("restricted: remembered restricted buc-1 ip:443 tried first"));
  EXPECT_EQ(partsOf(ctl()).routes.mode(), ConnectMode::restricted);
}

// ---- bad input from an editable store
// --------------------------------------------

TEST_F(RememberedRoutesTest, RoutesReadBackFromAnEditedStoreAreDroppedWithoutHarm) {
  // The good stamp is one hour old, so a row fails through its own bad field and not through its
  // age.
  const std::string future = formatIsoUtc(now() + std::chrono::days(2));
  const std::string recent = formatIsoUtc(now() - 1h);
  // Puts the fields of a row behind a valid mode and server id, so that the object is sound apart
  // from what the row adds.
  auto entry = [](std::string fields) {
    return "{\"mode\":\"restricted\",\"serverId\":\"buc-1\"," + fields + "}";
  };
  // The second text is the log line to expect, empty where the reader drops the route without one.
  // Only the unknown transport gets past the reader and is refused at the load. Its name holds a
  // line break, and the expected line does not repeat the name, so stored text cannot add a line
  // to the log.
  const std::string cases[][2] = {
      {entry("\"port\":70000,\"transport\":\"tcp\",\"at\":\"" + recent + "\""), ""},
      {entry("\"port\":0,\"transport\":\"udp\",\"at\":\"" + recent + "\""), ""},
      {entry("\"port\":443.5,\"transport\":\"dns\",\"at\":\"" + recent + "\""), ""},
      {entry("\"port\":\"443\",\"transport\":\"dns\",\"at\":\"" + recent + "\""), ""},
      {entry("\"port\":443,\"transport\":\"dns\",\"at\":\"last tuesday\""), ""},
      {entry("\"port\":443,\"transport\":\"dns\",\"at\":12345"), ""},
      // The reader drops a route from the future before anyone sees it.
      {entry("\"port\":443,\"transport\":\"dns\",\"at\":\"" + future + "\""), ""},
      {entry("\"port\":443,\"transport\":\"warp\\nfake line\",\"at\":\"" + recent + "\""),
       "restricted: remembered route not used (unknown transport)"},
      {"{\"mode\":\"normal\",\"serverId\":\"buc-1\",\"port\":443,\"at\":\"" + recent + "\"}", ""},
      {"[1,2,3]", ""},
      {"\"restricted\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    // The layout of the stored statistics: network id, then `flags`, then the route under
    // `restricted`.
    const std::string stats = std::string("{\"") + kNet + "\":{\"flags\":{\"restricted\":" + c[0] + "}}}";
    // Goes straight into the preferences, past the endpoint memory, which sees it only when the
    // restart reads them.
    writeStoredJson(*prefs, "endpointStats", boost::json::parse(stats));
    restart();
    load(AppSettings{});
    EXPECT_EQ(partsOf(ctl()).routes.mode(), ConnectMode::normal);
    EXPECT_FALSE(partsOf(ctl()).routes.rememberedRoute());
    EXPECT_FALSE(logStarts("restricted: remembered restricted")) << "never tried";
    if (!c[1].empty()) {
      EXPECT_TRUE(logged(c[1])) << ::testing::PrintToString(log->lines);
    }
    EXPECT_FALSE(stored());
    // The next save leaves the route out.
    deps.endpointMemory->flush();
    // No stored statistics at all are fine too. The search includes the colon, so it finds the key
    // and not a mode that has the same text as its value.
    const auto saved = readStoredJson(*prefs, "endpointStats");
    EXPECT_EQ(saved ? boost::json::serialize(*saved).find("\"restricted\":") : std::string::npos,
              std::string::npos);
  }
}

// ---- the TCP-off start
// ------------------------------------------------------------

TEST_F(RememberedRoutesTest, TcpOffGoesStraightToWhatIsLeftOrStops) {
  // `goOn` says whether the connect continues and `restricted` whether it skips the TCP race. Both
  // false means a stop with an error. A null `line` means that nothing at all may be logged.
  struct Case {
    const char* name;
    CapabilitySet caps;
    AppSettings::Changes settings;
    bool proxy;
    bool grant;
    bool goOn;
    bool restricted;
    const char* line;
  };
  // Leaves out the R-UDP lanes, so with an empty transport list WSS CDN is the one thing left, and
  // it still needs the account's feature.
  const CapabilitySet cdnOnly{"transportSelect", "transport.cdnws"};
  // The last row goes on with TCP although TCP is switched off: without `transportSelect` the
  // engine cannot be told to leave it out, so the choice has no effect and the normal mode stays.
  const Case cases[] = {
      {"DNS chosen",
       kTransports,
       {.manualTransports = Strings{"dns", "icmp"}},
       false,
       false,
       true,
       true,
       "transports: TCP off, straight to dns, icmp"},
      {"only the CDN lane",
       cdnOnly,
       {.manualTransports = Strings{}, .manualWssCdn = true},
       false,
       true,
       true,
       true,
       "transports: TCP off, straight to WSS CDN"},
      {"a proxy while lanes exist",
       kTransports,
       {.manualTransports = Strings{"dns"}},
       true,
       false,
       false,
       false,
       "transports: none usable (proxy)"},
      {"an engine without any lane",
       CapabilitySet{"transportSelect"},
       {.manualTransports = Strings{"dns"}},
       false,
       false,
       false,
       false,
       "transports: none usable (engine)"},
      {"an engine that cannot choose keeps TCP",
       CapabilitySet{},
       {.manualTransports = Strings{"dns"}},
       false,
       false,
       true,
       false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes();
    partsOf(ctl()).launch.keepCapabilities(c.caps);
    partsOf(ctl()).directories.adopt(cdnDirectory());
    if (c.grant) grantCdn();
    AppSettings::Changes changes = c.settings;
    changes.autoTuning = false;
    if (c.proxy) changes.proxyHostPort = std::string("10.9.8.7:3128");
    settings->save(settings->load().copyWith(changes));
    // Cleared last, after the setup, so that only the lines of startTcpOff() are checked.
    log->lines.clear();
    const bool goOn = qb::testing::runFor(io, restricted().startTcpOff(settings->load()), 1min);
    EXPECT_EQ(goOn, c.goOn);
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << ::testing::PrintToString(log->lines);
    } else {
      EXPECT_TRUE(log->lines.empty()) << ::testing::PrintToString(log->lines);
    }
    // Going straight on sets three things together: the restricted mode, the mark of a TCP-off
    // route, and the remembered route as already tried. None of them may be set on a stop or when
    // TCP stays.
    EXPECT_EQ(partsOf(ctl()).routes.mode(), c.restricted ? ConnectMode::restricted : ConnectMode::normal);
    EXPECT_EQ(partsOf(ctl()).routes.tcpOffRoute(), c.restricted);
    EXPECT_EQ(partsOf(ctl()).routes.rememberedTried(), c.restricted);
    EXPECT_EQ(ctl().state().error == ConnectError::noTransport, !c.goOn);
  }
}

// ---- the WSS CDN lane
// ---------------------------------------------------------------

TEST_F(RememberedRoutesTest, TheCdnLaneIsUsableOnlyWithEverythingInPlace) {
  // The lane needs the cdnws capability and a directory in any case. Under Automatic tuning that
  // is enough; under manual tuning it must also be chosen and the account must have the feature.
  struct Case {
    const char* name;
    CapabilitySet caps;
    bool directory;
    AppSettings settings;
    bool grant;
    bool usable;
  };
  const Case cases[] = {
      {"Automatic tuning", kTransports, true, AppSettings{}, false, true},
      {"no cdnws capability", CapabilitySet{"restricted"}, true, AppSettings{}, false, false},
      {"no directory", kTransports, false, AppSettings{}, false, false},
      {"manual, chosen, with the feature", kTransports, true, manual({.manualWssCdn = true}), true, true},
      {"manual, chosen, without the feature", kTransports, true, manual({.manualWssCdn = true}), false,
       false},
      {"manual, not chosen", kTransports, true, manual(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes();
    // An empty value takes the directory away again, so the row without one does not depend on
    // what the controller started with.
    partsOf(ctl()).directories.adopt(c.directory ? std::optional(cdnDirectory()) : std::nullopt);
    if (c.grant) grantCdn();
    EXPECT_EQ(restricted().cdnUsable(c.settings, c.caps), c.usable);
  }
}

TEST_F(RememberedRoutesTest, TheCdnPickOrdersAndFiltersTheServers) {
  // A chosen server filters the list, while a remembered one only moves to the front. In the last
  // row both apply: buc-2 is remembered but buc-1 is chosen, so buc-1 alone is left.
  struct Case {
    const char* name;
    ServerChoice choice;
    std::optional<std::string> serverId;
    Strings servers;  // the servers of the candidates, in order, without repeats
  };
  const Case cases[] = {
      {"automatic", ServerChoice::automatic, std::nullopt, {}},
      {"a remembered route on the second server", ServerChoice::automatic, "buc-2", {"buc-2", "buc-1"}},
      {"the first server chosen", ServerChoice::buc1, "buc-2", {"buc-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes();
    useCdn({.server = c.choice});
    log->lines.clear();
    const auto pick = qb::testing::runFor(
        io, restricted().cdnPick(settings->load(), std::nullopt, fingerprint(), c.serverId), 1min);
    // The pick succeeds although no dial in this fixture answers, so its winner is simply the
    // first candidate and not the result of a race.
    ASSERT_TRUE(pick && pick->ok());
    EXPECT_TRUE(pick->viaCdn);
    EXPECT_EQ(pick->lane, "cdn");
    EXPECT_EQ(pick->port, 443);
    EXPECT_TRUE(pick->ports.empty());
    EXPECT_EQ(*pick->winner, pick->candidates.front());
    EXPECT_TRUE(logged("WSS CDN: the last option"));
    Strings servers;
    // Drops only repeats that follow each other. If the endpoints of two servers were mixed, a
    // server would appear twice and the comparison would fail.
    for (const auto& candidate : pick->candidates)
      if (servers.empty() || servers.back() != candidate.endpoint.serverId)
        servers.push_back(candidate.endpoint.serverId);
    // On plain Automatic the order of the servers is left open, so that row checks only that more
    // than one of them is there.
    if (c.serverId || c.choice != ServerChoice::automatic) {
      EXPECT_EQ(servers, c.servers);
    } else {
      EXPECT_GE(servers.size(), 2u) << "every server on Automatic";
    }
  }
}

TEST_F(RememberedRoutesTest, OneCdnStagePerRestrictedRun) {
  useCdn();
  launch();
  // The attempt as it stands now. It is used again at the end, after the generation has moved on,
  // to show that a stale attempt is refused.
  const AttemptRef attempt = view().attempt();
  restricted().beginRestricted(ConnectMode::restricted, std::nullopt);
  const NetworkFingerprint fp = fingerprint();
  auto cdnPick = [&] {
    return qb::testing::runFor(io, restricted().cdnPick(settings->load(), std::nullopt, fp), 1min);
  };

  // Books the CDN stage as the next pass of this attempt and marks it as next. The pick made
  // afterwards is what marks it as tried.
  EXPECT_TRUE(restricted().startCdnNext(attempt));
  EXPECT_TRUE(logged("restricted: the engine transports failed; WSS CDN next"));
  EXPECT_TRUE(partsOf(ctl()).routes.cdnNext());
  // The next pass is the attempt's port retry; held here, so that only the
  // picks below run.
  EXPECT_EQ(partsOf(ctl()).retries.pendingAttempt(), attempt);
  // The list of ports is present but empty: the retry is booked without any TCP port to go
  // through.
  ASSERT_TRUE(partsOf(ctl()).retries.pendingPorts());
  EXPECT_TRUE(partsOf(ctl()).retries.pendingPorts()->empty());
  partsOf(ctl()).retries.dropPortRetry();
  ASSERT_TRUE(cdnPick());
  EXPECT_TRUE(partsOf(ctl()).routes.cdnTried());
  EXPECT_FALSE(restricted().startCdnNext(attempt)) << "the CDN stage ran in this run";
  EXPECT_FALSE(cdnPick());

  // Through a proxy, or for an attempt no longer current: never.
  restricted().beginRestricted(ConnectMode::restrictedViaProxy, ProxyConfig("10.9.8.7", 3128));
  EXPECT_FALSE(restricted().startCdnNext(attempt));
  // A new restricted run allows the CDN stage again, so the refusal after the next line can come
  // only from the changed generation.
  restricted().beginRestricted(ConnectMode::restricted, std::nullopt);
  ++view().generation();
  EXPECT_FALSE(restricted().startCdnNext(attempt));

  // Without the lane: no stage and the pick says so.
  partsOf(ctl()).launch.keepCapabilities(CapabilitySet{"restricted"});
  // Back in the restricted mode on the direct way, so that the missing capability is what stops
  // the pick.
  partsOf(ctl()).routes.enter(ConnectMode::restricted, std::nullopt);
  log->lines.clear();
  EXPECT_FALSE(cdnPick());
  EXPECT_TRUE(logged("WSS CDN: not available here"));
}

// The whole road over the stage machine, on an engine that keeps its
// requests: the next connect on the network takes the remembered route
// first, without an offer.
class RememberedRoadTest : public ::testing::Test {
 protected:
  RememberedRoadTest() {
    // The deps are put together in the usual way first, and parts of them are then replaced by
    // fakes. This has to be complete before make(), since the controller is built from them.
    deps = makeConnectionDeps(io.get_executor(), {settings, engine, false, DeviceInfo{}},
                              std::make_shared<MemorySecureStore>(), log,
                              [](std::string_view text) { return "<" + std::string(text) + ">"; });
    deps.fingerprints = offlineFingerprints();
    deps.accountApi = std::make_shared<UnreachableAccountApi>();
    deps.route.baseline = []() -> boost::asio::awaitable<Baseline> { co_return Baseline::failed; };
    deps.devicePower = std::make_shared<DevicePowerMonitor>(io.get_executor(), instantPowerSource());
    stillPaths(deps);
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
    // With the normal path silent, only a dial that a test scripts by itself can lead to a
    // session.
    net.scriptOthers(Answer::never);
    deps.route.endpointConnect = net.fn();
    deps.route.proxyLane = nullptr;
  }
  ConnectionController& make() {
    controller = std::make_unique<ConnectionController>(deps);
    controller->build();
    qb::testing::settle(io);
    return *controller;
  }
  // Runs a connect to its end, then what it left running for 30 s.
  void connect() {
    qb::testing::runFor(io, controller->connect(), std::chrono::minutes(2));
    qb::testing::advance(io, std::chrono::seconds(30));
  }
  bool logged(std::string_view line) const {
    return std::find(log->lines.begin(), log->lines.end(), line) != log->lines.end();
  }
  bool logStarts(std::string_view prefix) const {
    return std::any_of(log->lines.begin(), log->lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

  // Declared first, so the manual clock is in force before the loop and the engine are made and
  // until after they are destroyed.
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<RoadEngine> engine = std::make_shared<RoadEngine>(io.get_executor());
  std::shared_ptr<SettingsStore> settings =
      std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  qb::testing::ScriptedConnect net;
  ConnectionDeps deps;
  // Declared last and so destroyed first, while the deps, the engine and the loop it works on
  // still exist.
  std::unique_ptr<ConnectionController> controller;
};

TEST_F(RememberedRoadTest, TheNextConnectTakesTheRememberedRouteWithoutAsking) {
  // Saved before the controller is made. As in the walk route test, 8080 is not the first port of
  // the list, so its place in the engine's request tells whether the route had a say.
  settings->save(
      settings->load().copyWith({.autoTuning = false, .manualPorts = std::vector<int>{443, 8080, 993}}));
  ConnectionController& c = make();
  ServerEndpoint endpoint;
  for (const auto& e : rankerRegistry(ServerChoice::automatic, std::nullopt))
    if (e.serverId == "buc-1" && e.kind == EndpointKind::directIp) endpoint = e;
  // Mode and transport keep their defaults, which make this a restricted route over TCP to the
  // address, as the `ip:8080` in the log line shows.
  RestrictedRoute route;
  route.serverId = "buc-1";
  route.dial = endpoint.dial;
  route.port = 8080;
  route.at = deps.now() - 1h;
  deps.endpointMemory->memory().flags(kNet).restricted = route;
  // The one dial that answers. A connect that took any other way would end without a session.
  net.script(endpoint.dial, 8080, Answer::connect, 100ms);

  connect();
  EXPECT_TRUE(logged("restricted: remembered restricted buc-1 ip:8080 tried first"));
  // No usual pick (it logs its race), and no offer.
  EXPECT_FALSE(logStarts("race")) << "no usual pick";
  EXPECT_FALSE(logStarts("restricted mode offered"));
  EXPECT_FALSE(c.state().offer);
  // One request means that the first try was the one that counted. Its ports start with the
  // route's 8080, followed by the rest of the chosen list in order.
  ASSERT_EQ(engine->requests.size(), 1u);
  EXPECT_EQ(engine->requests[0].tcpPorts, (std::vector<int>{8080, 443, 993}));
  const ControllerTestView view(c);
  ASSERT_TRUE(view.session());
  // The session records that it came from a remembered route, which sets it apart from a
  // restricted connect that the user agreed to after an offer.
  EXPECT_TRUE(view.session()->viaRemembered);
  EXPECT_EQ(view.session()->mode, ConnectMode::restricted);
}

}  // namespace
}  // namespace qb::app::testing
