#include "qb_core/proxy/proxy_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Candidates = std::vector<ProxyCandidate>;

const MillisTime kLaneT0 = *parseIsoTime("2026-05-01T10:00:00Z");

ProxyCandidate laneCand(const std::string& host, int port = 3128, const std::string& scheme = "http",
                        const std::string& source = "env") {
  return ProxyCandidate{host, port, scheme, source, std::nullopt, std::nullopt};
}

DiscoveredProxy laneStored(const std::string& network, const std::string& host,
                           ProxyAuth auth = ProxyAuth::none, const std::string& scheme = "http") {
  DiscoveredProxy e;
  e.fingerprint = network;
  e.host = host;
  e.port = 3128;
  e.scheme = scheme;
  e.auth = auth;
  e.source = "stored-" + host;
  e.validatedAt = kLaneT0;
  return e;
}

class LaneFakeSources : public ProxySources {
 public:
  explicit LaneFakeSources(Candidates list, int* calls) : _list(std::move(list)), _calls(calls) {}
  std::vector<ProxySource> stage1(const std::string&) const override {
    auto list = _list;
    auto calls = _calls;
    return {[list, calls]() -> asio::awaitable<Candidates> {
      ++*calls;
      co_await rt::sleepFor(50ms);
      co_return list;
    }};
  }
  std::vector<ProxySource> stage2() const override { return {}; }

 private:
  Candidates _list;
  int* _calls;
};

// A fixture of the lane with every dependency faked: the wall clock is a
// variable, the probe gives a set verdict, the validator passes the hosts
// named in `valid`, and a race through a proxy wins when its host is in
// `reachable`. Every wait takes manual time.
struct LaneRig {
  rt::ManualClock::Scope manual;
  asio::io_context io;
  MillisTime now = kLaneT0;
  Baseline verdict = Baseline::failed;
  int probes = 0;
  int discoveries = 0;
  Candidates found;
  std::set<std::string> valid;
  std::set<std::string> need407;
  std::set<std::string> reachable;
  std::vector<std::string> raced;
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<DiscoveredProxyStore> store = std::make_shared<DiscoveredProxyStore>(prefs);
  std::shared_ptr<testing::RecordingAppLog> log = std::make_shared<testing::RecordingAppLog>();
  // Called inside the race, after its wait, before it answers.
  std::function<void()> duringRace;
  std::function<void()> duringProbe;
  std::unique_ptr<ProxyLane> lane;

  LaneRig() { build(); }

  void build() {
    ProxyLaneDeps deps;
    deps.baseline = [this]() -> asio::awaitable<Baseline> {
      ++probes;
      co_await rt::sleepFor(100ms);
      if (duringProbe) duringProbe();
      co_return verdict;
    };
    deps.validator = [this](ProxyCandidate c) -> asio::awaitable<ProxyValidation> {
      co_await rt::sleepFor(20ms);
      ProxyValidation v;
      v.valid = valid.count(c.host) > 0;
      v.status = v.valid ? 200 : (need407.count(c.host) ? 407 : 403);
      if (need407.count(c.host)) v.auth = ProxyAuth::unknown;
      if (v.valid) v.latency = 20ms;
      co_return v;
    };
    deps.sources = std::make_shared<LaneFakeSources>(found, &discoveries);
    deps.store = store;
    deps.clock = [this] { return now; };
    deps.log = log;
    deps.target = "https://vpn.test/";
    lane = std::make_unique<ProxyLane>(std::move(deps));
  }

  ProxyRace race() {
    return [this](ProxyConfig config) -> asio::awaitable<RaceResult> {
      raced.push_back(config.host());
      co_await rt::sleepFor(300ms);
      if (duringRace) duringRace();
      RaceResult r;
      if (reachable.count(config.host())) r.winner = Candidate{};
      co_return r;
    };
  }

  ProxyLaneResult run(const std::string& network = "net-1", bool autoDetect = true) {
    log->lines.clear();
    return testing::runFor(io, lane->run(autoDetect, network, race()), 1h);
  }

  std::vector<std::string> storedHosts(const std::string& network = "net-1") const {
    std::vector<std::string> out;
    const auto list = store->forFingerprint(network);
    for (const auto& e : list.proxies()) out.push_back(e.host);
    return out;
  }
};

