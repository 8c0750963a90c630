// The engine's side of negotiated packet sizes: the seed guard, the "sizes"
// block and half-duplex keys of the status, the re-test answers, and what a
// session-information read feeds (status facts, the late negotiated TUN MTU,
// the fragment memory).

#include "helper/engine/mtu/negotiated_sizes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "helper/engine/mtu/frag_memory.hpp"
#include "helper/engine/run/session_facts.hpp"
#include "helper/engine/session/attempt_facts.hpp"
#include "helper/testing/engine_parts.hpp"
#include "helper/testing/fake_network.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace qb::helper::testing;

// Negotiated rows with these confirmed (or other) carriers: name -> (state, limit).
std::shared_ptr<const QbSizeRows> sizeRowsOf(
    std::vector<std::tuple<std::string, std::string, long long>> carriers,
    std::optional<long long> tun = 1379) {
  QbSizeRows rows;
  rows.state = "negotiated";
  rows.mode = "auto";
  rows.tun = tun;
  rows.eUp = 1400;
  for (const auto& [name, state, limit] : carriers) {
    rows.carrierStates[name] = state;
    rows.datagramLimits[name] = limit;
    // Keeps the carriers in the order they were given, next to the entries looked up by name.
    rows.datagramLimitOrder.push_back(name);
  }
  // Each call makes a new object, which matters where rows are told apart by identity and not by
  // content.
  return std::make_shared<const QbSizeRows>(std::move(rows));
}

// This is not the form the fragment memory uses for a network, which starts with the interface and
// has two parts; the two cannot stand in for each other.
const std::optional<std::string> kSeedNet = std::string("192.0.2.1|eth0|192.0.2.10");

