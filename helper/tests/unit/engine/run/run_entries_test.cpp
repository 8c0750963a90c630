/*
 * Checks how a run gets the addresses it dials and what it refuses before dialling. Names are
 * collected from the request and resolved ahead of a switch, and the answers travel in the
 * session's start data. When a run later needs an address, it looks there first, then weighs the
 * stored kill switch addresses against the resolver. Fakes for resolver, backend and log let the
 * tests count look-ups and read the exact lines, while one test drives a whole engine to check the
 * timing.
 */
#include "helper/engine/run/run_entries.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "helper/testing/engine_harness.hpp"
#include "helper/testing/engine_parts.hpp"
#include "helper/testing/fake_host_resolver.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qb::helper::testing;
using RunEntriesIps = std::vector<std::string>;

// Builds an engine context over fakes, without the engine itself. Tests change the fakes through
// the shared pointers held here, and the context sees the change because it uses the same objects.
class RunEntriesTest : public ::testing::Test {
 protected:
  // A session of a request with `proxyHost` as its proxy when set.
  std::shared_ptr<Session> session(std::optional<std::string> proxyHost = std::nullopt) {
    ConnectRequest r;
    r.primary.id = "buc-1";
    r.primary.host = "vpn.example.net";
    r.fallback.id = "buc-2";
    r.fallback.host = "198.51.100.8";
    if (proxyHost) r.proxy = ProxyConfig(*proxyHost, 3128);
    return std::make_shared<Session>(std::move(r), false, std::nullopt, VirtualMacPolicy({}), AutoIntent{});
  }
  // The keeper took an intent with these hosts (as recovery does).
  void storeHosts(KillSwitchKeeper::Hosts hosts) {
    run(keeper.reinstate(KillSwitchIntent{KillSwitchRules{"vpn_vpn", {}, std::nullopt}, std::move(hosts)}));
  }
  // Runs one look-up to its end and returns the addresses in the form the tables compare.
  RunEntriesIps resolve(std::shared_ptr<Session> s, std::string host) {
    return run(resolveForSession(ctx, std::move(s), std::move(host)));
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // Drives the io_context until the operation finishes, with a limit of ten seconds so a stuck
    // coroutine fails instead of hanging the test run.
    return qb::testing::runFor(io, std::move(op), 10s);
  }

  rt::ManualClock::Scope clock;
  asio::io_context io;
  LogCapture log;
  std::shared_ptr<FakeTunnelBackend> backend = std::make_shared<FakeTunnelBackend>();
  std::shared_ptr<FakeHostResolver> resolver = std::make_shared<FakeHostResolver>();
  // Members are initialised in the order they are declared, and runEntriesDeps reads io, log,
  // backend and resolver. All four must stay above this line, or it would use objects that do not
  // exist yet.
  EngineDeps deps = runEntriesDeps();
  EngineContextParts parts{deps, "0123456789abcdef"};
  // References into parts, so they must be declared after it.
  KillSwitchKeeper& keeper = parts.keeper;
  EngineContext& ctx = parts.ctx;

 private:
  // Ready before the parts, which take their collaborators from it.
  EngineDeps runEntriesDeps() {
    EngineDeps d;
    d.executor = io.get_executor();
    d.log = log.log();
    d.backend = backend;
    d.hostResolver = resolver;
    return d;
  }
};

// An IPv4 literal comes back as it is, while an IPv6 literal gives an empty list: it is neither
// dialled nor looked up.
TEST_F(RunEntriesTest, LiteralsAnswerThemselvesWithoutALookUpOrALogLine) {
  auto s = session();
  EXPECT_EQ(resolve(s, "198.51.100.8"), RunEntriesIps{"198.51.100.8"});
  EXPECT_EQ(resolve(s, "2001:db8::1"), RunEntriesIps{});
  EXPECT_TRUE(resolver->asked.empty());
  EXPECT_TRUE(log.lines().empty());
}