// Preferences whose writes fail once `broken` is set.
class LaneBrokenPrefs : public MemoryPreferences {
 public:
  bool broken = false;
  void apply(const PrefsBatch& batch) override {
    if (broken) throw PrefsWriteError(std::make_error_code(std::errc::read_only_file_system), "read-only");
    MemoryPreferences::apply(batch);
  }
};

bool laneIsEmpty(const ProxyLaneResult& r) {
  return !r.config && !r.source && !r.race && !r.captivePortal && !r.detected && !r.detectedSource;
}

TEST(ProxyLane, TheDirectProbeDecidesBeforeAnyProxy) {
  struct Case {
    bool autoDetect;
    Baseline verdict;
    int probes;
    bool captive;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {false, Baseline::failed, 0, false, {}},
      {true, Baseline::reachable, 1, false, {"proxy lane: the website answers directly; no proxy"}},
      {true, Baseline::captivePortal, 1, true, {"proxy lane: captive portal"}},
  };
  for (const auto& c : cases) {
    LaneRig rig;
    rig.store->upsert(laneStored("net-1", "kept"));
    rig.found = {laneCand("found")};
    rig.valid = {"found"};
    rig.reachable = {"kept", "found"};
    rig.build();
    rig.verdict = c.verdict;
    auto r = rig.run("net-1", c.autoDetect);
    EXPECT_EQ(rig.probes, c.probes) << toString(c.verdict);
    EXPECT_EQ(r.captivePortal, c.captive);
    EXPECT_FALSE(r.config);
    EXPECT_FALSE(r.detected);
    EXPECT_EQ(rig.log->lines, c.lines);
    EXPECT_TRUE(rig.raced.empty());
    EXPECT_EQ(rig.discoveries, 0);
    // The verdict alone does not open a quiet window: the next run probes again.
    rig.run("net-1", c.autoDetect);
    EXPECT_EQ(rig.probes, 2 * c.probes);
  }
}

TEST(ProxyLane, AFruitlessSearchIsNotRepeatedFor24Hours) {
  LaneRig rig;
  // The only http candidate needs credentials that are missing.
  rig.found = {laneCand("auth.lan", 8080, "http", "gsettings"), laneCand("socks.lan", 1080, "socks", "kde")};
  rig.need407 = {"auth.lan"};
  rig.build();

  auto first = rig.run();
  EXPECT_FALSE(first.config);
  ASSERT_TRUE(first.detected);
  EXPECT_EQ(first.detected->host(), "auth.lan");
  EXPECT_EQ(first.detectedSource, "gsettings");
  EXPECT_EQ(rig.log->lines,
            (std::vector<std::string>{"proxy lane: candidate 1 (gsettings) invalid (407, auth unknown)",
                                      "proxy lane: skipped candidate 1 (socks, kde)"}));
  EXPECT_EQ(rig.discoveries, 1);

  struct Step {
    std::chrono::milliseconds move;  // wall clock change before the run
    bool searches;
  };
  const Step steps[] = {
      {std::chrono::hours(23) + 59min, false},
      {-(std::chrono::hours(24)), true},  // set back before the recorded time
      {std::chrono::hours(24), true},     // exactly 24 h after the last search
      {1min, false},
  };
  for (const auto& step : steps) {
    rig.now += step.move;
    const int probesBefore = rig.probes;
    auto r = rig.run();
    EXPECT_EQ(rig.probes - probesBefore, step.searches ? 1 : 0) << formatIsoUtc(rig.now);
    ASSERT_TRUE(r.detected);
    EXPECT_EQ(r.detected->host(), "auth.lan");
    if (!step.searches) {
      EXPECT_EQ(rig.log->lines, std::vector<std::string>{"proxy lane: nothing found here in the last 24 h"});
    }
  }
  // Another network has its own window.
  auto other = rig.run("net-2");
  EXPECT_EQ(rig.discoveries, 4);
  EXPECT_TRUE(other.detected);

  rig.lane->reset();
  auto afterReset = rig.run();
  EXPECT_EQ(rig.discoveries, 5);
  EXPECT_EQ(rig.log->lines.size(), 2u);
  EXPECT_TRUE(afterReset.detected);
}

