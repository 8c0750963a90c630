#pragma once

// Whether the device's power state lets the Automatic mode run speed tests
// and trials: energy saving, a low battery not on mains, or a hot device
// hold them back. The low-battery state switches on at 20 % and off only at
// 25 % or on mains.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/device/device_power.hpp"

namespace qb {

enum class PowerConstraint { lowBattery, powerSaver, thermal };
inline constexpr std::string_view kPowerConstraintNames[] = {"lowBattery", "powerSaver", "thermal"};
std::string_view name(PowerConstraint constraint) noexcept;

class AutoPowerVerdict {
 public:
  static constexpr int kLowAtPercent = 20;
  static constexpr int kClearAtPercent = 25;

  // The shared verdict with no constraint.
  static const AutoPowerVerdict& free() noexcept;
  static AutoPowerVerdict of(std::vector<PowerConstraint> constraints);

  // In the order they were added.
  const std::vector<PowerConstraint>& constraints() const noexcept { return _constraints; }
  bool constrained() const noexcept { return !_constraints.empty(); }
  bool lowBattery() const noexcept { return holds(PowerConstraint::lowBattery); }
  bool holds(PowerConstraint c) const noexcept;
  // "free" or "constrained (powerSaver, thermal)"
  std::string toString() const;
  // Same members, in any order.
  friend bool operator==(const AutoPowerVerdict& a, const AutoPowerVerdict& b) noexcept;
  std::size_t hash() const noexcept;

 private:
  AutoPowerVerdict() = default;
  std::vector<PowerConstraint> _constraints;
};

AutoPowerVerdict autoPowerGate(const std::optional<DevicePowerV1>& reading,
                               std::optional<ThermalPressure> thermal, bool wasLowBattery);

// The gate the device power monitor keeps for the app's lifetime.
class AutoPowerGate {
 public:
  AutoPowerGate() : _verdict(AutoPowerVerdict::free()) {}

  AutoPowerVerdict update(const std::optional<DevicePowerV1>& reading,
                          std::optional<ThermalPressure> thermal);
  bool lowBattery() const noexcept { return _lowBattery; }
  const AutoPowerVerdict& verdict() const noexcept { return _verdict; }

 private:
  bool _lowBattery = false;
  AutoPowerVerdict _verdict;
};

}  // namespace qb

template <>
struct std::hash<qb::AutoPowerVerdict> {
  std::size_t operator()(const qb::AutoPowerVerdict& v) const noexcept { return v.hash(); }
};
