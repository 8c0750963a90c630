/*
 * Builds fixed sample values that the widget tests compare as text and the picture tests compare
 * as images, so changing one number here changes expected strings and reference pictures alike.
 * The entry, the line test and the server list are tied together by the ids "buc-1" and "buc-2".
 * Every call returns a new value, so a test may alter its copy without touching another test's.
 */
#pragma once

// The records the cards' widget tests and pictures draw: a varied session,
// a line test that fell back to another server, a connected status with a
// CPU sample and a laptop's power reading.

#include <chrono>
#include <vector>

#include "app/connection/line_test_controller.hpp"
#include "app/ui/diagnostics/device_cards_model.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app::testing {

inline std::vector<VpnServer> diagCardServers() {
  return {{"buc-1", "one.example", 443, "Romania 1", std::nullopt},
          {"buc-2", "two.example", 443, "Romania 2", std::nullopt}};
}

inline DiagnosticsEntry diagCardEntry() {
  DiagnosticsEntry e;
  // The same instant as in diagCardLineTest, here in milliseconds: 28.05.2026 20:26 in UTC.
  e.time = MillisTime(std::chrono::milliseconds(1'780'000'000'000));
  e.serverId = "buc-1";
  e.fingerprint.transport = Transport::wifi;
  e.tunerWhy = "Learned on this network: 8 connections measured fastest";
  e.endpoint = "one.example";
  e.lane = "direct";
  e.endpointTcpMs = 35;
  e.handshakeMs = 120;
  e.errorClass = ErrorClass::route;
  e.reconnects = 1;
  e.downMbps = 93.14;
  e.upMbps = 41.0;
  e.latency = std::chrono::milliseconds(42);
  e.connections = 8;
  e.transport = "tcp";
  e.udpActiveSeen = true;
  e.cpuAvg = 12.4;
  e.cpuMax = 30.6;
  e.mtuTested = true;
  e.mtu = 1372;
  e.pathToServerMtu = 1500;
  // The address is there to be masked; the card shows "connect … refused".
  e.errors = {"connect 10.1.2.3:443 refused"};
  return e;
}

inline LineTestState diagCardLineTest() {
  LineTestState s;
  LineTestOutcome outcome;
  outcome.serverId = "buc-1";
  // Differs from serverId, which is what brings up the fell-back note.
  outcome.measuredServerId = "buc-2";
  outcome.result.downMbps = 87.5;
  outcome.result.upMbps = 38.2;
  outcome.result.latency = std::chrono::microseconds(18'400);
  s.outcome = outcome;
  s.at = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));
  s.targetLabel = "Romania 1";
  s.measuredLabel = "Romania 2";
  s.source = LineTestSource::plan;
  s.viaProxy = true;
  s.pathMtu = 1420;
  s.pathMtuMeasured = true;
  return s;
}

inline VpnStatus diagCardConnected() {
  VpnStatus status;
  status.state = VpnState::connected;
  CpuSampleV1 sample;
  // Shown as 43 %, since 42.5 is rounded up.
  sample.systemBusyFraction = 0.425;
  sample.thermalPressure = ThermalPressure::fair;
  status.cpu = sample;
  return status;
}

inline AutoCpuCaps diagCardCaps() {
  AutoCpuCaps caps;
  caps.systemLoad = true;
  caps.thermalPressure = true;
  caps.powerSave = true;
  return caps;
}

inline DevicePowerState diagCardPower() {
  DevicePowerState state;
  DevicePowerV1 reading;
  reading.hasBattery = true;
  reading.batteryPercent = 18;
  reading.onMains = false;
  reading.profile = PowerProfile::balanced;
  reading.caps = {true, true, true};
  state.reading = reading;
  // Set by hand, not worked out from the reading, so it has to be kept in step with the 18 percent
  // and the missing mains power above.
  state.verdict = AutoPowerVerdict::of({PowerConstraint::lowBattery});
  return state;
}

}  // namespace qb::app::testing