TEST(ProxyLane, StoredProxiesAreTakenThreeAtATimeThenFilteredAndDroppedWhenTheyFail) {
  LaneRig rig;
  // Stored newest first: D, C, B, A (A oldest), plus one of another network.
  rig.store->upsert(laneStored("net-1", "a-good"));
  rig.store->upsert(laneStored("net-1", "b-fail"));
  rig.store->upsert(laneStored("net-2", "other"));
  rig.store->upsert(laneStored("net-1", "c-fail"));
  rig.store->upsert(laneStored("net-1", "d-basic", ProxyAuth::basic));
  rig.reachable = {"a-good", "other"};
  rig.build();

  auto r = rig.run();
  // a-good is the fourth of this network: never raced, although it would work.
  EXPECT_EQ(rig.raced, (std::vector<std::string>{"c-fail", "b-fail"}));
  EXPECT_EQ(rig.storedHosts(), (std::vector<std::string>{"d-basic", "a-good"}));
  EXPECT_EQ(rig.storedHosts("net-2"), std::vector<std::string>{"other"});
  EXPECT_EQ(rig.log->lines,
            (std::vector<std::string>{"proxy lane: a stored proxy (stored-c-fail) failed; dropped",
                                      "proxy lane: a stored proxy (stored-b-fail) failed; dropped"}));
  EXPECT_EQ(rig.discoveries, 1);
  // The first stored proxy raced is the detected one, not the filtered one.
  ASSERT_TRUE(r.detected);
  EXPECT_EQ(r.detected->host(), "c-fail");

  // After the window the one left that works carries the race.
  rig.now += std::chrono::hours(25);
  rig.raced.clear();
  auto next = rig.run();
  EXPECT_EQ(rig.raced, std::vector<std::string>{"a-good"});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.source, "stored-a-good");
  EXPECT_EQ(rig.log->lines, std::vector<std::string>{"proxy lane: a stored proxy (stored-a-good) works"});
  ASSERT_TRUE(rig.lane->active());
  EXPECT_FALSE(rig.lane->active()->fresh);
  EXPECT_EQ(rig.discoveries, 1);
}

TEST(ProxyLane, AFreshProxyIsStoredAndCountedOnce) {
  LaneRig rig;
  ProxyCandidate withUser = laneCand("fresh.lan", 3128, "http", "pac");
  withUser.username = "alice";
  withUser.password = "s3cret";
  rig.found = {laneCand("bad.lan"), withUser};
  rig.valid = {"fresh.lan"};
  rig.reachable = {"fresh.lan"};
  rig.build();
  rig.store->upsert(laneStored("net-1", "older", ProxyAuth::unknown));

  auto r = rig.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.source, "pac");
  EXPECT_EQ(r.config->password(), "s3cret");
  const auto stored = rig.store->forFingerprint("net-1").proxies();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].host, "fresh.lan");
  EXPECT_EQ(stored[0].username, "alice");
  EXPECT_EQ(stored[0].validatedAt, kLaneT0);
  auto raw = rig.prefs->get("proxyCandidates");
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<std::string>(*raw).find("s3cret"), std::string::npos);

  EXPECT_EQ(rig.lane->state().value(), ProxyLaneState{});
  rig.lane->onConnected(true);
  EXPECT_EQ(rig.lane->state().value().freshUses, 1);
  ASSERT_TRUE(rig.lane->state().value().active);
  EXPECT_EQ(rig.lane->state().value().active->hostPort, "fresh.lan:3128");
  rig.lane->onConnected(true);
  EXPECT_EQ(rig.lane->state().value().freshUses, 1);
  EXPECT_TRUE(rig.lane->state().value().active);
  rig.lane->onConnected(false);
  EXPECT_EQ(rig.lane->state().value(), (ProxyLaneState{std::nullopt, 1}));

  // The maps did not change: the next run is not quiet and takes the stored proxy.
  rig.raced.clear();
  auto again = rig.run();
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(rig.raced, std::vector<std::string>{"fresh.lan"});
  rig.lane->onConnected(true);
  EXPECT_EQ(rig.lane->state().value().freshUses, 1);
}

