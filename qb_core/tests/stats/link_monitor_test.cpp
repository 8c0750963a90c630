/*
 * Drives a link monitor on a manual clock through sessions that start, tick every 60 s and end. A
 * rig supplies the probe, wall time, interface list and log, and each test changes those answers
 * between steps of simulated time. Recorded samples go both to a ring of recent entries and to log
 * lines, so the tests compare the two. A session's end repeats its last sample instead of probing
 * again.
 */
#include "qb_core/stats/link_monitor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

class LinesLog : public AppLog {
 public:
  std::vector<std::string> lines;
  void write(std::string_view line) override { lines.emplace_back(line); }
};

// A probe whose answers the test sets; held answers wait for `release`.
struct MonitorRig {
  // Declared first, so it is constructed before the io_context and the monitor and destroyed after
  // them; nothing in the rig outlives the clock scope.
  rt::ManualClock::Scope manual;
  asio::io_context io;
  std::shared_ptr<LinesLog> log = std::make_shared<LinesLog>();
  // Drops by one with each answered probe, so the value in a sample tells which probe produced it.
  int rssi = -60;
  bool answers = true;
  bool fail = false;
  int probes = 0;
  // Looked at when a probe starts: set it beforehand to hold that probe, and leave it empty to let
  // probes answer at once.
  std::optional<rt::Completer<void>> gate;
  std::string interfaces = "eth0";
  bool interfacesFail = false;
  std::shared_ptr<LinkMonitor> monitor;

  // The callbacks capture this, so the rig has to stay where it was built for as long as the
  // monitor can call them. Without a probe, the monitor receives an empty function.
  explicit MonitorRig(bool withProbe = true) {
    LinkMonitor::Probe probe;
    if (withProbe)
      probe = [this]() -> asio::awaitable<std::optional<bj::object>> {
        // Counted before the gate, so a held probe is already visible in the count. The fail and
        // answers switches are read after the gate and can still change while the probe waits.
        ++probes;
        if (gate) co_await gate->wait();
        if (fail) throw std::runtime_error("probe broke");
        if (!answers) co_return std::nullopt;
        co_return bj::object{{"kind", "wifi"}, {"rssi", rssi--}};
      };
    monitor = LinkMonitor::create(
        io.get_executor(), probe,
        [] { return std::chrono::time_point_cast<std::chrono::microseconds>(rt::Clock::wallNow()); },
        [this]() -> asio::awaitable<std::string> {
          if (interfacesFail) throw std::runtime_error("no list");
          co_return interfaces;
        },
        log);
  }
  void run(std::chrono::nanoseconds d) { testing::advance(io, d); }
  // Each name is followed by a space, the last one too, so the expected strings end with one.
  std::string events() const {
    std::string text;
    for (const auto& [event, _] : monitor->ring().entries()) text += std::string(name(event)) + " ";
    return text;
  }
};

// The change made after the 60 s tick shows up only at the next tick, at 120 s, which is then
// logged as network instead of periodic. The tick after the failed listing is periodic again, so
// the failure didn't replace the remembered set.
TEST(LinkMonitor, ConnectThenPeriodicThenNetworkOnAnInterfaceChange) {
  MonitorRig rig;
  rig.monitor->sessionUp();
  // Advancing by zero runs the work that is ready now, here the connect probe, without reaching a
  // timer.
  rig.run(0s);
  ASSERT_EQ(rig.log->lines.size(), 1u);
  EXPECT_EQ(rig.log->lines[0], "link at=connect kind=wifi rssi=-60 poor=0");
  rig.run(59s);
  EXPECT_EQ(rig.log->lines.size(), 1u);
  rig.run(1s);
  ASSERT_EQ(rig.log->lines.size(), 2u);
  EXPECT_EQ(rig.log->lines[1], "link at=periodic kind=wifi rssi=-61 poor=0");
  rig.interfaces = "eth0,wlan0";
  rig.run(60s);
  EXPECT_EQ(rig.log->lines.back().substr(0, 16), "link at=network ");
  rig.run(60s);  // the new set is the baseline now
  EXPECT_EQ(rig.log->lines.back().substr(0, 17), "link at=periodic ");
  // A failing interface list counts as unchanged and records nothing.
  rig.interfacesFail = true;
  rig.run(60s);
  rig.interfacesFail = false;
  rig.interfaces = "eth0,wlan0";
  rig.run(60s);
  EXPECT_EQ(rig.events(), "connect periodic network periodic periodic periodic ");
  rig.monitor->dispose();
}

// The samples fall at 0, 60 and 120 s with rssi -60, -61 and -62. The end comes at 145 s, so the
// loss line repeats -62 with age 25, and the ring entry keeps the original sample time. The entry
// is there as soon as sessionEnded returns, with no further run.
TEST(LinkMonitor, TheLossRepeatsTheSessionsLastSampleWithItsAge) {
  MonitorRig rig;
  rig.monitor->sessionUp();
  rig.run(0s);
  rig.run(60s);
  rig.run(60s);  // connect and two periodic samples
  rig.run(25s);
  rig.monitor->sessionEnded();
  EXPECT_EQ(rig.events(), "connect periodic periodic loss ");
  EXPECT_EQ(rig.monitor->ring().entries()[3].second.at, rig.monitor->ring().entries()[2].second.at);
  EXPECT_EQ(rig.log->lines.back(), "link at=loss kind=wifi rssi=-62 age=25 poor=0");
  EXPECT_FALSE(rig.monitor->watching());
  rig.run(600s);
  EXPECT_EQ(rig.monitor->ring().size(), 4u);  // no tick after the end
}

