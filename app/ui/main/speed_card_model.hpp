#pragma once

// The speed card's and the live speed row's texts and the chart's scale and
// point mapping, as plain C++ over the speed meter's view.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/app_localizations.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/speed/speed_meter.hpp"

namespace qb::app {

// 1 Mbps: the chart's least scale, in bytes per second.
inline constexpr double kLeastChartScale = 125'000;
inline constexpr std::chrono::seconds kChartWindow{60};
// What a figure reads while it is held back.
inline constexpr std::string_view kNoFigure = "—";

// The window maximum × 1.2, at least the least scale (a negative or
// non-finite maximum gives the least scale).
double chartScale(double windowMax);
// formatBitrate of the scale: "96.0 Mbps".
std::string chartScaleLabel(double scale);

struct ChartPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ChartPoint&) const = default;
};
// Where a sample lies on a w × h area: the newest at the right edge, one a
// window old or older at the left; a rate at or above the scale at the top,
// none (or a negative one) at the bottom.
ChartPoint chartPoint(WallTime newest, WallTime time, double rate, double w, double h, double scale);
// The four grid lines' y: 0.5 + (h − 1) × i / 3.
std::vector<double> chartGridLines(double h);

// A rate as the card shows it: a negative or non-finite rate reads as 0.
double shownRate(double bytesPerSecond);
// A byte count as the card shows it: a negative count reads as 0.
std::string shownBytes(std::int64_t bytes);

// One direction's column: current, average, peak and bytes carried, "—"
// each while warming up.
struct SpeedFigures {
  std::string current;
  std::string average;  // "Average 8.0 Mbps"
  std::string peak;     // "Max 9.0 Mbps"
  std::string bytes;
  bool operator==(const SpeedFigures&) const = default;
};
SpeedFigures downloadFigures(const AppLocalizations& texts, const SpeedView& view, const VpnStatus& status);
SpeedFigures uploadFigures(const AppLocalizations& texts, const SpeedView& view, const VpnStatus& status);

// "Download 8.0 Mbps, upload 1.0 Mbps"; "—" for both while warming up.
std::string speedChartLabel(const AppLocalizations& texts, const SpeedView& view);

// The caption's connection count: the Automatic profile's live count when
// the status carries an Automatic event with one, else `connections`.
std::optional<std::int64_t> captionConnections(const VpnStatus& status);
// "1 connection", "5 connections"; in Romanian "1 conexiune", "2
// conexiuni", "20 de conexiuni".
std::string speedConnectionsText(const AppLocalizations& texts, std::int64_t count);
// "Speed, last 60 seconds · 4 connections · UDP".
std::string speedCaption(const AppLocalizations& texts, const VpnStatus& status);

// The popover's row: the figures show when connected and not warming up.
bool liveSpeedShows(VpnState state, const SpeedView& view) noexcept;
// A cell's rate ("—" when the figures do not show) and its screen reader
// label ("Download 8.0 Mbps"; "Download " when they do not show).
std::string liveSpeedRate(VpnState state, const SpeedView& view, bool download);
std::string liveSpeedLabel(const AppLocalizations& texts, VpnState state, const SpeedView& view,
                           bool download);

}  // namespace qb::app