TEST(SizeSeedGuard, TwoReadsAtOneLimitAboveTheFloorMakeASeed) {
  struct Case {
    const char* name;
    long long limit;
    std::optional<bool> ipv6;
    bool worthy;
  };
  // The floor itself does not count as above: 1200 fails for IPv4 and 1201 passes, 1280 fails for
  // IPv6 and 1281 passes. An unknown family is refused at 1280 as IPv6 is.
  const Case cases[] = {
      {"ipv4 1201", 1201, false, true},
      {"ipv4 1200", 1200, false, false},
      {"ipv6 1280", 1280, true, false},
      {"ipv6 1281", 1281, true, true},
      {"unknown 1280", 1280, std::nullopt, false},
      {"unknown 1300", 1300, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each case, so that no count carries over from the one before.
    SizeSeedGuard guard;
    guard.note(sizeRowsOf({{"accel", "confirmed", c.limit}}), c.ipv6, kSeedNet);
    EXPECT_FALSE(guard.seedWorthy("accel")) << "one read is not enough";
    // The second read comes in a new rows object with the same limit: the limit is compared, not
    // the object.
    guard.note(sizeRowsOf({{"accel", "confirmed", c.limit}}), c.ipv6, kSeedNet);
    EXPECT_EQ(guard.seedWorthy("accel"), c.worthy);
  }
}

TEST(SizeSeedGuard, ANewNetworkAChangedLimitOrALostConfirmationStartsAgain) {
  SizeSeedGuard guard;
  auto both = [] { return sizeRowsOf({{"accel", "confirmed", 1400}, {"bulk-udp", "confirmed", 1350}}); };
  guard.note(both(), false, kSeedNet);
  // Drops the count of one from the old network, so the read that follows is the first on the new
  // one and it takes another to make a seed.
  guard.noteNetwork(std::string("198.51.100.1|wlan0|198.51.100.9"));
  guard.note(both(), false, std::string("198.51.100.1|wlan0|198.51.100.9"));
  EXPECT_FALSE(guard.seedWorthy("accel")) << "the count restarted on the new network";
  guard.note(both(), false, std::string("198.51.100.1|wlan0|198.51.100.9"));
  EXPECT_TRUE(guard.seedWorthy("accel"));
  EXPECT_TRUE(guard.seedWorthy("bulk-udp"));

  // A changed limit counts from one; a carrier that is searching again goes.
  guard.note(sizeRowsOf({{"accel", "confirmed", 1380}, {"bulk-udp", "searching", 1350}}), false,
             std::string("198.51.100.1|wlan0|198.51.100.9"));
  // A reading is the count and the limit: 1380 in place of 1400 has been seen once, and needs a
  // second read before it is a seed.
  EXPECT_EQ(guard.reading("accel"), (SizeSeedGuard::Reading{1, 1380}));
  EXPECT_EQ(guard.reading("bulk-udp"), std::nullopt);

  // No network, or rows that are not negotiated: nothing is kept.
  guard.note(both(), false, std::nullopt);
  EXPECT_EQ(guard.reading("accel"), std::nullopt);
  // Puts a reading back first, so that its absence after the next note can come from the null rows
  // alone.
  guard.note(both(), false, kSeedNet);
  guard.note(nullptr, false, kSeedNet);
  EXPECT_EQ(guard.reading("accel"), std::nullopt);
}

TEST(SizesStatus, TheSeedTestAppliesOnlyToTheRowsTheGuardNotedLast) {
  SizeSeedGuard guard;
  auto rows = sizeRowsOf({{"accel", "confirmed", 1400}});
  guard.note(rows, false, kSeedNet);
  // The same object noted twice counts as two reads, which makes the carrier seed-worthy for the
  // status below.
  guard.note(rows, false, kSeedNet);
  // The first argument says whether sizes were asked for, the second whether the mode is auto or
  // manual.
  auto tested = sizesStatus(true, true, guard, rows);
  ASSERT_TRUE(tested);
  // The carrier that the rows call accel is named udp in the status.
  EXPECT_EQ(tested->at("carriers").at("udp").at("state"), "confirmed");
  // Equal rows that are not the noted ones: no carrier is reported confirmed.
  auto copy = std::make_shared<const QbSizeRows>(*rows);
  auto untested = sizesStatus(true, true, guard, copy);
  ASSERT_TRUE(untested);
  // The carrier keeps its entry and loses the state: without the guard's word for these very rows,
  // "confirmed" is held back.
  EXPECT_FALSE(untested->at("carriers").at("udp").as_object().contains("state"));

  // Sizes asked for but no rows yet give no block, while sizes not asked for give a block that
  // says so.
  EXPECT_EQ(sizesStatus(true, true, guard, nullptr), std::nullopt);
  EXPECT_EQ(bj::serialize(*sizesStatus(false, true, guard, rows)),
            R"({"v":1,"state":"notAsked","mode":"auto"})");
  EXPECT_EQ(bj::serialize(*sizesStatus(false, false, guard, nullptr)),
            R"({"v":1,"state":"notAsked","mode":"manual"})");
}

TEST(LegacyHalfKeys, ReportRaisedConnectionsAndHalfDuplexAsTheServerTookIt) {
  ConnectRequest request;
  // No tuning: nothing to report.
  EXPECT_TRUE(legacyHalfKeys(request, std::string("tcp"), std::nullopt).empty());

  // Automatic half duplex on 2 connections is raised to 4.
  request.tuning = TuningProfile{}.copyWith({.maxConnections = 2, .qos = false});
  // The raise depends on this: in the connection-limit cases further down, a Manual half-duplex 2
  // stays at 2.
  request.tuningAuto = true;
  SessionInfo info;
  info.halfDuplexActive = true;
  EXPECT_EQ(bj::serialize(legacyHalfKeys(request, std::string("tcp"), info)),
            R"({"connectionsRaisedTo":4,"halfActive":true})");
  // The raise is about TCP connections, so over udp the same request reports the half-duplex state
  // alone.
  EXPECT_EQ(bj::serialize(legacyHalfKeys(request, std::string("udp"), info)), R"({"halfActive":true})");

  // The server refused half duplex over TCP; over a datagram lane the lane did.
  request.tuning = TuningProfile{}.copyWith({.maxConnections = 8});
  request.tuningAuto = false;
  info.halfDuplexActive = false;
  info.transport = "tcp";
  // Nothing is raised here: 8 connections are above 4 already, and the tuning is no longer
  // Automatic.
  EXPECT_EQ(bj::serialize(legacyHalfKeys(request, std::string("tcp"), info)),
            R"({"halfActive":false,"halfIgnored":true,"halfDeviation":"serverRefused"})");
  info.transport = "udp";
  EXPECT_EQ(bj::serialize(legacyHalfKeys(request, std::string("udp"), info)),
            R"({"halfActive":false,"halfIgnored":true,"halfDeviation":"lane"})");
  // Unknown to the client: no "halfActive".
  EXPECT_EQ(bj::serialize(legacyHalfKeys(request, std::string("tcp"), std::nullopt)), "{}");
  // Full duplex asked: no half keys.
  request.tuning = TuningProfile{}.copyWith({.halfConnection = false});
  // Half duplex has to be switched off by hand: the default profile asks for it, which is why the
  // cases above get half keys without setting it.
  EXPECT_EQ(bj::serialize(legacyHalfKeys(request, std::string("tcp"), info)), "{}");
}

TEST(RenegotiateAnswer, EachCodeHasItsReason) {
  // 0 is the one code that means ok. 36 and 37 share a reason, and a code without a text of its
  // own, negative ones included, is put into the reason as a number.
  const std::pair<int, std::optional<std::string>> rows[] = {
      {0, std::nullopt},
      {29, "not negotiated or not established"},
      {33, "this vpnclient cannot re-test"},
      {36, "not connected"},
      {37, "not connected"},
      {1, "AccountQbSizeProbe failed (1)"},
      {-1, "AccountQbSizeProbe failed (-1)"},
  };
  for (const auto& [code, reason] : rows) {
    SCOPED_TRACE(code);
    const ProbeAnswer a = renegotiateAnswer(code);
    EXPECT_EQ(a.outcome, code == 0 ? PathProbeResult::ok : PathProbeResult::unsupported);
    EXPECT_EQ(a.reason, reason);
    // The code alone says nothing about a path or a carrier, so these stay empty even for 0.
    EXPECT_FALSE(a.outerDf);
    EXPECT_FALSE(a.carrier);
  }
}

// A session-information read as the run and the supervision take it in.
class SessionFactsTest : public ::testing::Test {
 protected:
  // The id and the host are set whatever the request holds, so a test varies only what it is
  // about. Each call gives a new session, but the status belongs to the fixture and keeps its
  // facts from one session to the next.
  std::shared_ptr<Session> session(ConnectRequest r = {}) {
    r.primary.id = "buc-1";
    r.primary.host = "198.51.100.7";
    auto s = std::make_shared<Session>(std::move(r), false, std::nullopt, VirtualMacPolicy({}), AutoIntent{});
    return s;
  }
  // Emits a bare connected status, to which the facts of a later session read are added.
  void connected() {
    VpnStatus up;
    up.state = VpnState::connected;
    status.emit(up);
  }
  SessionInfo infoWith(std::shared_ptr<const QbSizeRows> rows) {
    SessionInfo info;
    info.transport = "udp";
    // The rows are copied into the info, so the caller's object is not the one the session ends up
    // holding; without rows the field stays empty.
    if (rows) info.sizeRows = *rows;
    return info;
  }

  // Has nothing to load, and its text stays without a value until the first save, so it shows
  // whether anything was learnt.
  class MemoryStore : public FragMemoryStore {
   public:
    std::optional<std::string> read() override { return std::nullopt; }
    void write(const std::string& t) override { text = t; }
    std::optional<std::string> text;
  };

  rt::ManualClock::Scope clock;
  boost::asio::io_context io;
  LogCapture log;
  std::shared_ptr<FakeTunnelBackend> backend = std::make_shared<FakeTunnelBackend>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FragMemory> memory = std::make_shared<FragMemory>(store);
  // Calls a member function while the fixture is being built, so it has to stay below io, log,
  // backend, network and memory, which that function reads.
  EngineDeps deps = factsDeps();
  EngineContextParts parts{deps, "0123456789abcdef"};
  // These three refer into parts and have to follow it.
  StatusPublisher& status = parts.status;
  TunnelMtu& mtu = parts.mtu;
  EngineContext& ctx = parts.ctx;

 private:
  // Ready before the parts, which take their collaborators from it.
  EngineDeps factsDeps() {
    EngineDeps d;
    d.executor = io.get_executor();
    d.log = log.log();
    d.backend = backend;
    d.tunnelLink = network;
    d.fragMemory = memory;
    return d;
  }
};

TEST_F(SessionFactsTest, TheServersConnectionMaximumIsReportedOnlyWhenItLimits) {
  struct Case {
    const char* name;
    long long granted;
    bool cdn;
    std::optional<std::int64_t> limit;
    // The defaults are 8 Manual half-duplex connections; the cases at the end of the table
    // override them.
    int asked = 8;
    bool half = true;
    bool automatic = false;
  };
  // A maximum is reported when it is below the number that went to the account: 4 of 8 is, 8 of 8
  // is not, except through a CDN, where an equal number is reported too. Without the raise to 4, a
  // grant of 3 is above the 2 asked for and limits nothing.
  const Case cases[] = {
      {"33 is no maximum", 33, false, std::nullopt},
      {"0 is no maximum", 0, false, std::nullopt},
      {"8 of 8", 8, false, std::nullopt},
      {"8 of 8 through a CDN", 8, true, 8},
      {"4 of 8", 4, false, 4},
      // An Automatic half-duplex 2 goes to the account as 4: 3 limits it.
      {"3 of an Automatic half-duplex 2 raised to 4", 3, false, 3, 2, true, true},
      {"4 of an Automatic half-duplex 2 raised to 4", 4, false, std::nullopt, 2, true, true},
      {"3 of a Manual half-duplex 2", 3, false, std::nullopt, 2, true, false},
      {"3 of an Automatic full-duplex 2", 3, false, std::nullopt, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r;
    r.tuning = TuningProfile{}.copyWith({.maxConnections = c.asked, .halfConnection = c.half});
    if (c.automatic) r.tuningAuto = true;
    if (c.cdn) r.cdnLane = CdnLane{};
    auto s = session(r);
    // The status is shared by the cases, so a limit left by the one before has to go first.
    status.noteConnectionsLimit(std::nullopt);
    SessionInfo info;
    info.maxTcpConnections = c.granted;
    noteSessionInfo(ctx, s, info);
    EXPECT_EQ(status.facts().connectionsLimit, c.limit);
  }
}

// Only a session that goes through a CDN keeps the transport unreported: a
// plan carries the CDN lane as its fallback whatever stage runs now.
TEST_F(SessionFactsTest, TheTransportIsTakenUnlessTheSessionGoesThroughACdn) {
  struct Case {
    const char* name;
    bool cdnLane;
    // No value means a connect without a plan, where having a CDN lane is enough to hold the
    // transport back. With a plan, the lane of its current stage decides.
    std::optional<AutoLane> planLane;
    bool reported;
  };
  const Case cases[] = {
      {"a plain connect", false, std::nullopt, true},
      {"a plain connect over the CDN", true, std::nullopt, false},
      {"a plan on its TCP stage with a CDN fallback", true, AutoLane::tcpPrimary, true},
      {"a plan on its R-UDP stage with a CDN fallback", true, AutoLane::restrictedRudp, true},
      {"a plan on its CDN stage", true, AutoLane::cdnWss, false},
  };
  connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r;
    if (c.cdnLane) r.cdnLane = CdnLane{};
    auto s = session(r);
    s->planStep.lane = c.planLane;
    // A new connected status: the last case's transport is gone.
    status.emit(VpnStatus{});
    connected();
    SessionInfo info;
    info.transport = "tcp";
    info.sniOmitted = true;
    noteSessionInfo(ctx, s, info);
    EXPECT_EQ(status.facts().transport, c.reported ? std::optional<std::string>("tcp") : std::nullopt);
    const bj::object map = status.statusMap(status.last(), {});
    // The map's TLS name entry, which sniOmitted feeds, is held back together with the transport.
    EXPECT_EQ(map.contains("tlsSni"), c.reported) << bj::serialize(map);
  }
}

TEST_F(SessionFactsTest, TheFirstNegotiatedRowsSetTheTunOnceAndPublishIt) {
  backend->build.sizeNegotiation = true;
  auto s = session();
  // The session has asked for sizes and has no negotiated TUN yet; both are needed for the first
  // rows to set one.
  s->mtu.sizesAsked = true;
  s->mtu.sizeOption = QbSizeOption(true, 1379);
  connected();
  qb::testing::settle(io);

  // Rows still searching: nothing to set.
  QbSizeRows searching;
  searching.state = "searching";
  noteSessionInfo(ctx, s, infoWith(std::make_shared<const QbSizeRows>(searching)));
  // noteSessionInfo returns before the adapter is changed, so the work has to run out on the io
  // context before a result, or its absence, means anything.
  qb::testing::settle(io);
  EXPECT_TRUE(network->mtuSets.empty());

  // Listening starts after the first connected status, so the count holds just what the rows cause
  // to be published.
  int published = 0;
  auto sub = status.stream().listen([&](const VpnStatus& st) {
    if (st.state == VpnState::connected) ++published;
  });
  noteSessionInfo(ctx, s, infoWith(sizeRowsOf({{"accel", "confirmed", 1400}}, 1380)));
  qb::testing::settle(io);
  // The value comes from the rows, not from the 1379 of the option the session started with.
  EXPECT_EQ(network->mtuSets, std::vector<int>{1380});
  EXPECT_EQ(s->mtu.negotiatedTun, 1380);
  EXPECT_EQ(mtu.tunnelMtu(), 1380);
  EXPECT_TRUE(mtu.changed());
  EXPECT_EQ(published, 1);
  EXPECT_TRUE(log.has(LogLevel::info,
                      "negotiated sizes: tunnel MTU set to the negotiated TUN 1380 (auto, E_up 1400)"));
  // Later rows set nothing more.
  noteSessionInfo(ctx, s, infoWith(sizeRowsOf({{"accel", "confirmed", 1400}}, 1300)));
  qb::testing::settle(io);
  // The later rows carry 1300 and not 1380, so a second change would show up here.
  EXPECT_EQ(network->mtuSets.size(), 1u);
  EXPECT_TRUE(s->mtu.sizesNegotiated());
}

TEST_F(SessionFactsTest, TheLateTunWaitsForAChangeInFlightAndYieldsToATeardown) {
  backend->build.sizeNegotiation = true;
  auto s = session();
  s->mtu.sizesAsked = true;
  connected();
  // A live change holds the adapter.
  network->hang("setMtu");
  bool liveDone = false;
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await mtu.setLive(s, 1400);
    liveDone = true;
  });
  qb::testing::settle(io);
  // The live change has reached the adapter and hangs there. Without this, the check below could
  // not tell a TUN that waits from one that came first.
  ASSERT_EQ(network->waiting("setMtu"), 1);
  noteSessionInfo(ctx, s, infoWith(sizeRowsOf({}, 1380)));
  qb::testing::settle(io);
  EXPECT_EQ(network->calls("setMtu"), 1) << "the late TUN waits";
  network->release("setMtu");
  qb::testing::settle(io);
  EXPECT_TRUE(liveDone);
  // The order matters: the live 1400 completes first and the negotiated 1380 follows, so the
  // negotiated value is the one that stays.
  EXPECT_EQ(network->mtuSets, (std::vector<int>{1400, 1380}));
  EXPECT_EQ(mtu.tunnelMtu(), 1380);

  // A teardown running when the rows arrive: the TUN stays as it is.
  auto t = session();
  // A new session, because the first one already has its negotiated TUN and would set nothing in
  // any case.
  t->mtu.sizesAsked = true;
  parts.lifecycle.teardownBegins();
  noteSessionInfo(ctx, t, infoWith(sizeRowsOf({}, 1300)));
  qb::testing::settle(io);
  // Ends after the io context has settled, so the teardown was running the whole time the late TUN
  // could have been set.
  parts.lifecycle.teardownEnds();
  EXPECT_EQ(network->mtuSets.size(), 2u);
  // A TUN that gave way is not recorded either; the session does not claim a value the adapter was
  // not given.
  EXPECT_FALSE(t->mtu.negotiatedTun);
}

