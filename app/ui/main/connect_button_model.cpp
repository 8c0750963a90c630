/*
 * Turns a VPN state, a colour scheme and a diameter into the numbers and texts the round connect
 * button is drawn with. The functions keep no state of their own, so a caller may ask again on
 * every repaint. Animation progress is clamped to 0..1 where it enters, so a timer that overshoots
 * cannot push a radius or an opacity out of range.
 */
#include "app/ui/main/connect_button_model.hpp"

#include <algorithm>

#include "qb_core/speed/display_format.hpp"

namespace qb::app {
namespace {

constexpr std::uint32_t kConnectedRing = 0xFF88B73E;
constexpr std::uint32_t kConnectedFill = 0xFF2E7D32;
constexpr std::uint32_t kBusyRing = 0xFFF5C518;
constexpr std::uint32_t kIdleRingDark = 0xFF2A3650;
constexpr std::uint32_t kIdleRingLight = 0xFFD5DBE3;

std::uint32_t withOpacity(std::uint32_t argb, double opacity) {
  // The cast cuts, so + 0.5 rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128. The colour's
  // own alpha is dropped, not multiplied.
  const auto alpha = static_cast<std::uint32_t>(std::clamp(opacity, 0.0, 1.0) * 255.0 + 0.5);
  return (argb & 0x00FFFFFFu) | (alpha << 24);
}

}  // namespace

double ConnectButtonGeometry::ringRadius(double progress) const {
  // At diameter 188 the square is 236: 118 − 24 = 94 is the button's radius, and 94 + 22 = 116 at
  // progress 1 leaves 2 for half of the 3 wide stroke.
  return square / 2 - 24 * scale + ringGrowth * std::clamp(progress, 0.0, 1.0);
}

ConnectButtonGeometry connectButtonGeometry(double diameter) {
  ConnectButtonGeometry g;
  g.diameter = std::max(0.0, diameter);
  g.scale = g.diameter / kConnectButtonBaseDiameter;
  g.border = 6 * g.scale;
  g.icon = 76 * g.scale;
  g.square = g.diameter + 48 * g.scale;
  g.shadowOffset = 8 * g.scale;
  g.haloSpread = 10 * g.scale;
  g.ringStroke = 3 * g.scale;
  g.ringGrowth = 22 * g.scale;
  return g;
}

double pulseRingOpacity(double progress) { return (1 - std::clamp(progress, 0.0, 1.0)) * 0.6; }

double easeOutCubic(double t) {
  const double u = 1 - std::clamp(t, 0.0, 1.0);
  return 1 - u * u * u;
}

bool connectButtonBusy(VpnState state) noexcept {
  return state == VpnState::connecting || state == VpnState::reconnecting;
}

ConnectButtonColors connectButtonColors(VpnState state, ColorScheme scheme) {
  const ThemeColors& c = themeColors(scheme);
  const std::uint32_t quietShadow = withOpacity(0xFF000000, 0.08);
  switch (state) {
    case VpnState::connected:
      return {kConnectedRing, kConnectedFill, withOpacity(kConnectedRing, 0.35), 36};
    case VpnState::connecting:
    case VpnState::reconnecting:
      return {kBusyRing, c.surface, quietShadow, 18};
    case VpnState::error:
      return {c.error, c.surface, quietShadow, 18};
    case VpnState::disconnected:
    case VpnState::disconnecting:
      // Both idle states share the return below the switch.
      break;
  }
  return {scheme == ColorScheme::dark ? kIdleRingDark : kIdleRingLight, c.surface, quietShadow, 18};
}

std::uint32_t connectIconColor(VpnState state, bool enabled, ColorScheme scheme) {
  const ThemeColors& c = themeColors(scheme);
  // Comes before the enabled check, so a connected button keeps its white symbol even while
  // disabled.
  if (state == VpnState::connected) return 0xFFFFFFFF;
  if (!enabled) return withOpacity(c.onSurfaceVariant, 0.4);
  return c.onSurface;
}

PulseStep pulseStep(bool busy, bool running) noexcept {
  // A repeated busy state gives keep, so a pulse that runs is not started again from 0.
  if (busy) return running ? PulseStep::keep : PulseStep::start;
  return running ? PulseStep::stopAndReset : PulseStep::none;
}

std::string connectButtonLabel(const AppLocalizations& texts, const VpnStatus& status) {
  // Must come first: the rule below leaves every error to the connect label.
  if (status.killSwitchHeld && status.state == VpnState::error)
    return std::string(texts.text("connectLabelReconnect"));
  if (status.state != VpnState::disconnected && status.state != VpnState::error)
    return std::string(texts.text("connectLabelDisconnect"));
  return std::string(texts.text("connectLabelConnect"));
}

std::string connectedForText(const AppLocalizations& texts, VpnStatus::Time since, VpnStatus::Time now) {
  // A start 5 s ahead of now gives −5 s, which counts as zero.
  const auto elapsed = std::max(std::chrono::milliseconds::zero(), now - since);
  return std::string(texts.text("connectedForPrefix")) + formatDuration(elapsed);
}

}  // namespace qb::app
