#pragma once

// The connect road over stand-ins that answer as each test says: an engine
// that records every request (and may fail), and picks and account checks
// scripted in order, each step written to one event list in the order the
// road took it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/connection/connection_controller.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/road_stand_ins.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {

// A fresh controller, engine and stores for each case of a table.
class RoadTest : public ::testing::Test {
 public:
  RoadTest() { reset(); }

  void reset() {
    controller.reset();
    script = RoadScript{};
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

  // A real controller over `deps`, its picks and the account service
  // answering from `script` through the route's and the account's seams.
  ConnectionController& make() {
    ConnectionDeps scripted = deps;
    scripted.route.scriptedPick = [this](bool viaProxy) { return script.pick(viaProxy); };
    scripted.accountApi = std::make_shared<RoadAccountApi>(script);
    controller = std::make_unique<ConnectionController>(std::move(scripted));
    controller->build();
    qb::testing::settle(io);
    return *controller;
  }

  void saveSettings(const AppSettings::Changes& changes) { saveSettingChanges(*settings, changes); }
  // A cached account checked `age` ago.
  void cacheAccount(std::chrono::microseconds age) { cacheAccountAged(*settings, age); }
  // Runs a connect to its end, then what it left running for up to `after`.
  void connect(std::chrono::seconds after = std::chrono::seconds(30)) {
    connectThrough(io, *controller, after);
  }
  // Hands one status to the controller's handler, as the stream would.
  void feed(const VpnStatus& status) { partsOf(*controller).pipeline.onEngineStatus(status); }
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
  RoadScript script;
  std::unique_ptr<ConnectionController> controller;
};

}  // namespace qb::app::testing