TEST_F(SessionFactsTest, FragmentReportsTeachTheMemoryOnlyForAnAddressServerAskedForSizes) {
  auto s = session();
  s->mtu.sizesAsked = true;
  // The server is left unset at first; the steps below add or take away one condition at a time.
  s->mtu.fragNetwork = "eth0|192.0.2.1";
  QbSizeRows rows;
  rows.state = "negotiated";
  rows.fragReport = {{"bulk-udp", "trusted"}};
  // No server identity (a server by name): nothing.
  learnFrag(ctx, *s, rows);
  EXPECT_FALSE(store->text);
  // An IPv4 server: every carrier passes its df test, nothing to learn.
  s->mtu.fragServer = "203.0.113.7";
  learnFrag(ctx, *s, rows);
  EXPECT_FALSE(store->text);
  // An IPv6 server learns, and says so.
  s->mtu.fragServer = "2001:db8::7";
  learnFrag(ctx, *s, rows);
  EXPECT_TRUE(store->text);
  EXPECT_TRUE(log.has(LogLevel::info, "fragment reports: server memory updated"));
  EXPECT_TRUE(memory->bets("bulk-udp", std::string("eth0|192.0.2.1"), "2001:db8::7"));
  // Sizes not asked: nothing.
  s->mtu.sizesAsked = false;
  rows.fragReport = {{"bulk-udp", "off"}};
  learnFrag(ctx, *s, rows);
  // An "off" that was learnt would have cleared the bulk-udp bit, so the bet still standing shows
  // that the report was ignored.
  EXPECT_TRUE(memory->bets("bulk-udp", std::string("eth0|192.0.2.1"), "2001:db8::7"));
}