// The ring still holds the first session's entries when the second one starts, so the newest entry
// alone can't decide whether there is a loss to log.
TEST(LinkMonitor, NoLossLineForASampleOfAnEarlierSession) {
  MonitorRig rig;
  rig.monitor->sessionEnded();  // nothing yet: it only stops
  EXPECT_TRUE(rig.log->lines.empty());
  rig.monitor->sessionUp();
  rig.run(0s);
  rig.monitor->sessionEnded();
  ASSERT_EQ(rig.log->lines.size(), 2u);
  // The next session never gets a sample: its end must not log the last
  // session's sample as its own loss.
  rig.answers = false;
  rig.monitor->sessionUp();
  rig.run(180s);
  rig.monitor->sessionEnded();
  EXPECT_EQ(rig.log->lines.size(), 2u);
  EXPECT_EQ(rig.events(), "connect loss ");
  // Ending twice logs once.
  rig.answers = true;
  rig.monitor->sessionUp();
  rig.run(0s);
  rig.monitor->sessionEnded();
  rig.monitor->sessionEnded();
  EXPECT_EQ(rig.events(), "connect loss connect loss ");
}

// 25 samples run from -60 to -84. The first five, -60 to -64, drop out, which leaves -65 at the
// front and -84 last. Sampling directly needs no session.
TEST(LinkMonitor, TheRingKeepsTheNewestTwenty) {
  MonitorRig rig;
  for (int i = 0; i < 25; ++i) testing::runFor(rig.io, rig.monitor->sample(LinkEvent::periodic), 10s);
  ASSERT_EQ(rig.monitor->ring().size(), 20u);
  EXPECT_EQ(rig.monitor->ring().entries().front().second.rssi, -65);
  EXPECT_EQ(rig.monitor->ring().last()->rssi, -84);
  auto json = rig.monitor->ring().toJson();
  EXPECT_EQ(json.size(), 20u);
  EXPECT_EQ(bj::serialize(json[0]).substr(0, 40), R"({"event":"periodic","at":"2026-01-01T00:)");
}

// The snapshot starts no second probe and adds no entry of its own: the count stays 1, the value
// is the first probe's -60, and the ring holds only the connect entry.
TEST(LinkMonitor, ASnapshotJoinsThePeriodicProbeInFlight) {
  MonitorRig rig;
  rig.gate.emplace();
  rig.monitor->sessionUp();
  rig.run(0s);  // the connect probe waits at the gate
  std::optional<bj::object> state;
  // The result is written through a reference once the gate opens, so state has to outlive the
  // coroutine.
  rt::spawn(rig.io, [&]() -> asio::awaitable<void> { state = co_await rig.monitor->stateJson(); });
  rig.run(0s);
  EXPECT_EQ(rig.probes, 1);
  rig.gate->complete();
  rig.gate.reset();
  rig.run(0s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("link_now").at("rssi"), -60);
  EXPECT_EQ(rig.events(), "connect ");
  EXPECT_EQ(bj::serialize(state->at("link_recent")).substr(0, 20), R"([{"event":"connect",)");
  EXPECT_EQ(rig.log->lines.size(), 1u);
  rig.monitor->dispose();
}

// A probe without an answer and a probe that throws end alike: an empty result, no log line, and
// no exception reaching the caller. A monitor without a probe runs through a session in silence.
TEST(LinkMonitor, NoSampleNoProbeAndDisposeMidProbe) {
  MonitorRig rig;
  rig.answers = false;
  auto state = testing::runFor(rig.io, rig.monitor->stateJson(), 10s);
  EXPECT_EQ(bj::serialize(state), R"({"link_now":null,"link_recent":[]})");
  rig.fail = true;
  EXPECT_FALSE(testing::runFor(rig.io, rig.monitor->sample(LinkEvent::periodic), 10s));
  EXPECT_TRUE(rig.log->lines.empty());

  MonitorRig none(false);
  none.monitor->sessionUp();
  none.run(300s);
  EXPECT_TRUE(none.log->lines.empty());
  EXPECT_FALSE(testing::runFor(none.io, none.monitor->sample(LinkEvent::snapshot), 10s));
  none.monitor->dispose();

  // Disposed while a periodic probe runs: that probe is still recorded, and
  // no later tick comes.
  MonitorRig mid;
  mid.monitor->sessionUp();
  mid.run(0s);
  // Set only after the connect sample is done, so it is the tick at 60 s that gets held.
  mid.gate.emplace();
  mid.run(60s);
  mid.monitor->dispose();
  mid.gate->complete();
  mid.run(0s);
  mid.run(600s);
  EXPECT_EQ(mid.events(), "connect periodic ");
}

}  // namespace
}  // namespace qb
