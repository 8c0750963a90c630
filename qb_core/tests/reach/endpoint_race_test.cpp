/*
 * Checks how a race launches connects to a list of candidates one after another, takes the first
 * that answers and ends the rest. Most tests script an answer per dial on a ScriptedConnect, run
 * the race to its end on the fixture's io_context in virtual time, then compare the returned
 * RaceResult with the calls the script recorded. Launch times are exact because the manual clock
 * moves only with the timers. The last test drops the script and the manual clock and races real
 * loopback sockets.
 */
#include "qb_core/reach/endpoint_race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/scripted_connect.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedConnect;
using Answer = ScriptedConnect::Answer;

// One string fills both text fields after the server id, and the id is fixed. Texts from
// toString() therefore show only server, kind and port, so tests that must tell candidates apart
// compare endpoint.dial instead.
Candidate raceCand(std::string dial, int port = 443, EndpointKind kind = EndpointKind::directName) {
  return Candidate{ServerEndpoint{"buc-1", dial, dial, kind}, port, 0};
}

std::vector<Candidate> raceCands(std::initializer_list<const char*> dials) {
  std::vector<Candidate> out;
  for (const char* d : dials) out.push_back(raceCand(d));
  return out;
}

// The clock is declared first, so virtual time is in force before the loop and the script are
// built and stays so until both are destroyed. Keep this order when adding members.
struct RaceFixture : ::testing::Test {
  rt::ManualClock::Scope clock;
  asio::io_context io;
  ScriptedConnect net;

  // The 5 min are the limit for the whole run in virtual time, not a race option. The longest race
  // here ends after 6.7 s, so reaching the limit would mean a race that hangs.
  RaceResult race(std::vector<Candidate> list, RaceOptions options = {}) {
    return testing::runFor(
        io, EndpointRace::run(std::move(list), net.fn(), startRaceClock(), std::move(options)), 5min);
  }
  // Launch times in call order, cut to whole milliseconds. They count from the current script's
  // own start: a test that assigns a fresh ScriptedConnect to net sees 0 ms again, although the
  // clock has moved on.
  std::vector<std::chrono::milliseconds> starts() const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& c : net.calls())
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(c.at));
    return out;
  }
};

std::vector<std::string> raceOutcomes(const RaceResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.attempts) out.push_back(a.toString());
  return out;
}

TEST_F(RaceFixture, EmptyListEndsAtOnceWithoutWinner) {
  RaceResult r = race({});
  EXPECT_FALSE(r.winner);
  EXPECT_TRUE(r.attempts.empty());
  // The first null stands for the missing winner, the second for the missing elapsed time.
  EXPECT_EQ(r.toString(), "RaceResult(null null, 0 attempts)");
}

// "b" and "c" would answer faster, but the second launch is due only after the default stagger of
// 350 ms. "a" answers at 100 ms, so a single connect is made and a single attempt reported.
TEST_F(RaceFixture, QuickFirstAnswerWinsBeforeTheOthersStart) {
  net.script("a", Answer::connect, 100ms);
  net.script("b", Answer::connect, 1ms);
  net.script("c", Answer::connect, 1ms);
  auto start = rt::LoopClock::now();
  RaceResult r = race(raceCands({"a", "b", "c"}));
  EXPECT_EQ(rt::LoopClock::now() - start, 100ms);
  ASSERT_TRUE(r.winner);
  EXPECT_EQ(r.winner->endpoint.dial, "a");
  EXPECT_EQ(r.elapsed, RaceDuration(100ms));
  EXPECT_EQ(r.attempts.size(), 1u);
  EXPECT_EQ(net.calls().size(), 1u);
  EXPECT_EQ(r.toString(), "RaceResult(buc-1 directName:443 100 ms, 1 attempts)");
}

// Nothing is scripted, so the dials stay silent and only the stagger decides the launch times. A
// warm race widens the first gap alone: 0, 400, then 400 + 350 = 750 ms, against 0, 350, 700 ms.
TEST_F(RaceFixture, StaggerAndWarmGap) {
  struct Case {
    bool warm;
    std::vector<std::chrono::milliseconds> starts;
  } cases[] = {{false, {0ms, 350ms, 700ms}}, {true, {0ms, 400ms, 750ms}}};
  for (const auto& c : cases) {
    // A new script drops the calls recorded in the previous case, which starts() would otherwise
    // return as well.
    ScriptedConnect fresh;
    net = fresh;
    RaceOptions o;
    o.warm = c.warm;
    // Keeps all three attempts open past the last launch, so that no ending attempt can bring a
    // later start forward.
    o.timeout = 5s;
    race(raceCands({"a", "b", "c"}), o);
    EXPECT_EQ(starts(), c.starts) << "warm " << c.warm;
  }
}