TEST_F(SessionFactsTest, TheGuardNotesTheStoredRowsSoTheStatusTestsThem) {
  auto s = session();
  s->mtu.sizesAsked = true;
  s->mtu.negotiatedTun = 1379;  // no late TUN here
  // Two equal reads, because after one the guard does not yet call the carrier seed-worthy and the
  // status would leave out its state.
  for (int read = 0; read < 2; ++read) {
    auto info = infoWith(sizeRowsOf({{"bulk-udp", "confirmed", 1350}}));
    // The network comes first, so that a change of it clears old counts before new rows are
    // counted. noteSeedRows comes last, because the rows it notes are the ones noteSessionInfo has
    // just stored on the session.
    noteSeedNetwork(*s, kSeedNet);
    noteSessionInfo(ctx, s, info);
    noteSeedRows(*s, info.sizeRows, false, kSeedNet);
  }
  ASSERT_TRUE(s->mtu.sizeRows);
  // Has to be the same object and not an equal copy, or the status would not apply the guard to
  // these rows.
  EXPECT_EQ(s->mtu.seedGuard.lastRows(), s->mtu.sizeRows);
  auto map = sizesStatus(true, true, s->mtu.seedGuard, s->mtu.sizeRows);
  ASSERT_TRUE(map);
  // bulk-udp appears as rudp in the status.
  EXPECT_EQ(map->at("carriers").at("rudp").at("state"), "confirmed");
}

}  // namespace
}  // namespace qb::helper
