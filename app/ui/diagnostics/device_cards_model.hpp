#pragma once

// The two device lines of the diagnostics screen: the machine's CPU load,
// temperature and battery saver from the helper's CPU sample (while
// connected), and the app's own power reading with the reason Automatic
// runs no tests on power grounds. Every part says the value, "not read right
// now" or "not available on this device". Plain C++.

#include <cstdint>
#include <optional>
#include <string>

#include "app/connection/device_power_monitor.hpp"
#include "app/l10n/app_localizations.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/device/device_power.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/optimizer/power_gate.hpp"

namespace qb::app {

// "Device CPU load: 43 % · temperature: slightly raised · battery saver:
// not read right now"; none without a sample.
std::optional<std::string> deviceStateLine(const AppLocalizations& texts,
                                           const std::optional<CpuSampleV1>& sample,
                                           const std::optional<AutoCpuCaps>& caps);
// The line of a status: none unless connected.
std::optional<std::string> deviceStateShown(const AppLocalizations& texts, const VpnStatus& status,
                                            const std::optional<AutoCpuCaps>& caps);

// "battery: 80 % · on battery · power mode: custom"; none without a reading.
std::optional<std::string> devicePowerLine(const AppLocalizations& texts,
                                           const std::optional<DevicePowerV1>& reading);
// Why Automatic holds its tests back, by the first constraint of
// powerSaver, lowBattery, thermal; none when none holds.
std::optional<std::string> devicePowerAutoNote(const AppLocalizations& texts,
                                               const AutoPowerVerdict& verdict);

struct DevicePowerView {
  std::optional<std::string> line;
  std::optional<std::string> note;  // only with Automatic tuning on
  bool operator==(const DevicePowerView&) const = default;
};
DevicePowerView devicePowerView(const AppLocalizations& texts, const DevicePowerState& state,
                                bool autoTuning);

// When the device card asks the helper for its CPU capabilities: once per
// connected session, the first time a connected status carries a sample.
// Leaving `connected` forgets them, so the next session asks again; an
// answer from an earlier session is dropped.
class EngineCpuCapsSession {
 public:
  // Whether to ask now; when it says yes, the answer goes to `answered`
  // with the round it gives in `round`.
  bool onStatus(const VpnStatus& status, std::uint64_t& round);
  void answered(std::uint64_t round, std::optional<AutoCpuCaps> caps);
  // None while asking, after a failure or outside a connected session.
  const std::optional<AutoCpuCaps>& caps() const noexcept { return _caps; }

 private:
  std::uint64_t _round = 0;
  bool _asked = false;
  std::optional<AutoCpuCaps> _caps;
};

}  // namespace qb::app
