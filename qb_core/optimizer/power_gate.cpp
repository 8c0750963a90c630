/*
 * Turns a power reading and a thermal level into a set of constraints. The free function
 * autoPowerGate judges one reading and keeps no state; the class AutoPowerGate feeds it the
 * remembered low-battery flag and stores the result. Updates must arrive in time order, since each
 * verdict depends on the flag left by the one before.
 */
#include "qb_core/optimizer/power_gate.hpp"

#include <algorithm>

namespace qb {

std::string_view name(PowerConstraint constraint) noexcept {
  return kPowerConstraintNames[static_cast<int>(constraint)];
}

const AutoPowerVerdict& AutoPowerVerdict::free() noexcept {
  static const AutoPowerVerdict kFree;
  return kFree;
}

// Drops repeats and keeps the first position of each constraint. Equality relies on there being no
// repeats.
AutoPowerVerdict AutoPowerVerdict::of(std::vector<PowerConstraint> constraints) {
  AutoPowerVerdict v;
  for (PowerConstraint c : constraints)
    if (!v.holds(c)) v._constraints.push_back(c);
  return v;
}

bool AutoPowerVerdict::holds(PowerConstraint c) const noexcept {
  return std::find(_constraints.begin(), _constraints.end(), c) != _constraints.end();
}

std::string AutoPowerVerdict::toString() const {
  if (_constraints.empty()) return "free";
  std::string s = "constrained (";
  for (std::size_t i = 0; i < _constraints.size(); ++i) {
    if (i) s += ", ";
    s += name(_constraints[i]);
  }
  return s + ")";
}

// With equal sizes and no repeats, finding each member of one in the other is enough to prove the
// sets equal.
bool operator==(const AutoPowerVerdict& a, const AutoPowerVerdict& b) noexcept {
  if (a._constraints.size() != b._constraints.size()) return false;
  return std::all_of(a._constraints.begin(), a._constraints.end(),
                     [&](PowerConstraint c) { return b.holds(c); });
}

// One bit per constraint makes the hash independent of order, as equality is: lowBattery and
// thermal give 1 | 4 = 5 either way round.
std::size_t AutoPowerVerdict::hash() const noexcept {
  std::size_t bits = 0;
  for (PowerConstraint c : _constraints) bits |= std::size_t{1} << static_cast<int>(c);
  return std::hash<std::size_t>{}(bits);
}

AutoPowerVerdict autoPowerGate(const std::optional<DevicePowerV1>& reading,
                               std::optional<ThermalPressure> thermal, bool wasLowBattery) {
  std::vector<PowerConstraint> set;
  if (reading && reading->profile == PowerProfile::powerSaver) set.push_back(PowerConstraint::powerSaver);
  if (reading && reading->onMains == false && reading->batteryPercent && reading->hasBattery != false) {
    const int percent = *reading->batteryPercent;
    // The two limits stop the state from flickering around one value. Falling to 20 sets it, 24
    // keeps it, and 25 clears it; a battery at 23 that was not low before stays not low.
    const bool low = wasLowBattery ? percent < AutoPowerVerdict::kClearAtPercent
                                   : percent <= AutoPowerVerdict::kLowAtPercent;
    if (low) set.push_back(PowerConstraint::lowBattery);
  }
  // Relies on the thermal levels being declared in rising order, so that levels above serious
  // count too.
  if (thermal && *thermal >= ThermalPressure::serious) set.push_back(PowerConstraint::thermal);
  if (set.empty()) return AutoPowerVerdict::free();
  return AutoPowerVerdict::of(std::move(set));
}

AutoPowerVerdict AutoPowerGate::update(const std::optional<DevicePowerV1>& reading,
                                       std::optional<ThermalPressure> thermal) {
  _verdict = autoPowerGate(reading, thermal, _lowBattery);
  // Updated after the verdict, which needs the old flag. A reading without a battery percentage
  // leaves the flag alone: the verdict then lacks lowBattery, but a following 23 off mains still
  // counts as low if the flag was set.
  if (reading && reading->batteryPercent && reading->onMains) _lowBattery = _verdict.lowBattery();
  return _verdict;
}

}  // namespace qb
