#pragma once

// Small builders of view states, statuses and directories for the status
// block's tests.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_view_state.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/servers/server_directory.hpp"

namespace qb::app::testing {

inline VpnStatus statusOf(VpnState state, std::optional<std::string> serverId = std::nullopt) {
  VpnStatus s;
  s.state = state;
  s.serverId = std::move(serverId);
  return s;
}

inline ConnectionViewState viewOf(VpnStatus status) {
  ConnectionViewState v;
  v.vpn = std::move(status);
  return v;
}

inline AutoEvent autoEventOn(AutoLane lane, std::optional<std::string> serverId = std::nullopt,
                             std::optional<std::int64_t> port = std::nullopt,
                             std::string kind = "attemptStarted") {
  AutoEvent e;
  e.envelope.planId = "0a1b2c3d-0000-4000-8000-000000000001";
  e.kind = std::move(kind);
  e.lane = lane;
  e.serverId = std::move(serverId);
  e.port = port;
  return e;
}

inline DirectoryServer directoryServer(std::string id, std::string label) {
  DirectoryServer s;
  s.id = std::move(id);
  s.label = std::move(label);
  s.tlsName = s.id + ".vpn.example.net";
  s.ports = {443};
  s.endpoints = {ServerEndpoint{s.id, s.tlsName, s.tlsName, EndpointKind::directName}};
  return s;
}

// nl-2 "Netherlands 2", the built-in buc-1 (named as built in), and a
// server whose label reads as a host name.
inline ServerDirectory sampleDirectory() {
  return ServerDirectory::of("r1", ServerDirectory::Time{std::chrono::milliseconds(1'700'000'000'000)},
                             {directoryServer("nl-2", "Netherlands 2"), directoryServer("buc-1", "Bucharest"),
                              directoryServer("de-1", "de-1.example.net")});
}

}  // namespace qb::app::testing
