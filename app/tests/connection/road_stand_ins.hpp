#pragma once

// The connect road's stand-ins: a scripted engine that also records every
// connect request (and may fail it) and answers its capabilities as the
// test says, and the picks a road could make.

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/connection/road_records.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/runtime/clock.hpp"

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

}  // namespace qb::app::testing