// "a" is refused at 10 ms, which starts "b" at once instead of at 350 ms. "b" connects at 60 ms,
// long before "c" is due, so onStart reports only two candidates.
TEST_F(RaceFixture, AnAtOnceFailureStartsTheNextWithoutWaiting) {
  net.script("a", Answer::refuse, 10ms);
  net.script("b", Answer::connect, 50ms);
  std::vector<std::string> started;
  RaceOptions o;
  o.onStart = [&](const Candidate& c) { started.push_back(c.endpoint.dial); };
  RaceResult r = race(raceCands({"a", "b", "c"}), o);
  EXPECT_EQ(starts(), (std::vector<std::chrono::milliseconds>{0ms, 10ms}));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r.winner);
  EXPECT_EQ(r.winner->endpoint.dial, "b");
  // Each attempt is timed from its own launch: "b" shows 50 ms, although the race had been running
  // for 60 ms.
  EXPECT_EQ(raceOutcomes(r), (std::vector<std::string>{"RaceAttempt(buc-1 directName:443, failed)",
                                                       "RaceAttempt(buc-1 directName:443, 50 ms)"}));
}

TEST_F(RaceFixture, NeverMoreInFlightThanTheCapAndEndsWhenNothingIsLeft) {
  std::vector<Candidate> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(raceCand("silent" + std::to_string(i)));
  // Budget long enough to launch all ten: each group of three times out after 1.5 s.
  RaceOptions o;
  o.budget = 60s;
  auto start = rt::LoopClock::now();
  RaceResult r = race(ten, o);
  EXPECT_EQ(net.maxInFlight(), 3);
  EXPECT_EQ(r.attempts.size(), 10u);
  EXPECT_FALSE(r.winner);
  for (const auto& a : r.attempts) EXPECT_TRUE(a.failed());
  EXPECT_EQ(net.inFlight(), 0);
  // A slot frees 1.5 s after each launch, so starts come at 0/350/700 ms, 1.5/1.85/2.2 s and so
  // on. The tenth goes out at 4.5 s and times out at 6 s.
  EXPECT_LT(rt::LoopClock::now() - start, 10s);

  // With the default budget of 6 s launches stop at the budget: groups of
  // three start at 0/350/700 ms, 1.5/1.85/2.2 s, 3/3.35/3.7 s and
  // 4.5/4.85/5.2 s; nothing starts at 6 s. The race ends when the last
  // launched attempt times out.
  std::vector<Candidate> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(raceCand("silent" + std::to_string(i)));
  ScriptedConnect fresh;
  net = fresh;
  start = rt::LoopClock::now();
  r = race(fifteen);
  EXPECT_FALSE(r.winner);
  EXPECT_EQ(r.attempts.size(), 12u);
  EXPECT_EQ(net.maxInFlight(), 3);
  for (const auto& at : starts()) EXPECT_LT(at, 6s);
  EXPECT_EQ(rt::LoopClock::now() - start, 5200ms + 1500ms);
}

// The budget ends the launching, not the attempts already under way. "slow" answers at 1.4 s, past
// the 1 s budget but inside the default time-out of 1.5 s.
TEST_F(RaceFixture, AnAttemptInFlightAtTheBudgetCanStillWin) {
  net.script("slow", Answer::connect, 1400ms);
  RaceOptions o;
  o.budget = 1s;
  o.stagger = 900ms;
  // "a" fails at once, "slow" starts at 0 ms too; nothing else is left.
  net.script("a", Answer::refuse, 0ms);
  RaceResult r = race(raceCands({"a", "slow"}), o);
  ASSERT_TRUE(r.winner);
  EXPECT_EQ(r.winner->endpoint.dial, "slow");
  EXPECT_EQ(r.elapsed, RaceDuration(1400ms));
}

