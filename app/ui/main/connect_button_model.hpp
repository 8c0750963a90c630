#pragma once

// The round connect button's rules and geometry, and the connected-for
// line's text, as plain C++: the widgets only draw what these give.

#include <chrono>
#include <cstdint>
#include <string>

#include "app/l10n/app_localizations.hpp"
#include "app/theme/theme_colors.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::app {

inline constexpr double kConnectButtonBaseDiameter = 188;
inline constexpr std::chrono::milliseconds kConnectPulsePeriod{1400};
inline constexpr std::chrono::milliseconds kConnectSizeChange{300};

// Every length of the button at one diameter; s = diameter / 188.
struct ConnectButtonGeometry {
  double diameter = 0;
  double scale = 0;
  double border = 0;        // 6·s
  double icon = 0;          // 76·s
  double square = 0;        // diameter + 48·s
  double shadowOffset = 0;  // 8·s downward
  double haloSpread = 0;    // 10·s while focused
  double ringStroke = 0;    // 3·s
  double ringGrowth = 0;    // 22·s

  // The pulse ring's radius at a progress of 0..1 (clamped): on the
  // button's edge at 0, 22·s further out at 1.
  double ringRadius(double progress) const;
};
ConnectButtonGeometry connectButtonGeometry(double diameter);

// The pulse ring's opacity at a progress of 0..1: (1 − progress) × 0.6.
double pulseRingOpacity(double progress);
// The size change's curve: ease-out cubic on 0..1.
double easeOutCubic(double t);

// Connecting or reconnecting: the pulse runs.
bool connectButtonBusy(VpnState state) noexcept;

// The state's colours (ARGB): ring and border, fill, drop shadow (with its
// opacity in the alpha) and the shadow's blur at scale 1.
struct ConnectButtonColors {
  std::uint32_t ring = 0;
  std::uint32_t fill = 0;
  std::uint32_t shadow = 0;
  double shadowBlur = 0;
  bool operator==(const ConnectButtonColors&) const = default;
};
ConnectButtonColors connectButtonColors(VpnState state, ColorScheme scheme);
// The power symbol: white while connected, the secondary text colour at
// 40 % when disabled, else the text colour.
std::uint32_t connectIconColor(VpnState state, bool enabled, ColorScheme scheme);

// What the pulse control does on new inputs.
enum class PulseStep { start, keep, stopAndReset, none };
PulseStep pulseStep(bool busy, bool running) noexcept;

// The button's label for screen readers, the first rule that holds: the
// held kill switch after an error, a state that is neither disconnected nor
// error, else connect.
std::string connectButtonLabel(const AppLocalizations& texts, const VpnStatus& status);

// "Connected for 01:02:03"; a start in the future reads 00:00:00. Times
// in the status's own milliseconds, so every date a peer may send fits.
std::string connectedForText(const AppLocalizations& texts, VpnStatus::Time since, VpnStatus::Time now);

}  // namespace qb::app