TEST(ProxyLane, AFoundProxyThatCannotReachTheServersIsLoggedAndTheSearchCounts) {
  LaneRig rig;
  rig.found = {laneCand("valid.lan", 3128, "http", "env")};
  rig.valid = {"valid.lan"};
  rig.build();
  auto r = rig.run();
  EXPECT_FALSE(r.config);
  ASSERT_TRUE(r.detected);
  EXPECT_EQ(r.detected->host(), "valid.lan");
  EXPECT_EQ(rig.log->lines.back(),
            "proxy lane: the found proxy (env) validated but the servers could not be reached through it");
  EXPECT_TRUE(rig.storedHosts().empty());
  rig.run();
  EXPECT_EQ(rig.probes, 1);
}

TEST(ProxyLane, AStoreThatCannotBeWrittenIsLoggedAndTheRunGoesOn) {
  LaneRig rig;
  auto prefs = std::make_shared<LaneBrokenPrefs>();
  rig.store = std::make_shared<DiscoveredProxyStore>(prefs);
  rig.store->upsert(laneStored("net-1", "stale"));
  prefs->broken = true;
  rig.found = {laneCand("fresh.lan")};
  rig.valid = {"fresh.lan"};
  rig.reachable = {"fresh.lan"};
  rig.build();
  auto r = rig.run();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(rig.raced, (std::vector<std::string>{"stale", "fresh.lan"}));
  const std::string saveFailed = "proxy lane: the remembered proxies could not be saved (FileSystemError)";
  EXPECT_EQ(std::count(rig.log->lines.begin(), rig.log->lines.end(), saveFailed), 2);
  EXPECT_EQ(rig.storedHosts(), std::vector<std::string>{"stale"});
  ASSERT_TRUE(rig.lane->active());
  EXPECT_TRUE(rig.lane->active()->fresh);
}

TEST(ProxyLane, ALaneDisposedDuringAnyWaitYieldsTheEmptyResultAndChangesNothing) {
  enum class When { probe, storedRace, discovery, freshRace };
  for (When when : {When::probe, When::storedRace, When::discovery, When::freshRace}) {
    for (bool destroy : {false, true}) {
      LaneRig rig;
      rig.store->upsert(laneStored("net-1", "stored"));
      rig.found = {laneCand("fresh.lan")};
      rig.valid = {"fresh.lan"};
      rig.reachable = {"fresh.lan"};
      rig.build();
      auto end = [&rig, destroy] {
        if (destroy)
          rig.lane.reset();
        else
          rig.lane->dispose();
      };
      if (when == When::probe) rig.duringProbe = end;
      if (when == When::storedRace) rig.duringRace = end;
      if (when == When::freshRace)
        rig.duringRace = [&] {
          if (rig.raced.size() == 2) end();
        };
      if (when == When::discovery) {
        // The probe ends at 100 ms and the stored race at 400 ms; the
        // discovery's source waits from 400 to 450 ms.
        rig.duringProbe = [&] {
          asio::co_spawn(
              rig.io,
              [&]() -> asio::awaitable<void> {
                co_await rt::sleepFor(320ms);
                end();
              },
              asio::detached);
        };
      }
      auto lane = rig.lane.get();
      auto r = testing::runFor(rig.io, lane->run(true, "net-1", rig.race()), 1h);
      const int at = static_cast<int>(when);
      EXPECT_TRUE(laneIsEmpty(r)) << at << destroy;
      // Nothing new is stored. A stored proxy whose race ended after the
      // disposal is not dropped; one that failed before it was.
      const bool storedRaceDone = when == When::discovery || when == When::freshRace;
      EXPECT_EQ(rig.storedHosts(),
                storedRaceDone ? std::vector<std::string>{} : std::vector<std::string>{"stored"})
          << at << destroy;
      if (!destroy) {
        EXPECT_FALSE(rig.lane->active()) << at;
        EXPECT_EQ(rig.discoveries, storedRaceDone ? 1 : 0) << at;
      }
    }
  }
}

}  // namespace
}  // namespace qb
