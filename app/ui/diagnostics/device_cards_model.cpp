/*
 * Turns CPU samples, power readings and capability flags into the two device lines, and decides
 * when the capabilities are asked for. Each line is built from part functions that prefer a value,
 * then fall back on the capabilities to tell a reading that failed from one the device can't give;
 * a part may drop out when neither is known. The line functions join the parts in a fixed order,
 * and the view functions add the conditions for showing a line at all. EngineCpuCapsSession
 * numbers its questions, so that an answer counts only in the session that asked for it.
 */
#include "app/ui/diagnostics/device_cards_model.hpp"

#include <cmath>
#include <vector>

namespace qb::app {

namespace {

// The separator goes in only once the line has text, so a single part stands without one and no
// line starts with it.
std::string deviceJoined(const std::vector<std::string>& parts) {
  std::string line;
  for (const auto& part : parts) {
    if (!line.empty()) line += " · ";
    line += part;
  }
  return line;
}

// A part that reads a flag the source may or may not report: by the value,
// else by whether the source can read it at all; none when that is unknown.
std::optional<std::string> deviceFlagPart(const AppLocalizations& texts, std::optional<bool> value,
                                          std::optional<bool> readable, TextKey on, TextKey off,
                                          TextKey unavailable, TextKey notRead) {
  if (value) return std::string(texts.text(*value ? on : off));
  // Unknown readability drops the part, since neither fallback text could be justified. From here
  // on the value is missing: readable gives `notRead`, not readable gives `unavailable`.
  if (!readable) return std::nullopt;
  return std::string(texts.text(*readable ? notRead : unavailable));
}

// A reported pressure wins over whatever the capabilities say. The switch has no default, so a
// value outside the four cases goes on to the capability check below, as a missing one does.
std::optional<std::string> deviceThermalPart(const AppLocalizations& texts, const CpuSampleV1& sample,
                                             const std::optional<AutoCpuCaps>& caps) {
  if (const auto pressure = sample.thermalPressure) {
    switch (*pressure) {
      case ThermalPressure::nominal:
        return std::string(texts.text("thermalNormal"));
      case ThermalPressure::fair:
        return std::string(texts.text("thermalRaised"));
      case ThermalPressure::serious:
        return std::string(texts.text("thermalHigh"));
      case ThermalPressure::critical:
        return std::string(texts.text("thermalCritical"));
    }
  }
  // Two levels can be unset: the capabilities as a whole, or just this flag in them. Either way
  // the part is left out.
  if (!caps || !caps->thermalPressure) return std::nullopt;
  return std::string(
      (*caps->thermalPressure ? texts.text("thermalNotRead") : texts.text("thermalUnavailable")));
}

std::string deviceLoadPart(const AppLocalizations& texts, const CpuSampleV1& sample,
                           const std::optional<AutoCpuCaps>& caps) {
  const auto busy = sample.systemBusyFraction;
  if (busy && std::isfinite(*busy) && *busy >= 0.0 && *busy <= 1.0) {
    // std::lround rounds halves away from zero.
    return texts.format("diagDeviceLoad", {{"percent", std::to_string(std::lround(*busy * 100.0))}});
  }
  // Only known capabilities can say that the load is unavailable; while they are unknown the text
  // is the milder "not read" one.
  if (caps && !caps->systemLoad) return std::string(texts.text("deviceLoadUnavailable"));
  return std::string(texts.text("deviceLoadNotRead"));
}

// An unset hasBattery is not equal to false, so only a definite "no battery" ends here; otherwise
// the percentage is tried next. With clamping, 130 shows as 100 and -5 as 0.
std::string powerBatteryPart(const AppLocalizations& texts, const DevicePowerV1& reading) {
  if (reading.hasBattery == false) return std::string(texts.text("powerBatteryNone"));
  if (const auto percent = reading.batteryPercent) {
    // A reader's value outside 0..100 is clamped rather than shown as is.
    const int shown = *percent < 0 ? 0 : (*percent > 100 ? 100 : *percent);
    return texts.format("diagPowerBattery", {{"percent", std::to_string(shown)}});
  }
  return std::string(
      (reading.caps.battery ? texts.text("powerBatteryNotRead") : texts.text("powerBatteryUnavailable")));
}

std::optional<std::string> powerSourcePart(const AppLocalizations& texts, const DevicePowerV1& reading) {
  if (reading.onMains)
    return std::string((*reading.onMains ? texts.text("powerOnMains") : texts.text("powerOnBattery")));
  // Without a battery and without a mains reading the part is dropped, as the battery part already
  // says there is none.
  if (reading.hasBattery == false) return std::nullopt;
  return std::string(
      (reading.caps.powerSource ? texts.text("powerSourceNotRead") : texts.text("powerSourceUnavailable")));
}

std::string powerModePart(const AppLocalizations& texts, const DevicePowerV1& reading) {
  if (!reading.profile)
    return std::string(
        (reading.caps.powerMode ? texts.text("powerModeNotRead") : texts.text("powerModeUnavailable")));
  switch (*reading.profile) {
    case PowerProfile::powerSaver:
      return std::string(texts.text("powerModeSaving"));
    case PowerProfile::balanced:
      return std::string(texts.text("powerModeBalanced"));
    case PowerProfile::performance:
      return std::string(texts.text("powerModePerformance"));
    // An unknown profile is still a reading, so it is shown by the source's own name for it, or
    // "?" when that is missing or empty.
    case PowerProfile::unknown:
      break;
  }
  const std::string name =
      reading.profileSource && !reading.profileSource->empty() ? *reading.profileSource : std::string("?");
  return texts.format("diagPowerProfileUnknown", {{"name", name}});
}

}  // namespace

std::optional<std::string> deviceStateLine(const AppLocalizations& texts,
                                           const std::optional<CpuSampleV1>& sample,
                                           const std::optional<AutoCpuCaps>& caps) {
  if (!sample) return std::nullopt;
  std::vector<std::string> parts{deviceLoadPart(texts, *sample, caps)};
  if (auto thermal = deviceThermalPart(texts, *sample, caps)) parts.push_back(std::move(*thermal));
  // Missing capabilities and an unset flag both end as nullopt, which deviceFlagPart takes as
  // readability unknown.
  const std::optional<bool> saveReadable = caps ? caps->powerSave : std::nullopt;
  if (auto save = deviceFlagPart(texts, sample->powerSave, saveReadable, "powerSaveOn", "powerSaveOff",
                                 "powerSaveUnavailable", "powerSaveNotRead"))
    parts.push_back(std::move(*save));
  return deviceJoined(parts);
}

std::optional<std::string> deviceStateShown(const AppLocalizations& texts, const VpnStatus& status,
                                            const std::optional<AutoCpuCaps>& caps) {
  // The state is checked before the sample, so a sample left in a status that is no longer
  // connected is not shown.
  if (status.state != VpnState::connected) return std::nullopt;
  return deviceStateLine(texts, status.cpu, caps);
}

std::optional<std::string> devicePowerLine(const AppLocalizations& texts,
                                           const std::optional<DevicePowerV1>& reading) {
  if (!reading) return std::nullopt;
  std::vector<std::string> parts{powerBatteryPart(texts, *reading)};
  if (auto source = powerSourcePart(texts, *reading)) parts.push_back(std::move(*source));
  parts.push_back(powerModePart(texts, *reading));
  return deviceJoined(parts);
}

// The order of the checks is the priority: with both powerSaver and thermal holding, only the
// powerSaver text appears.
std::optional<std::string> devicePowerAutoNote(const AppLocalizations& texts,
                                               const AutoPowerVerdict& verdict) {
  if (verdict.holds(PowerConstraint::powerSaver)) return std::string(texts.text("autoPowerSaver"));
  if (verdict.holds(PowerConstraint::lowBattery)) return std::string(texts.text("autoPowerLowBattery"));
  if (verdict.holds(PowerConstraint::thermal)) return std::string(texts.text("autoPowerHot"));
  return std::nullopt;
}

DevicePowerView devicePowerView(const AppLocalizations& texts, const DevicePowerState& state,
                                bool autoTuning) {
  DevicePowerView view;
  view.line = devicePowerLine(texts, state.reading);
  // The note depends on the verdict alone, so it can appear while the line is still missing for
  // want of a reading.
  if (autoTuning) view.note = devicePowerAutoNote(texts, state.verdict);
  return view;
}

// Rounds rise on each question and again when an asked session ends. The first question is round
// 1, disconnecting makes it 2, and the next question is round 3, so an answer tagged 1 no longer
// matches. Further unconnected statuses change nothing, as _asked is already false.
bool EngineCpuCapsSession::onStatus(const VpnStatus& status, std::uint64_t& round) {
  if (status.state != VpnState::connected) {
    if (_asked) ++_round;  // an answer still on its way belongs to the session that ended
    _asked = false;
    _caps.reset();
    return false;
  }
  // A connected status without a sample does not use up the session's single question; a later one
  // with a sample still can.
  if (_asked || !status.cpu) return false;
  _asked = true;
  round = ++_round;
  return true;
}

// An empty answer is accepted too, and _asked stays true, so a failure is not retried before the
// next session.
void EngineCpuCapsSession::answered(std::uint64_t round, std::optional<AutoCpuCaps> caps) {
  if (round != _round || !_asked) return;
  _caps = std::move(caps);
}

}  // namespace qb::app