// Pre-resolved addresses win. With the block held at the start, stored addresses come next and the
// resolver is not asked; if nothing is stored, it is asked after all. Without a held block the
// resolver goes first, and stored addresses step in when it fails or answers with nothing.
TEST_F(RunEntriesTest, NamesResolveByThePreResolvedThenStoredThenResolverRule) {
  const std::string name = "vpn.example.net";
  const std::string tag = qbAddrTag(name);
  struct Case {
    std::string what;
    bool heldAtStart;
    RunEntriesIps preResolved;
    RunEntriesIps stored;
    std::optional<RunEntriesIps> answer;  // none: the resolver fails
    RunEntriesIps want;
    bool asks;
    std::string line;  // "" for none
  };
  const RunEntriesIps pre{"203.0.113.20"}, kept{"203.0.113.30"}, fresh{"203.0.113.40"};
  const std::vector<Case> cases = {
      {"pre-resolved wins over everything", true, pre, kept, fresh, pre, false, ""},
      {"held block: stored without asking",
       true,
       {},
       kept,
       fresh,
       kept,
       false,
       "resolving " + tag + " from the stored kill switch addresses"},
      {"no block held: the resolver's answer", false, {}, kept, fresh, fresh, true, ""},
      {"empty answer: the stored addresses",
       false,
       {},
       kept,
       RunEntriesIps{},
       kept,
       true,
       "resolving " + tag + " failed: using the stored addresses"},
      {"failure: the stored addresses",
       false,
       {},
       kept,
       std::nullopt,
       kept,
       true,
       "resolving " + tag + " failed: using the stored addresses"},
      {"held but nothing stored: the resolver", true, {}, {}, fresh, fresh, true, ""},
      {"nothing anywhere", false, {}, {}, RunEntriesIps{}, {}, true, ""},
  };
  for (const auto& c : cases) {
    log.clear();
    resolver->asked.clear();
    resolver->answers.clear();
    resolver->failing.clear();
    // A missing answer makes the fake fail, while an empty list is a successful look-up without
    // addresses. Both must lead to the stored addresses.
    if (c.answer)
      resolver->answers[name] = *c.answer;
    else
      resolver->failing.insert(name);
    KillSwitchKeeper::Hosts hosts;
    // With nothing stored the name is left out entirely, rather than kept with an empty list.
    if (!c.stored.empty()) hosts[name] = c.stored;
    storeHosts(hosts);
    // Cleared again because storing the hosts may log too, and the count at the end of the loop
    // must cover the look-up alone.
    log.clear();
    auto s = session();
    s->start.blockHeld = c.heldAtStart;
    if (!c.preResolved.empty()) s->start.preResolved[name] = c.preResolved;
    EXPECT_EQ(resolve(s, name), c.want) << c.what;
    EXPECT_EQ(!resolver->asked.empty(), c.asks) << c.what;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(LogLevel::info, c.line)) << c.what;
    }
    // The count catches extra lines, which the text check above would miss.
    EXPECT_EQ(log.texts(LogLevel::info).size(), c.line.empty() ? 0u : 1u) << c.what;
  }
}

// The session's proxy has the same host as the name being resolved, so the log says "the proxy"
// instead of an address tag. The failure ends in an empty list, not an exception.
TEST_F(RunEntriesTest, AFailedLookUpIsLoggedByItsKindAndTheProxyByItsLabel) {
  resolver->failing.insert("proxy.example.net");
  EXPECT_EQ(resolve(session("proxy.example.net"), "proxy.example.net"), RunEntriesIps{});
  EXPECT_TRUE(log.has(LogLevel::warn, "resolving the proxy failed: std::runtime_error"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("example"), std::string::npos) << line.text;
}

TEST_F(RunEntriesTest, AClientThatCannotVerifyNamesOrGuardItsPortIsRefused) {
  // The fake's default build passes both checks, so each refusal below comes from the flag the
  // test clears.
  EXPECT_FALSE(clientRefusal(ctx).has_value());

  backend->build.managementPortProtected = false;
  auto refused = clientRefusal(ctx);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->outcome, Outcome::rejected);
  EXPECT_EQ(refused->code, std::optional<std::string>("internal"));
  EXPECT_EQ(refused->message,
            std::optional<std::string>(
                "the VPN client cannot protect its management port; reinstall or update the app"));
  EXPECT_TRUE(log.has(LogLevel::error,
                      "refusing to connect: the vpnclient management port has no password and no guard "
                      "(QUILLBARROW_RPC_PASSWORD_FILE_V1 missing in vpncmd)"));

  // The name check comes first.
  backend->build.serverName = false;
  // The management port is still unprotected here, so getting the server name message shows which
  // check wins.
  refused = clientRefusal(ctx);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message,
            std::optional<std::string>(
                "tls: the VPN client cannot verify the server name; reinstall or update the app"));
  EXPECT_TRUE(
      log.has(LogLevel::error,
              "refusing to connect: vpnclient does not carry QUILLBARROW_SERVER_NAME_V1 (reinstall or "
              "update the app)"));
}

