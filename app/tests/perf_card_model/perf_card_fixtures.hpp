#pragma once

// The inputs the performance card's tests start from, without a display.

#include "app/ui/settings/performance_card_model.hpp"

namespace qb::app {

// Every knob, transport selection with the three R-UDP carriers, the lane.
inline CapabilitySet perfFixtureAllCaps() {
  CapabilitySet caps;
  for (std::string_view knob : kTuningKnobCapabilities) caps.insert(knob);
  for (std::string_view name : VpnTransport::kRudpCapabilities) caps.insert(name);
  for (std::string_view name : {"transportSelect", "restricted", "transport.cdnws"}) caps.insert(name);
  return caps;
}

inline AccountInfo perfFixtureCdnAccount() {
  AccountInfo account;
  account.status = AccountStatus::active;
  account.features = {"wss_cdn"};
  return account;
}

// Manual mode, every capability known, an account without the lane.
inline PerformanceInputs perfFixtureManual() {
  PerformanceInputs in;
  in.settings.autoTuning = false;
  in.capsKnown = true;
  in.caps = perfFixtureAllCaps();
  in.account = AccountInfo{};
  return in;
}

}  // namespace qb::app
