#pragma once

// What the diagnostics page's tests draw: a history of a dozen varied
// sessions (connected and failed, every transport and lane, MTU facts,
// errors), the view states of the page's cases, and actions that record
// what the page asked.

#include <QApplication>
#include <QScrollArea>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_view_state.hpp"
#include "app/ui/diagnostics/diagnostics_actions.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app::testing {

// Records every call; the answers wait until the test gives them.
struct DiagPageActions final : DiagnosticsActions {
  std::vector<std::string> calls;
  std::function<void(bool)> forgetDone;
  int powerRefreshes = 0;

  void runLineTest() override { calls.push_back("runLineTest"); }
  void runTestNow(std::function<void()> done) override {
    calls.push_back("runTestNow");
    done();
  }
  void forgetLearned(std::function<void(bool)> done) override {
    calls.push_back("forgetLearned");
    forgetDone = std::move(done);
  }
  void recheckMtu() override { calls.push_back("recheckMtu"); }
  void cpuCaps(std::function<void(std::optional<AutoCpuCaps>)> done) override { done(std::nullopt); }
  void refreshDevicePower() override { ++powerRefreshes; }
};

inline MillisTime diagPageTime(int minutesAfter) {
  // 20.12.2026 08:00 UTC, then one session after another.
  return MillisTime(std::chrono::milliseconds(1'797'753'600'000LL + minutesAfter * 60'000LL));
}

// A session of `minutes`' index over `transport`, with its speeds.
inline DiagnosticsEntry diagPageSession(int index, std::string transport, std::string lane) {
  DiagnosticsEntry e;
  e.time = diagPageTime(index * 47);
  e.serverId = index % 2 ? "buc-2" : "buc-1";
  e.fingerprint.transport = index % 3 == 0 ? Transport::ethernet : Transport::wifi;
  e.transport = std::move(transport);
  e.lane = std::move(lane);
  e.endpoint = "vpn.example";
  e.endpointTcpMs = 20 + index;
  e.handshakeMs = 90 + 3 * index;
  e.downMbps = 40.5 + 7.25 * index;
  e.upMbps = 18.0 + 2.5 * index;
  e.latency = std::chrono::milliseconds(25 + index);
  e.connections = 8;
  return e;
}

// Oldest first, as the store keeps it; the newest is a failure.
inline std::vector<DiagnosticsEntry> diagPageHistory() {
  std::vector<DiagnosticsEntry> h;
  auto tcp = diagPageSession(0, "tcp", "direct");
  tcp.mtuTested = true;
  tcp.mtu = 1400;
  tcp.pathToServerMtu = 1500;
  h.push_back(tcp);
  auto udp = diagPageSession(1, "udp", "direct");
  udp.profile.udpAcceleration = true;
  udp.udpActiveSeen = true;
  udp.pathToServerMtu = 1500;
  h.push_back(udp);
  auto dns = diagPageSession(2, "dns", "direct");
  dns.downMbps = 2.4;
  dns.upMbps = 0.9;
  h.push_back(dns);
  auto icmp = diagPageSession(3, "icmp", "direct");
  icmp.errorClass = ErrorClass::route;
  icmp.errors = {"icmp echo to 192.0.2.7 timed out"};
  h.push_back(icmp);
  auto cdn = diagPageSession(4, "cdnws", "cdn");
  cdn.killSwitchForced = true;
  cdn.udpActiveSeen = true;
  h.push_back(cdn);
  auto relay = diagPageSession(5, "relay", "relay");
  relay.endpointKind = EndpointKind::relay;
  h.push_back(relay);
  auto proxy = diagPageSession(6, "tcp", "proxy");
  proxy.fingerprint.proxy = true;
  proxy.proxyFallback = "proxy.example:3128 refused";
  h.push_back(proxy);
  auto failed = diagPageSession(7, "tcp", "direct");
  failed.failed = true;
  failed.errorClass = ErrorClass::capacity;
  failed.errors = {"server full", "connect [2001:db8::1]:443 refused"};
  h.push_back(failed);
  auto stats = diagPageSession(8, "tcp", "direct");
  SessionStats s;
  s.durationS = 3725;
  s.peakDown = 180.2;
  s.peakUp = 61.4;
  s.avgActiveDown = 95.5;
  s.rttMedianMs = 31;
  s.rttP95Ms = 58;
  s.stalls = 2;
  stats.session = s;
  stats.cpuAvg = 12.4;
  stats.cpuMax = 30.6;
  h.push_back(stats);
  auto emergency = diagPageSession(9, "tcp", "direct");
  emergency.mtuEmergency = true;
  emergency.reconnects = 3;
  h.push_back(emergency);
  auto notMeasured = diagPageSession(10, "udp", "direct");
  notMeasured.downMbps.reset();
  notMeasured.upMbps.reset();
  notMeasured.latency.reset();
  notMeasured.duringSetup = true;
  h.push_back(notMeasured);
  auto newest = diagPageSession(11, "tcp", "direct");
  newest.mtuTested = true;
  newest.mtu = 1372;
  newest.pathToServerMtu = 1420;
  newest.tunerWhy = "Learned on this network: 8 connections measured fastest";
  h.push_back(newest);
  return h;
}

// Sizes `window` (the page filling it) so that the page's body, its scroll
// area's viewport, is `body` wide, whether a scroll bar shows or not.
inline void diagSizeBodyTo(QWidget& window, QWidget& page, int body, int height) {
  for (int i = 0; i < 4; ++i) {
    const auto* viewport = page.findChild<QScrollArea*>()->viewport();
    const int width = page.width() + body - viewport->width();
    if (i > 0 && viewport->width() == body) return;
    window.resize(width, height);
    page.resize(width, height);
    QApplication::processEvents();
  }
}

inline ConnectionViewState diagPageView(VpnState state) {
  ConnectionViewState view;
  view.vpn.state = state;
  if (state == VpnState::connected) view.vpn.serverId = "buc-1";
  return view;
}

}  // namespace qb::app::testing