// The proxy is optional because it adds a name of its own to the look-ups, next to the server
// pair.
ConnectRequest preResolveRequest(std::string primary, std::string fallback,
                                 std::optional<std::string> proxyHost = std::nullopt) {
  ConnectRequest r;
  r.primary.id = "buc-1";
  r.primary.host = std::move(primary);
  r.fallback.id = "buc-2";
  r.fallback.host = std::move(fallback);
  if (proxyHost) r.proxy = ProxyConfig(*proxyHost, 3128);
  return r;
}

// The TLS name, the edge address and the two hosts all differ, so an expected list shows which of
// them were collected: just the hosts.
CdnLane preResolveLane() {
  CdnLane lane;
  CdnEndpoint e;
  e.serverId = "buc-1";
  e.tlsName = "vpn-a.example.net";
  e.hosts = {"cdn-a.example.net", "cdn-b.example.net"};
  e.ports = {443};
  e.path = "/lane";
  lane.cdnEndpoints = {e};
  lane.cdnEdgeIps = {"192.0.2.80"};
  return lane;
}

// A dial of nullopt stands for a target without a dial name, as the CDN stage uses.
AutoStageV1 preResolveStage(AutoLane lane, std::vector<std::optional<std::string>> dials) {
  AutoStageV1 stage;
  stage.stageId = "s";
  stage.lane = lane;
  stage.budgetMs = 1000;
  for (auto& dial : dials) stage.targets.push_back(AutoTargetV1{"buc-1", dial, dial, {443}});
  return stage;
}

// Endpoints, a CDN lane or a plan replace the server pair, which is why "unused.example.net" never
// shows up. Names keep the order in which they are first met, with the proxy after the servers and
// the CDN hosts last.
TEST(PreResolveNames, EveryNameTheConnectMayDialOnceAndNoLiteral) {
  struct Case {
    std::string name;
    ConnectRequest request;
    RunEntriesIps want;
  };
  ConnectRequest endpoints = preResolveRequest("unused.example.net", "198.51.100.8");
  Candidate a, b, c;
  a.endpoint = ServerEndpoint{"A", "vpn-a.example.net", "vpn-a.example.net", EndpointKind::directName};
  b.endpoint = ServerEndpoint{"B", "203.0.113.5", "vpn-b.example.net", EndpointKind::directIp};
  c.endpoint = ServerEndpoint{"C", "vpn-c.example.net", "vpn-c.example.net", EndpointKind::directName};
  a.port = b.port = c.port = 443;
  // Candidate a is listed twice to show that its name is taken once. b dials an address, so its
  // TLS name must not be collected.
  endpoints.endpoints = std::vector<Candidate>{a, b, c, a};
  ConnectRequest lane = preResolveRequest("vpn-a.example.net", "vpn-b.example.net");
  lane.cdnLane = preResolveLane();
  AutoPlanV1 plan;
  plan.stages = {preResolveStage(AutoLane::tcpPrimary, {"vpn-a.example.net", "198.51.100.7"}),
                 preResolveStage(AutoLane::cdnWss, {std::nullopt})};
  ConnectRequest planWithLane = preResolveRequest("unused.example.net", "198.51.100.8", "proxy.example.net");
  planWithLane.autoPlan = plan;
  planWithLane.cdnLane = preResolveLane();
  // The copy still carries the CDN lane. Once its last stage is removed no stage uses the lane, so
  // the CDN hosts drop out of the result.
  ConnectRequest planWithoutLaneStage = planWithLane;
  planWithoutLaneStage.autoPlan->stages.pop_back();
  const std::vector<Case> cases = {
      {"server pair and proxy",
       preResolveRequest("vpn-a.example.net", "198.51.100.8", "proxy.example.net"),
       {"vpn-a.example.net", "proxy.example.net"}},
      {"only literals", preResolveRequest("198.51.100.7", "198.51.100.8", "192.0.2.9"), {}},
      {"an IPv6 literal", preResolveRequest("2001:db8::7", "198.51.100.8"), {}},
      {"endpoints, each once", endpoints, {"vpn-a.example.net", "vpn-c.example.net"}},
      {"a CDN lane: its names only", lane, {"cdn-a.example.net", "cdn-b.example.net"}},
      {"a plan with a CDN stage",
       planWithLane,
       {"vpn-a.example.net", "proxy.example.net", "cdn-a.example.net", "cdn-b.example.net"}},
      {"a plan without a CDN stage", planWithoutLaneStage, {"vpn-a.example.net", "proxy.example.net"}},
  };
  for (const auto& c : cases) EXPECT_EQ(preResolveNames(c.request), c.want) << c.name;
}

