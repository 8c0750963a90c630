// The device state line (CPU load, temperature, battery saver) from the
// helper's sample and capabilities, the device power line and its Automatic
// note, and when the capabilities are asked for.

#include "app/ui/diagnostics/device_cards_model.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qb::app::testing {
namespace {

// Checks the texts that describe the device's load, heat and power, and the bookkeeping that
// decides when to ask for its CPU capabilities. Small builders make samples, capability sets,
// statuses and power readings; tables of cases feed them to the text functions and compare whole
// lines in English, with a few in Romanian. The last test drives one session object through a run
// of statuses and answers, where the order of the calls matters. The two text tables declared here
// are constant and shared by the tests.
const AppLocalizationsEn kDeviceEn;
const AppLocalizationsRo kDeviceRo;

// Only the load must be given. Thermal pressure and battery saver default to empty, meaning no
// value was read; whether that shows as a phrase or drops out of the line depends on the
// capabilities passed beside the sample.
CpuSampleV1 deviceSample(std::optional<double> busy, std::optional<ThermalPressure> thermal = std::nullopt,
                         std::optional<bool> powerSave = std::nullopt) {
  CpuSampleV1 s;
  s.systemBusyFraction = busy;
  s.thermalPressure = thermal;
  s.powerSave = powerSave;
  return s;
}

// `systemLoad` is a plain bool, while the other two have three states. With no value in the
// sample, true reads "not read right now", false reads "not available on this device", and empty
// leaves the part out.
AutoCpuCaps deviceCaps(bool systemLoad, std::optional<bool> thermal, std::optional<bool> powerSave) {
  AutoCpuCaps caps;
  caps.systemLoad = systemLoad;
  caps.thermalPressure = thermal;
  caps.powerSave = powerSave;
  return caps;
}

// The sample is taken by value and then moved into the status, so a test can pass the same
// constant sample to several calls.
VpnStatus deviceStatus(VpnState state, std::optional<CpuSampleV1> cpu) {
  VpnStatus s;
  s.state = state;
  s.cpu = std::move(cpu);
  return s;
}

// The load is shown for fractions from 0 to 1, both ends included. 0.425 becomes 42.5 and rounds
// to 43; 0.005 becomes 0.5 and rounds to 1. NaN, infinity and -0.1 count as not read instead of
// being clamped. Without capabilities an empty temperature or battery saver gives no text, but a
// value in the sample is still shown.
TEST(DeviceStateLine, EachPartSaysTheValueNotReadOrNotAvailable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    CpuSampleV1 sample;
    std::optional<AutoCpuCaps> caps;
    const char* line;
  };
  const Case cases[] = {
      {deviceSample(0.425, ThermalPressure::fair), deviceCaps(true, true, true),
       "Device CPU load: 43\u00a0% · temperature: slightly raised · battery saver: not read right now"},
      {deviceSample(1.2), deviceCaps(false, std::nullopt, std::nullopt),
       "Device CPU load: not available on this device"},
      {deviceSample(nan), std::nullopt, "Device CPU load: not read right now"},
      {deviceSample(inf), deviceCaps(true, false, false),
       "Device CPU load: not read right now · temperature: not available on this device · battery saver: not "
       "available on this device"},
      {deviceSample(-0.1, ThermalPressure::critical, true), std::nullopt,
       "Device CPU load: not read right now · temperature: critical · battery saver: on"},
      {deviceSample(0.005, ThermalPressure::nominal, false), deviceCaps(true, true, true),
       "Device CPU load: 1\u00a0% · temperature: normal · battery saver: off"},
      {deviceSample(1.0, ThermalPressure::serious), std::nullopt,
       "Device CPU load: 100\u00a0% · temperature: high"},
      {deviceSample(0.0), deviceCaps(true, true, std::nullopt),
       "Device CPU load: 0\u00a0% · temperature: not read right now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The result is an optional, and an empty one is unequal to the literal, so a lost line fails
    // here without being dereferenced.
    EXPECT_EQ(deviceStateLine(kDeviceEn, c.sample, c.caps), c.line);
  }
  EXPECT_EQ(
      deviceStateLine(kDeviceRo, deviceSample(0.425, ThermalPressure::fair), deviceCaps(true, true, true)),
      "Încărcarea procesorului pe tot dispozitivul: 43\u00a0% · temperatură: ușor ridicată · economisirea "
      "bateriei: necitită acum");
  // Capabilities alone make no line, not even one of "not read right now" phrases.
  EXPECT_FALSE(deviceStateLine(kDeviceEn, std::nullopt, deviceCaps(true, true, true)));
}

TEST(DeviceStateLine, ShownOnlyWhileConnected) {
  // The same complete sample goes with each state below, so an empty result can come only from the
  // state.
  const auto sample = deviceSample(0.5, ThermalPressure::fair);
  for (VpnState state : {VpnState::disconnected, VpnState::connecting, VpnState::reconnecting,
                         VpnState::disconnecting, VpnState::error}) {
    SCOPED_TRACE(toString(state));
    EXPECT_FALSE(deviceStateShown(kDeviceEn, deviceStatus(state, sample), std::nullopt));
  }
  EXPECT_EQ(deviceStateShown(kDeviceEn, deviceStatus(VpnState::connected, sample), std::nullopt),
            "Device CPU load: 50\u00a0% · temperature: slightly raised");
  EXPECT_FALSE(deviceStateShown(kDeviceEn, deviceStatus(VpnState::connected, std::nullopt), std::nullopt));
}

// The capabilities default to true, so an empty value reads "not read right now" unless a case
// passes its own set. `name` lands in `profileSource`, the text shown for an unknown profile.
DevicePowerV1 devicePower(std::optional<bool> battery, std::optional<int> percent, std::optional<bool> mains,
                          std::optional<PowerProfile> profile, std::optional<std::string> name = std::nullopt,
                          DevicePowerCaps caps = {true, true, true}) {
  DevicePowerV1 p;
  p.hasBattery = battery;
  p.batteryPercent = percent;
  p.onMains = mains;
  p.profile = profile;
  p.profileSource = std::move(name);
  p.caps = caps;
  return p;
}

// Without a battery there is no percentage, and an unread power source is left out; with a battery
// the same empty source is spelled out as "not read right now". An unknown profile shows its
// source name, here "custom", and falls back to "?" when it has none.
TEST(DevicePowerLine, BatterySourceAndModeWithAndWithoutMains) {
  const DevicePowerCaps none{false, false, false};
  struct Case {
    DevicePowerV1 reading;
    const char* line;
  };
  const Case cases[] = {
      {devicePower(false, std::nullopt, true, PowerProfile::balanced),
       "battery: none · on mains power · power mode: balanced"},
      {devicePower(false, std::nullopt, std::nullopt, PowerProfile::balanced),
       "battery: none · power mode: balanced"},
      {devicePower(true, 80, false, PowerProfile::unknown, "custom"),
       "battery: 80\u00a0% · on battery · power mode: custom"},
      {devicePower(true, std::nullopt, std::nullopt, std::nullopt),
       "battery: not read right now · power source: not read right now · power mode: not read right now"},
      {devicePower(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, none),
       "battery: not available on this device · power source: not available on this device · power mode: not "
       "available on this device"},
      {devicePower(true, 15, true, PowerProfile::powerSaver),
       "battery: 15\u00a0% · on mains power · power mode: energy saving"},
      {devicePower(true, 100, true, PowerProfile::performance),
       "battery: 100\u00a0% · on mains power · power mode: performance"},
      // A profile the app does not know without a name of its own.
      {devicePower(true, 50, false, PowerProfile::unknown),
       "battery: 50\u00a0% · on battery · power mode: ?"},
      // A reader's figure out of range is clamped.
      {devicePower(true, 140, false, PowerProfile::balanced),
       "battery: 100\u00a0% · on battery · power mode: balanced"},
      {devicePower(true, -4, false, PowerProfile::balanced),
       "battery: 0\u00a0% · on battery · power mode: balanced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(devicePowerLine(kDeviceEn, c.reading), c.line);
  }
  EXPECT_EQ(devicePowerLine(kDeviceRo, devicePower(true, 80, false, PowerProfile::balanced)),
            "baterie: 80\u00a0% · pe baterie · mod de energie: echilibrat");
  EXPECT_FALSE(devicePowerLine(kDeviceEn, std::nullopt));
}

// The rank of the constraints decides, not their place in the list: power saver comes before low
// battery, and low battery before heat. So {thermal, lowBattery, powerSaver} gives the energy
// saving note.
TEST(DevicePowerAutoNote, FirstConstraintInItsOrderAndOnlyWithAutomaticTuning) {
  using C = PowerConstraint;
  struct Case {
    std::vector<PowerConstraint> constraints;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {{C::lowBattery, C::thermal},
       "Automatic: no speed tests or trials while the battery is low and not charging."},
      {{C::thermal, C::lowBattery, C::powerSaver},
       "Automatic: no speed tests or trials while energy saving is on."},
      {{C::thermal}, "Automatic: no speed tests or trials while the device is hot."},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.value_or("(none)"));
    DevicePowerState state;
    // The reading stays the same in each case, so a change of note can come only from the verdict.
    state.reading = devicePower(true, 15, false, PowerProfile::balanced);
    state.verdict = AutoPowerVerdict::of(c.constraints);
    EXPECT_EQ(devicePowerAutoNote(kDeviceEn, state.verdict), c.note);
    EXPECT_EQ(devicePowerView(kDeviceEn, state, true).note, c.note);
    // Switching automatic tuning off removes the note but must leave the line, which describes the
    // device and not the tuning.
    const DevicePowerView off = devicePowerView(kDeviceEn, state, false);
    EXPECT_FALSE(off.note);
    EXPECT_EQ(off.line, "battery: 15\u00a0% · on battery · power mode: balanced");
  }
  EXPECT_EQ(devicePowerAutoNote(kDeviceRo, AutoPowerVerdict::of({C::thermal})),
            "Automat: fără teste de viteză sau încercări cât timp dispozitivul este fierbinte.");
  // No reading: no line, the note stands alone.
  DevicePowerState unread;
  unread.verdict = AutoPowerVerdict::of({C::powerSaver});
  const DevicePowerView view = devicePowerView(kDeviceEn, unread, true);
  EXPECT_FALSE(view.line);
  EXPECT_TRUE(view.note);
}

// `onStatus` returns true when the caller has to ask now, and puts the number of that request in
// `round`. The answer is handed back with its number, which tells a reply for the current session
// from one that belongs to an ended session.
TEST(EngineCpuCapsSession, AsksOncePerConnectedSessionAndDropsAnAnswerFromAnEndedOne) {
  EngineCpuCapsSession session;
  std::uint64_t round = 0;
  const auto sample = deviceSample(0.2);
  // Not connected, or connected without a sample: nothing to ask for.
  EXPECT_FALSE(session.onStatus(deviceStatus(VpnState::connecting, sample), round));
  EXPECT_FALSE(session.onStatus(deviceStatus(VpnState::connected, std::nullopt), round));
  ASSERT_TRUE(session.onStatus(deviceStatus(VpnState::connected, sample), round));
  // Copied out because the next status that starts a request overwrites `round`.
  const std::uint64_t first = round;
  // The first request is still unanswered here, yet a repeated connected status must not start a
  // second one.
  EXPECT_FALSE(session.onStatus(deviceStatus(VpnState::connected, sample), round));
  session.answered(first, deviceCaps(true, true, false));
  EXPECT_EQ(session.caps(), deviceCaps(true, true, false));
  EXPECT_FALSE(session.onStatus(deviceStatus(VpnState::connected, sample), round));

  // The session ends: forgotten; the next one asks again, and a late answer
  // of a round that ended is dropped.
  EXPECT_FALSE(session.onStatus(deviceStatus(VpnState::disconnected, sample), round));
  EXPECT_FALSE(session.caps());
  ASSERT_TRUE(session.onStatus(deviceStatus(VpnState::connected, sample), round));
  const std::uint64_t second = round;
  EXPECT_FALSE(session.onStatus(deviceStatus(VpnState::disconnecting, sample), round));
  // The number is the latest one given out, but the session has already left the connected state,
  // so the answer must not be kept.
  session.answered(second, deviceCaps(false, false, false));
  EXPECT_FALSE(session.caps());
  ASSERT_TRUE(session.onStatus(deviceStatus(VpnState::connected, sample), round));
  // Now a session is connected and waiting, so the number alone marks this answer as stale.
  // Accepting it would show the previous session's capabilities.
  session.answered(second, deviceCaps(false, false, false));
  EXPECT_FALSE(session.caps());
  session.answered(round, std::nullopt);  // a failed call
  EXPECT_FALSE(session.caps());
}

}  // namespace
}  // namespace qb::app::testing
