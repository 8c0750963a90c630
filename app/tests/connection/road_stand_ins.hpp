#pragma once

// The connect road's stand-ins: a scripted engine that also records every
// connect request (and may fail it) and answers its capabilities as the
// test says, the picks a road could make, and a script of what the network
// and the account service answer a road, each asked step written to one
// event list in the order the road asked it.

#include <deque>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/connection/road_records.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/account/account_api.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app::testing {

class RoadEngine : public ScriptedEngine {
 public:
  using ScriptedEngine::ScriptedEngine;

  boost::asio::awaitable<CapabilitySet> capabilities() override {
    ++capabilityCalls;
    if (capabilitiesFail) throw std::runtime_error("helper gone");
    co_return caps;
  }
  boost::asio::awaitable<void> connect(ConnectRequest request) override {
    ++connects;
    connectedAt.push_back(rt::LoopClock::now());
    requests.push_back(std::move(request));
    if (onConnect) onConnect();
    if (connectFails) throw std::runtime_error("helper refused");
    co_return;
  }

  CapabilitySet caps;
  bool capabilitiesFail = false;
  bool connectFails = false;
  int capabilityCalls = 0;
  std::function<void()> onConnect;
  std::vector<ConnectRequest> requests;
  std::vector<rt::LoopClock::time_point> connectedAt;
};

// The first built-in candidate on the port, without a race.
inline PortPick winnerPick(int port = 443, std::vector<int> ports = {443}) {
  PortPick pick;
  pick.port = port;
  pick.ports = std::move(ports);
  pick.candidates = rankDirect(std::nullopt, ServerChoice::automatic, std::nullopt, "net", EndpointMemory{},
                               MemoryTime{}, port);
  pick.winner = pick.candidates.front();
  return pick;
}
// A pick where nothing answered.
inline PortPick noWinner() { return PortPick{}; }

// The stored settings with `changes` made.
inline void saveSettingChanges(SettingsStore& store, const AppSettings::Changes& changes) {
  store.save(store.load().copyWith(changes));
}
// An active account in the cache, checked `age` ago.
inline void cacheAccountAged(SettingsStore& store, std::chrono::microseconds age) {
  AccountInfo info;
  info.status = AccountStatus::active;
  info.checkedAt = std::chrono::time_point_cast<std::chrono::microseconds>(rt::Clock::wallNow()) - age;
  store.saveAccountCache(info);
}

// A connect of `controller` run to its end, then what it left running for
// up to `after`.
template <class Controller>
void connectThrough(boost::asio::io_context& io, Controller& controller, std::chrono::seconds after) {
  qb::testing::runFor(io, controller.connect(), std::chrono::minutes(2));
  qb::testing::advance(io, after);
}

// One scripted step: its answer after `delay`; `during` runs when the step
// begins (a disconnect while the pick races, say).
template <class T>
struct Scripted {
  T answer;
  std::chrono::milliseconds delay{0};
  std::function<void()> during{};
};

// What the road's picks find and what the account service answers, in
// order; each step is written to `events` as it begins ("pick direct",
// "refresh proxy") and a refresh again as it answers ("refresh done").
struct RoadScript {
  boost::asio::awaitable<PortPick> pick(bool viaProxy) {
    events.push_back(viaProxy ? "pick proxy" : "pick direct");
    auto step = picks.empty() ? Scripted<PortPick>{winnerPick()} : std::move(picks.front());
    if (!picks.empty()) picks.pop_front();
    if (step.during) step.during();
    if (step.delay.count() > 0) co_await rt::sleepFor(step.delay);
    co_return step.answer;
  }
  boost::asio::awaitable<LoginResult> refresh(bool viaProxy) {
    events.push_back(viaProxy ? "refresh proxy" : "refresh direct");
    auto step = refreshes.empty() ? Scripted<LoginResult>{refreshDefault} : std::move(refreshes.front());
    if (!refreshes.empty()) refreshes.pop_front();
    if (step.delay.count() > 0) co_await rt::sleepFor(step.delay);
    events.push_back("refresh done");
    co_return step.answer;
  }

  std::vector<std::string> events;
  std::deque<Scripted<PortPick>> picks;
  std::deque<Scripted<LoginResult>> refreshes;
  // Used when no refresh is scripted.
  LoginResult refreshDefault = LoginOk{};
};

// The account service answering every sign-in from a road script.
class RoadAccountApi : public AccountApi {
 public:
  explicit RoadAccountApi(RoadScript& script) : AccountApi(DeviceInfo{}), _script(script) {}
  boost::asio::awaitable<LoginResult> login(std::string, std::string, std::optional<ProxyConfig> proxy,
                                            std::optional<rt::LoopClock::duration>) override {
    return _script.refresh(proxy.has_value());
  }

 private:
  RoadScript& _script;
};

}  // namespace qb::app::testing