// The primary host has an answer, the proxy fails and the fallback has no answer set. All three
// are asked, but only the resolved one gets an entry, so a later look-up finds nothing for the
// others and follows its usual rule.
TEST_F(RunEntriesTest, PreResolveKeepsWhatResolvedAndLeavesOutFailures) {
  resolver->answers["vpn-a.example.net"] = {"203.0.113.20"};
  resolver->failing = {"proxy.example.net"};
  const auto got =
      run(preResolve(ctx, preResolveRequest("vpn-a.example.net", "vpn-b.example.net", "proxy.example.net")));
  EXPECT_EQ(got, (std::map<std::string, RunEntriesIps>{{"vpn-a.example.net", {"203.0.113.20"}}}));
  EXPECT_EQ(resolver->asked.size(), 3u);
  EXPECT_TRUE(log.hasPrefix(LogLevel::warn,
                            "resolving " + qbAddrTag("proxy.example.net") + " before the switch failed: "));

  resolver->asked.clear();
  // A request made of literals must not reach the resolver at all.
  EXPECT_TRUE(run(preResolve(ctx, preResolveRequest("198.51.100.7", "198.51.100.8", "192.0.2.9"))).empty());
  EXPECT_TRUE(resolver->asked.empty());
}

// Once the block is up and the old tunnel is gone, a look-up may have no way out, so the new
// server's name has to be resolved before the old session stops.
TEST(PreResolution, AKillSwitchConnectResolvesItsNamesWhileTheOldTunnelStillCarriesTraffic) {
  EngineHarness h;
  h.connect(EngineHarness::request(true));
  ASSERT_TRUE(h.runUntil(VpnState::connected));

  h.resolver->answers["vpn-b.example.net"] = {"203.0.113.50"};
  std::vector<bool> oldTunnelUp;
  // Records at the moment of each look-up whether the backend still has a session, which could not
  // be told afterwards.
  h.resolver->onResolve = [&](const std::string&) {
    oldTunnelUp.push_back(h.backend->sessionHost().has_value());
  };
  h.connect(EngineHarness::request(true, "vpn-b.example.net"));
  ASSERT_TRUE(h.runUntil(VpnState::connected));
  // Asked once, before the old session stopped; the new run used the answer.
  EXPECT_EQ(h.resolver->asked, std::vector<std::string>{"vpn-b.example.net"});
  // A single true means one look-up, made while the first tunnel was still up.
  EXPECT_EQ(oldTunnelUp, std::vector<bool>{true});
  // The backend was given the address and not the name. As the resolver was asked once, it must
  // come from the early look-up.
  EXPECT_EQ(h.backend->connects.back().host, "203.0.113.50");

  // Literals only: nothing to look up.
  h.resolver->asked.clear();
  h.connect(EngineHarness::request(true, "198.51.100.9"));
  ASSERT_TRUE(h.runUntil(VpnState::connected));
  EXPECT_TRUE(h.resolver->asked.empty());
  h.run(h.engine->disconnect());
}

// The endpoints' own ports 8443 and 2053 and their CDN host do not reach the result; each node
// uses 443 and the TLS name. For a repeated server the first entry wins, so buc-1 keeps
// a.example.net although a2.example.net is the one listed with port 443.
TEST(CdnNodes, OneEntryPerServerOnPort443DialledByItsTlsName) {
  CdnLane lane;
  auto endpoint = [](std::string id, std::string tls, int port) {
    CdnEndpoint e;
    e.serverId = std::move(id);
    e.tlsName = std::move(tls);
    e.hosts = {"edge.cdn.example"};
    e.ports = {port};
    e.path = "/lane";
    return e;
  };
  lane.cdnEndpoints = {endpoint("buc-1", "a.example.net", 8443), endpoint("buc-2", "b.example.net", 2053),
                       endpoint("buc-1", "a2.example.net", 443)};
  const auto nodes = cdnNodes(lane);
  // Stops here on a wrong count, since the next lines index both entries.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0], (ReconnectEndpoint{"buc-1", "a.example.net", "a.example.net", 443, false}));
  EXPECT_EQ(nodes[1], (ReconnectEndpoint{"buc-2", "b.example.net", "b.example.net", 443, false}));
  EXPECT_TRUE(cdnNodes(CdnLane{}).empty());
}

}  // namespace
}  // namespace qb::helper
