/*
 * Turns rates, byte counts and statuses into the strings and coordinates that the speed widgets
 * show. Sample rates go through shownRate before they are formatted or placed, so a figure and its
 * point on the chart agree on what reads as zero. The view's warm-up flag holds figures back: the
 * columns and the chart label look at it alone, while the popover's row also wants a connected
 * session. The functions keep no state, so their order of calls does not matter.
 */
#include "app/ui/main/speed_card_model.hpp"

#include <algorithm>
#include <cmath>

#include "qb_core/speed/display_format.hpp"

namespace qb::app {
namespace {

std::string rateText(double bytesPerSecond) { return formatBitrate(shownRate(bytesPerSecond)); }

// Both directions are built here, so their columns keep the same wording. The warm-up branch holds
// back the byte count as well, although that comes from the status and not from the meter.
SpeedFigures figuresOf(const AppLocalizations& texts, bool warmingUp, double current, double average,
                       double peak, std::int64_t bytes) {
  const std::string average_ = std::string(texts.text("speedAverage")) + " ";
  const std::string max_ = std::string(texts.text("speedMax")) + " ";
  if (warmingUp) {
    const std::string none(kNoFigure);
    return {none, average_ + none, max_ + none, none};
  }
  return {rateText(current), average_ + rateText(average), max_ + rateText(peak), shownBytes(bytes)};
}

}  // namespace

double chartScale(double windowMax) {
  // The finite test has to stand before std::max, which would pass a NaN first argument through. A
  // maximum of 100,000 gives 120,000 and is lifted to 125,000; 10,000,000 gives 12,000,000.
  if (!std::isfinite(windowMax) || windowMax <= 0) return kLeastChartScale;
  return std::max(windowMax * 1.2, kLeastChartScale);
}

std::string chartScaleLabel(double scale) { return formatBitrate(scale); }

ChartPoint chartPoint(WallTime newest, WallTime time, double rate, double w, double h, double scale) {
  // A sample 15 seconds old on a width of 300 gives age / window = 0.25 and x = 225. y grows
  // downwards, so half the scale on a height of 100 lands at 50.
  const double age = std::chrono::duration<double>(newest - time).count();
  const double window = std::chrono::duration<double>(kChartWindow).count();
  const double along = std::clamp(age / window, 0.0, 1.0);
  const double r = shownRate(rate);
  const double up = scale > 0 ? std::clamp(r / scale, 0.0, 1.0) : 0.0;
  return {w * (1 - along), h * (1 - up)};
}

std::vector<double> chartGridLines(double h) {
  std::vector<double> ys;
  // For h = 100 the lines lie at 0.5, 33.5, 66.5 and 99.5; the half keeps a line one wide inside
  // the area at both ends.
  for (int i = 0; i < 4; ++i) ys.push_back(0.5 + (h - 1) * i / 3.0);
  return ys;
}

double shownRate(double bytesPerSecond) {
  return std::isfinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0.0;
}

std::string shownBytes(std::int64_t bytes) { return formatBytes(std::max<std::int64_t>(0, bytes)); }

SpeedFigures downloadFigures(const AppLocalizations& texts, const SpeedView& view, const VpnStatus& status) {
  return figuresOf(texts, view.warmingUp, view.currentDown, view.averageDown, view.peakDown, status.bytesIn);
}

SpeedFigures uploadFigures(const AppLocalizations& texts, const SpeedView& view, const VpnStatus& status) {
  return figuresOf(texts, view.warmingUp, view.currentUp, view.averageUp, view.peakUp, status.bytesOut);
}

std::string speedChartLabel(const AppLocalizations& texts, const SpeedView& view) {
  const std::string down = view.warmingUp ? std::string(kNoFigure) : rateText(view.currentDown);
  const std::string up = view.warmingUp ? std::string(kNoFigure) : rateText(view.currentUp);
  return texts.format("speedChartLabel", {{"down", down}, {"up", up}});
}

std::optional<std::int64_t> captionConnections(const VpnStatus& status) {
  if (status.autoEvent && status.effective && status.effective->liveConnections)
    return status.effective->liveConnections;
  return status.connections;
}

std::string speedConnectionsText(const AppLocalizations& texts, std::int64_t count) {
  const std::string number = std::to_string(count);
  switch (pluralCategory(texts.localeName(), count)) {
    case PluralCategory::one:
      // This text gets no count filled in, so it has to read right on its own.
      return std::string(texts.text("speedConnectionsOne"));
    case PluralCategory::few:
      return texts.format("speedConnectionsFew", {{"count", number}});
    case PluralCategory::other:
      break;
  }
  return texts.format("speedConnectionsOther", {{"count", number}});
}

std::string speedCaption(const AppLocalizations& texts, const VpnStatus& status) {
  std::string caption(texts.text("speedCaptionWindow"));
  if (const auto count = captionConnections(status)) caption += " · " + speedConnectionsText(texts, *count);
  if (status.udpActive.value_or(false)) caption += " · UDP";
  return caption;
}

bool liveSpeedShows(VpnState state, const SpeedView& view) noexcept {
  return state == VpnState::connected && !view.warmingUp;
}

std::string liveSpeedRate(VpnState state, const SpeedView& view, bool download) {
  if (!liveSpeedShows(state, view)) return std::string(kNoFigure);
  return rateText(download ? view.currentDown : view.currentUp);
}

std::string liveSpeedLabel(const AppLocalizations& texts, VpnState state, const SpeedView& view,
                           bool download) {
  // The dash of liveSpeedRate is kept out of the label, hence the separate check.
  const std::string rate = liveSpeedShows(state, view) ? liveSpeedRate(state, view, download) : std::string();
  return std::string(download ? texts.text("speedDownload") : texts.text("speedUpload")) + " " + rate;
}

}  // namespace qb::app