// Starts are at 0, 10 and 20 ms, and "c" wins at 120 ms. "d" never launches because three silent
// or pending attempts fill the default cap, hence three attempts from four candidates.
TEST_F(RaceFixture, AttemptsInFlightAtTheWinAreCancelledAndTheirConnectsEnded) {
  net.script("a", Answer::never);
  net.script("b", Answer::never);
  net.script("c", Answer::connect, 100ms);
  RaceOptions o;
  o.stagger = 10ms;
  RaceResult r = race(raceCands({"a", "b", "c", "d"}), o);
  ASSERT_TRUE(r.winner);
  EXPECT_EQ(r.winner->endpoint.dial, "c");
  ASSERT_EQ(r.attempts.size(), 3u);
  EXPECT_TRUE(r.attempts[0].cancelled());
  EXPECT_TRUE(r.attempts[1].cancelled());
  EXPECT_EQ(r.attempts[0].toString(), "RaceAttempt(buc-1 directName:443, cancelled)");
  // A cancelled connect finishes through the loop, so its handlers must run before the counts
  // below are read.
  testing::settle(io);
  EXPECT_EQ(net.inFlight(), 0) << "the losers' connects are not left running";
  EXPECT_EQ(net.cancelled(), 2);
}

// A failed look-up has its own text, apart from the plain "failed" of a refusal. The other kind
// and port show that both are taken from the candidate.
TEST_F(RaceFixture, FailedNameLookUpReadsAsNoDnsAnswer) {
  net.script("nowhere", Answer::noName, 5ms);
  RaceResult r = race({raceCand("nowhere", 992, EndpointKind::directIp)});
  EXPECT_EQ(raceOutcomes(r), std::vector<std::string>{"RaceAttempt(buc-1 directIp:992, no DNS answer)"});
}

// Both options must reach the connect function unchanged. The script only records them, so no
// proxy has to listen on that port.
TEST_F(RaceFixture, ConnectGetsTheProxyAndTimeout) {
  net.script("a", Answer::connect, 1ms);
  RaceOptions o;
  o.proxy = ProxyConfig("127.0.0.1", 3128);
  o.timeout = 700ms;
  race(raceCands({"a"}), o);
  ASSERT_EQ(net.calls().size(), 1u);
  EXPECT_EQ(net.calls()[0].timeout, 700ms);
  ASSERT_TRUE(net.calls()[0].proxy);
  EXPECT_EQ(net.calls()[0].proxy->port(), 3128);
}

// 443 is left out as the first entry of the list. Port 80 has no script and stays silent, 8080
// starts 120 ms later and wins at 150 ms. Both share one dial, so the answer has to be scripted by
// port.
TEST_F(RaceFixture, OtherPortsRaceEveryPortButTheFirst) {
  ServerEndpoint e{"buc-2", "b2", "b2", EndpointKind::directIp};
  net.script("b2", 8080, Answer::connect, 30ms);
  RaceResult r = testing::runFor(
      io, EndpointRace::runOtherPorts({443, 80, 8080}, e, net.fn(), startRaceClock(), 6s, std::nullopt),
      1min);
  EXPECT_EQ(starts(), (std::vector<std::chrono::milliseconds>{0ms, 120ms}));
  ASSERT_EQ(net.calls().size(), 2u);
  EXPECT_EQ(net.calls()[0].port, 80);
  EXPECT_EQ(net.calls()[1].port, 8080);
  ASSERT_TRUE(r.winner);
  EXPECT_EQ(r.winner->port, 8080);
  EXPECT_EQ(r.winner->score, 0);
}

// The budget steps from 2.5 s to 4 s between 8 and 9 ports. Eight is also the number of attempts
// the port race keeps in flight, so from the ninth on a port has to wait for a slot.
TEST(EndpointRaceBudget, PortRaceBudget) {
  EXPECT_EQ(EndpointRace::portRaceBudget(1), RaceDuration(2500ms));
  EXPECT_EQ(EndpointRace::portRaceBudget(8), RaceDuration(2500ms));
  EXPECT_EQ(EndpointRace::portRaceBudget(9), RaceDuration(4s));
  EXPECT_EQ(EndpointRace::portRaceBudget(10), RaceDuration(4s));
  EXPECT_EQ(EndpointRace::portRaceBudget(16), RaceDuration(4s));
}

TEST_F(RaceFixture, OtherPortsBudgetBecomesThePortBudgetUnlessTwoSeconds) {
  // Ten silent other ports: all eight first launches, then the race ends at
  // the budget plus a time-out at most.
  ServerEndpoint e{"buc-1", "quiet", "quiet", EndpointKind::directName};
  // 443 only fills the first place, which the port race skips. The ports raced are 9001 to 9010.
  std::vector<int> ports{443};
  for (int p = 1; p <= 10; ++p) ports.push_back(9000 + p);
  for (auto [budget, limit] :
       {std::pair{RaceDuration(6s), RaceDuration(4s)}, {RaceDuration(2s), RaceDuration(2s)}}) {
    ScriptedConnect fresh;
    net = fresh;
    testing::runFor(
        io, EndpointRace::runOtherPorts(ports, e, net.fn(), startRaceClock(), budget, std::nullopt), 1min);
    // The eighth launch comes at 7 x 120 = 840 ms, before any attempt has timed out, so eight are
    // open together. The ninth would be due at 960 ms but finds no free slot.
    EXPECT_EQ(net.maxInFlight(), 8);
    for (const auto& at : starts()) EXPECT_LT(at, limit);
    // With 120 ms stagger, 8 launch by 840 ms; the ninth after the first
    // time-out at 1.5 s; the tenth at 1.62 s: both before either limit.
    EXPECT_EQ(net.calls().size(), 10u);
  }
}

