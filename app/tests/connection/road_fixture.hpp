#pragma once

// The connect road over stand-ins that answer as each test says: an engine
// that records every request (and may fail), picks, account checks and
// restricted offers scripted in order, each step written to one event list
// in the order the road took it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/connection/controller_fixture.hpp"
#include "app/tests/connection/road_stand_ins.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {

// One scripted step: its answer after `delay`; `during` runs when the step
// begins (a disconnect while the pick races, say).
template <class T>
struct Scripted {
  T answer;
  std::chrono::milliseconds delay{0};
  std::function<void()> during{};
};

class RoadController : public TestController {
 public:
  using TestController::TestController;

  using ConnectionController::_fingerprint;
  std::optional<SessionStop>& _endedBy = ControllerTestView(*this).endedBy();
  std::optional<bool>& _sessionKillSwitch = ControllerTestView(*this).sessionKillSwitch();

  std::vector<std::string> events;
  std::deque<Scripted<PortPick>> picks;
  std::deque<Scripted<LoginResult>> refreshes;
  bool offerAnswer = false;
  bool cdnUsable = false;
  // Used when no refresh is scripted.
  LoginResult refreshDefault = LoginOk{};

 protected:
  boost::asio::awaitable<PortPick> _pick(const AppSettings&, std::optional<ProxyConfig> proxy,
                                         rt::SharedTask<NetworkFingerprint>, RouteSet) override {
    events.push_back(proxy ? "pick proxy" : "pick direct");
    auto step = picks.empty() ? Scripted<PortPick>{winnerPick()} : std::move(picks.front());
    if (!picks.empty()) picks.pop_front();
    if (step.during) step.during();
    if (step.delay.count() > 0) co_await rt::sleepFor(step.delay);
    co_return step.answer;
  }
  boost::asio::awaitable<bool> _refreshAccount(std::optional<ProxyConfig> proxy) override {
    events.push_back(proxy ? "refresh proxy" : "refresh direct");
    auto step = refreshes.empty() ? Scripted<LoginResult>{refreshDefault} : std::move(refreshes.front());
    if (!refreshes.empty()) refreshes.pop_front();
    if (step.delay.count() > 0) co_await rt::sleepFor(step.delay);
    events.push_back("refresh done");
    accountChecks().adoptResult(step.answer);
    co_return !std::holds_alternative<InvalidCredentials>(step.answer);
  }
  boost::asio::awaitable<bool> _offerRestricted(std::int64_t, std::optional<ProxyConfig> proxy,
                                                std::string source, bool unverified) override {
    events.push_back("offer " + source + (proxy ? " proxy" : "") +
                     (unverified ? " unverified" : " verified"));
    co_return offerAnswer;
  }
  boost::asio::awaitable<void> _disconnectFor(SessionStop endedBy) override {
    events.push_back("disconnect " + endedBy.detail);
    co_await ConnectionController::_disconnectFor(std::move(endedBy));
  }
  boost::asio::awaitable<void> _runPortRetry() override {
    events.push_back(state().busy ? "port retry while busy" : "port retry");
    co_return;
  }
  bool _cdnUsable(const AppSettings&, const CapabilitySet&) const override { return cdnUsable; }

 public:
  static PortPick winnerPick(int port = 443, std::vector<int> ports = {443}) {
    return testing::winnerPick(port, std::move(ports));
  }
  static PortPick noWinner() { return testing::noWinner(); }
};

// A fresh controller, engine and stores for each case of a table.
class RoadTest : public ::testing::Test {
 public:
  RoadTest() { reset(); }

  void reset() {
    controller.reset();
    engine = std::make_shared<RoadEngine>(io.get_executor());
    prefs = std::make_shared<MemoryPreferences>();
    settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr);
    log = std::make_shared<qb::testing::RecordingAppLog>();
    deps = makeConnectionDeps(io.get_executor(), {settings, engine, false, DeviceInfo{}},
                              std::make_shared<MemorySecureStore>(), log,
                              [](std::string_view text) { return "<" + std::string(text) + ">"; });
    deps.fingerprints = offlineFingerprints();
    deps.route.baseline = []() -> boost::asio::awaitable<Baseline> { co_return Baseline::failed; };
    deps.devicePower = std::make_shared<DevicePowerMonitor>(io.get_executor(), instantPowerSource());
    stillPaths(deps);
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  }

  RoadController& make() {
    controller = std::make_unique<RoadController>(deps);
    controller->build();
    qb::testing::settle(io);
    return *controller;
  }

  void saveSettings(const AppSettings::Changes& changes) {
    settings->save(settings->load().copyWith(changes));
  }
  // A cached account checked `age` ago.
  void cacheAccount(std::chrono::microseconds age) {
    AccountInfo info;
    info.status = AccountStatus::active;
    info.checkedAt = std::chrono::time_point_cast<std::chrono::microseconds>(rt::Clock::wallNow()) - age;
    settings->saveAccountCache(info);
  }
  // Runs a connect to its end, then what it left running for up to `after`.
  void connect(std::chrono::seconds after = std::chrono::seconds(30)) {
    qb::testing::runFor(io, controller->connect(), std::chrono::minutes(2));
    qb::testing::advance(io, after);
  }
  // Hands one status to the controller's handler, as the stream would.
  void feed(const VpnStatus& status) { controller->pipeline()._onEngineStatus(status); }
  bool logged(std::string_view line) const {
    return std::find(log->lines.begin(), log->lines.end(), line) != log->lines.end();
  }

  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<RoadEngine> engine;
  std::shared_ptr<MemoryPreferences> prefs;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<qb::testing::RecordingAppLog> log;
  ConnectionDeps deps;
  std::unique_ptr<RoadController> controller;
};

}  // namespace qb::app::testing
