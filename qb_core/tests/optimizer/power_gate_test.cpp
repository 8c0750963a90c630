/*
 * Checks how battery, power-profile and thermal readings turn into a verdict that lists the
 * constraints in force. AutoPowerGate keeps its low-battery state from one update to the next, so
 * the order of the readings matters, while the free function autoPowerGate is used for single
 * readings. The verdict itself is tested as a value: its text, its equality and its hash.
 */
#include "qb_core/optimizer/power_gate.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qb {
namespace {

// The defaults describe a device with a battery that is off mains. The balanced profile keeps the
// power-saver constraint out, so percent, mains and battery presence decide the result.
DevicePowerV1 onBattery(std::optional<int> percent, std::optional<bool> mains = false,
                        std::optional<bool> hasBattery = true) {
  DevicePowerV1 r;
  r.hasBattery = hasBattery;
  r.batteryPercent = percent;
  r.onMains = mains;
  r.profile = PowerProfile::balanced;
  return r;
}

TEST(AutoPowerGate, LowBatteryHysteresis) {
  AutoPowerGate gate;
  // The steps share one gate, so each depends on those before it. At 24 % the verdict is low in
  // the third step, because 20 % had switched it on. It is not low in the last step, because mains
  // had ended the state and the 10 % reading with unknown mains could not start it again.
  struct Step {
    std::optional<int> percent;
    std::optional<bool> mains;
    bool low;
  };
  const Step steps[] = {
      {21, false, false}, {20, false, true},          // on at 20 %
      {24, false, true},                              // held below 25 %
      {25, false, false},                             // off at 25 %
      {21, false, false},                             // not back above 20 %
      {20, false, true},  {5, true, false},           // mains ends it
      {22, false, false}, {10, std::nullopt, false},  // mains unknown: no constraint, state kept
      {24, false, false},
  };
  for (const auto& s : steps) {
    const auto v = gate.update(onBattery(s.percent, s.mains), std::nullopt);
    EXPECT_EQ(v.lowBattery(), s.low) << s.percent.value_or(-1);
    EXPECT_EQ(gate.verdict(), v);
  }
  // A reading without a known percent or mains state keeps the low state.
  gate.update(onBattery(15), std::nullopt);
  ASSERT_TRUE(gate.lowBattery());
  // The verdict and the gate's held state part here: a reading that cannot be judged yields no
  // constraint, but the state waits for the next usable one.
  EXPECT_FALSE(gate.update(onBattery(std::nullopt), std::nullopt).lowBattery());
  EXPECT_TRUE(gate.lowBattery());
  EXPECT_FALSE(gate.update(onBattery(40, std::nullopt), std::nullopt).lowBattery());
  EXPECT_TRUE(gate.lowBattery());
  EXPECT_FALSE(gate.update(std::nullopt, std::nullopt).lowBattery());
  EXPECT_TRUE(gate.lowBattery());
  // 24 % lies between the two thresholds, so it reads as low only because the state outlived the
  // three unusable readings.
  EXPECT_TRUE(gate.update(onBattery(24), std::nullopt).lowBattery());
}

TEST(AutoPowerGate, BatteryPresence) {
  // A device known to have no battery is not low even at 10 %, whereas unknown presence still lets
  // the percent count.
  EXPECT_FALSE(autoPowerGate(onBattery(10, false, false), std::nullopt, false).lowBattery());
  EXPECT_TRUE(autoPowerGate(onBattery(10, false, std::nullopt), std::nullopt, false).lowBattery());
  EXPECT_FALSE(autoPowerGate(onBattery(5, true), std::nullopt, false).constrained());
}

TEST(AutoPowerVerdict, ConstraintsTextAndEquality) {
  DevicePowerV1 saver = onBattery(90);
  saver.profile = PowerProfile::powerSaver;
  const auto v = autoPowerGate(saver, ThermalPressure::critical, false);
  EXPECT_EQ(v.constraints(),
            (std::vector<PowerConstraint>{PowerConstraint::powerSaver, PowerConstraint::thermal}));
  EXPECT_EQ(v.toString(), "constrained (powerSaver, thermal)");
  // Fair is below the thermal threshold and serious reaches it. The thermal constraint also needs
  // no device reading, as the next line shows.
  EXPECT_FALSE(autoPowerGate(saver, ThermalPressure::fair, false).holds(PowerConstraint::thermal));
  EXPECT_TRUE(autoPowerGate(std::nullopt, ThermalPressure::serious, false).holds(PowerConstraint::thermal));

  const auto none = autoPowerGate(std::nullopt, std::nullopt, true);
  EXPECT_EQ(none.toString(), "free");
  EXPECT_FALSE(none.constrained());
  EXPECT_EQ(none, AutoPowerVerdict::free());

  // The same constraints in a different order must give equal verdicts with equal hashes, or the
  // set below would hold two entries.
  const auto a = AutoPowerVerdict::of({PowerConstraint::lowBattery, PowerConstraint::thermal});
  const auto b = AutoPowerVerdict::of({PowerConstraint::thermal, PowerConstraint::lowBattery});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a, AutoPowerVerdict::of({PowerConstraint::thermal}));
  EXPECT_EQ((std::unordered_set<AutoPowerVerdict>{a, b}).size(), 1u);
}

}  // namespace
}  // namespace qb