// Only tries that connect count towards the median. With an even number the upper middle value is
// taken: 30 and 50 ms give 50 ms. With no success there is no value at all.
TEST_F(RaceFixture, ProbeServerMedian) {
  VpnServer server;
  server.id = "buc-1";
  server.host = "probe";
  server.port = 443;
  struct Case {
    std::vector<std::pair<Answer, std::chrono::milliseconds>> tries;
    std::optional<std::chrono::milliseconds> median;
  } cases[] = {
      {{{Answer::connect, 30ms}, {Answer::connect, 50ms}, {Answer::connect, 40ms}}, 40ms},
      {{{Answer::connect, 30ms}, {Answer::refuse, 1ms}, {Answer::connect, 50ms}}, 50ms},
      {{{Answer::never, 0ms}, {Answer::refuse, 1ms}, {Answer::noName, 0ms}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // One scripted dial per try: the probe dials the same host each time, so
    // the test answers through a connect function that walks the list.
    std::size_t next = 0;
    ScriptedConnect per;
    for (std::size_t i = 0; i < c.tries.size(); ++i)
      per.script("try" + std::to_string(i), c.tries[i].first, c.tries[i].second);
    ConnectFn inner = per.fn();
    ProbeServerOptions o;
    o.timeout = 1s;
    // The dialled host is ignored and replaced by "try0", "try1", "try2" in call order. The
    // counter is captured by reference, so it must outlive the run and can be checked afterwards.
    o.connect = [&next, inner](std::string, int port, std::optional<ProxyConfig> proxy,
                               RaceDuration timeout) {
      return inner("try" + std::to_string(next++), port, std::move(proxy), timeout);
    };
    auto got = testing::runFor(io, probeServer(server, o), 1min);
    // A failed try neither ends the probe early nor is made up for by a fourth one.
    EXPECT_EQ(next, 3u);
    if (c.median) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, RaceDuration(*c.median));
    } else {
      EXPECT_FALSE(got);
    }
    // The silent try must have been ended by its 1 s time-out, not left open.
    EXPECT_EQ(per.inFlight(), 0);
  }
}

// Real sockets on loopback: a closed port refuses at once, the listener wins,
// and the winner's connection is closed again by the race.
TEST(EndpointRaceLoopback, RefusedPortThenListener) {
  asio::io_context io;
  int ended = 0;
  testing::LoopbackServer server(io, [&](asio::ip::tcp::socket sock) -> asio::awaitable<void> {
    char b[8];
    boost::system::error_code ec;
    // The client sends nothing, so this read ends only when the connection is closed. Redirecting
    // the error keeps the end of stream from throwing, which would skip the count below.
    co_await sock.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    ++ended;
  });
  int closedPort = 0;
  {
    // Borrows a free port from the system and gives it up again at the end of the block, so that
    // nobody listens there when the race dials it.
    testing::LoopbackServer gone(io, [](asio::ip::tcp::socket) -> asio::awaitable<void> { co_return; });
    closedPort = gone.port();
  }
  std::vector<Candidate> list{raceCand("127.0.0.1", closedPort), raceCand("127.0.0.1", server.port())};
  RaceOptions o;
  o.stagger = 2s;  // only the refusal can start the second before then
  auto start = std::chrono::steady_clock::now();
  RaceResult r = testing::runFor(io, EndpointRace::run(list, connectTcp, startRaceClock(), o), 10s);
  // Real time this time: under 1 s is possible only if the refusal started the second candidate,
  // since the stagger alone would take 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(r.winner);
  EXPECT_EQ(r.winner->port, server.port());
  ASSERT_EQ(r.attempts.size(), 2u);
  EXPECT_TRUE(r.attempts[0].failed());
  // The server's read sees the close only when the loop runs again, so the loop is driven on after
  // the race has returned.
  EXPECT_TRUE(testing::driveUntil(
      io, [&] { return ended == 1; }, 5s))
      << "the winner's socket is closed";
}

}  // namespace
}  // namespace qb
