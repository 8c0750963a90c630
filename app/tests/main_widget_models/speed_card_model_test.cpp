// The speed card's figures and caption, the chart's scale and point
// mapping, and the popover's live speed row.

#include "app/ui/main/speed_card_model.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/tests/main_widget_models/model_texts.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;

// Rates are in bytes per second and shown in bits, so 1,000,000 reads as 8.0 Mbps. The figures are
// set by hand: the download peak of 1,250,000 is above both samples, so a maximum taken from the
// samples would show 8.0 Mbps in place of 10.0.
SpeedView liveView() {
  SpeedView v;
  const WallTime t0{std::chrono::seconds(1'766'200'000)};
  v.samples = {{t0, 900'000, 100'000}, {t0 + 1s, 1'000'000, 125'000}};
  v.currentDown = 1'000'000;
  v.currentUp = 125'000;
  v.averageDown = 950'000;
  v.averageUp = 112'500;
  v.peakDown = 1'250'000;
  v.peakUp = 125'000;
  v.scaleMax = 1'000'000;
  return v;
}

// The scale is the window's maximum times 1.2, but at least 125,000 bytes per second, which is one
// megabit. A maximum of 100,000 would give 120,000 and is lifted to that floor.
TEST(ChartScale, TwentyPercentOverTheWindowMaximumAndAtLeastOneMegabit) {
  struct Case {
    double windowMax;
    double scale;
    const char* label;
  };
  // NaN fails every ordered comparison, so a plain maximum may let it through, depending on the
  // order of its arguments. Such a scale would spoil every point divided by it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 10,000,000 × 1.2 = 12,000,000 bytes, or 96 megabits. At 240,000,000 bytes the label changes to
  // gigabits: 1.92, shown as 1.9.
  const Case cases[] = {
      {10'000'000, 12'000'000, "96.0 Mbps"},  {100'000, 125'000, "1.0 Mbps"}, {0, 125'000, "1.0 Mbps"},
      {-5'000, 125'000, "1.0 Mbps"},          {nan, 125'000, "1.0 Mbps"},     {inf, 125'000, "1.0 Mbps"},
      {200'000'000, 240'000'000, "1.9 Gbps"},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(chartScale(c.windowMax), c.scale) << c.windowMax;
    EXPECT_EQ(chartScaleLabel(chartScale(c.windowMax)), c.label) << c.windowMax;
  }
}

// Age runs right to left over 60 seconds and the rate bottom to top, with y counted downwards. An
// age of 15 s gives x = 300 × (1 − 15/60) = 225, and a rate of 250,000 gives y = 120 × (1 − 0.25)
// = 90.
TEST(ChartPoint, NewestOnTheRightOldestOnTheLeftAndNothingBelowTheFloor) {
  const WallTime now{std::chrono::seconds(1'766'200'000)};
  const double w = 300, h = 120, scale = 1'000'000;
  struct Case {
    std::chrono::milliseconds age;
    double rate;
    ChartPoint point;
  };
  // Both axes are clamped to the chart, so a sample that is too old, too new or out of scale lands
  // on an edge and not outside the drawing. A NaN rate goes to the floor like a negative one.
  const Case cases[] = {
      {0s, 500'000, {300, 60}},
      {30s, 1'000'000, {150, 0}},
      {60s, 0, {0, 120}},
      // 90 s old lies on the left edge; a rate over the scale at the top.
      {90s, 3'000'000, {0, 0}},
      // A counter that went backwards gives no negative rate: the floor.
      {15s, -400'000, {225, 120}},
      {15s, std::numeric_limits<double>::quiet_NaN(), {225, 120}},
      // A sample newer than the newest (clock moved) stays at the right.
      {-5s, 250'000, {300, 90}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chartPoint(now, now - c.age, c.rate, w, h, scale), c.point) << c.age.count();
  // A zero scale must not be divided by; the point lies on the floor whatever its rate.
  EXPECT_EQ(chartPoint(now, now, 5, w, h, 0), (ChartPoint{300, 120})) << "no scale, no height";
  // Four lines, 33 apart, set half a pixel inside the edges: a line one pixel wide centred on .5
  // covers one row of pixels and is not smeared over two.
  EXPECT_EQ(chartGridLines(100), (std::vector<double>{0.5, 33.5, 66.5, 99.5}));
}

TEST(SpeedFigures, RatesAveragesPeaksAndBytesOrDashesWhileWarmingUp) {
  VpnStatus status;
  status.state = VpnState::connected;
  status.bytesIn = 1536;
  status.bytesOut = 512;
  const SpeedView view = liveView();
  // The average is 950,000 × 8 = 7.6 megabits. Rates step by 1000 and byte counts by 1024, so 1536
  // bytes read as 1.5 KB.
  EXPECT_EQ(downloadFigures(en(), view, status),
            (SpeedFigures{"8.0 Mbps", "Average 7.6 Mbps", "Max 10.0 Mbps", "1.5 KB"}));
  // 112,500 × 8 = 900,000 bits is under a megabit, so the average changes to kbps while the
  // current rate stays in Mbps.
  EXPECT_EQ(uploadFigures(ro(), view, status),
            (SpeedFigures{"1.0 Mbps", "Medie 900 kbps", "Maxim 1.0 Mbps", "512 B"}));
  // The copy keeps its rates and the status its byte counts, so the dashes can come from the flag
  // alone.
  SpeedView warming = view;
  warming.warmingUp = true;
  EXPECT_EQ(downloadFigures(en(), warming, status), (SpeedFigures{"—", "Average —", "Max —", "—"}));
  EXPECT_EQ(uploadFigures(en(), warming, status), (SpeedFigures{"—", "Average —", "Max —", "—"}));
  EXPECT_EQ(speedChartLabel(en(), view), "Download 8.0 Mbps, upload 1.0 Mbps");
  EXPECT_EQ(speedChartLabel(ro(), warming), "Descărcare —, încărcare —");
  // Counters that went backwards: never a negative figure.
  SpeedView odd;
  odd.currentDown = -1'000;
  odd.averageUp = -5;
  status.bytesIn = -99;
  EXPECT_EQ(downloadFigures(en(), odd, status).current, "0 kbps");
  EXPECT_EQ(downloadFigures(en(), odd, status).bytes, "0 B");
  EXPECT_EQ(uploadFigures(en(), odd, status).average, "Average 0 kbps");
}

// Romanian has three forms: one for 1, one for 0 and for numbers whose last two digits are 01 to
// 19, and the form with "de" for the rest. So 101 and 119 go without "de", while 100 and 120 take
// it.
TEST(SpeedCaption, ConnectionCountsByEachLanguagesPluralRules) {
  struct Case {
    std::int64_t count;
    const char* english;
    const char* romanian;
  };
  const Case cases[] = {
      {0, "0 connections", "0 conexiuni"},          {1, "1 connection", "1 conexiune"},
      {2, "2 connections", "2 conexiuni"},          {19, "19 connections", "19 conexiuni"},
      {20, "20 connections", "20 de conexiuni"},    {21, "21 connections", "21 de conexiuni"},
      {100, "100 connections", "100 de conexiuni"}, {101, "101 connections", "101 conexiuni"},
      {119, "119 connections", "119 conexiuni"},    {120, "120 connections", "120 de conexiuni"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speedConnectionsText(en(), c.count), c.english) << c.count;
    EXPECT_EQ(speedConnectionsText(ro(), c.count), c.romanian) << c.count;
  }
}

TEST(SpeedCaption, WindowThenCountThenUdpJoinedByMiddleDots) {
  VpnStatus status;
  // A fresh status has neither a connection count nor UDP, and both parts drop out together with
  // their dots.
  EXPECT_EQ(speedCaption(en(), status), "Speed, last 60 seconds");
  status.udpActive = true;
  EXPECT_EQ(speedCaption(en(), status), "Speed, last 60 seconds · UDP");
  status.connections = 4;
  EXPECT_EQ(speedCaption(ro(), status), "Viteză, ultimele 60 de secunde · 4 conexiuni · UDP");
  status.udpActive = false;
  EXPECT_EQ(speedCaption(en(), status), "Speed, last 60 seconds · 4 connections");
  // An Automatic session names the profile's live count...
  status.effective = EffectiveTunnelProfile{};
  // 8 against the status's own 4 shows in the result which of the two counts was used.
  status.effective->liveConnections = 8;
  EXPECT_EQ(captionConnections(status), 4) << "only with an Automatic event";
  status.autoEvent = AutoEvent{};
  EXPECT_EQ(captionConnections(status), 8);
  EXPECT_EQ(speedCaption(en(), status), "Speed, last 60 seconds · 8 connections");
  // ...and the status's own count when the profile has none.
  status.effective->liveConnections.reset();
  // The Automatic event is still set here, so the fall back to 4 comes from the missing live count
  // alone.
  EXPECT_EQ(captionConnections(status), 4);
}

// The last argument picks the direction, true for download. Without figures the rate is a dash,
// but the label ends after its blank and leaves the dash out.
TEST(LiveSpeed, FiguresOnlyWhileConnectedAndNotWarmingUp) {
  const SpeedView view = liveView();
  SpeedView warming = view;
  warming.warmingUp = true;
  struct Case {
    VpnState state;
    const SpeedView* view;
    const char* down;
    const char* downLabel;
    const char* upLabel;
  };
  // The reconnecting and disconnected rows use the view with full figures, so it is the state that
  // holds them back and old rates do not show as live ones.
  const Case cases[] = {
      {VpnState::connected, &view, "8.0 Mbps", "Download 8.0 Mbps", "Upload 1.0 Mbps"},
      {VpnState::connected, &warming, "—", "Download ", "Upload "},
      {VpnState::reconnecting, &view, "—", "Download ", "Upload "},
      {VpnState::disconnected, &view, "—", "Download ", "Upload "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(liveSpeedRate(c.state, *c.view, true), c.down) << name(c.state);
    EXPECT_EQ(liveSpeedLabel(en(), c.state, *c.view, true), c.downLabel) << name(c.state);
    EXPECT_EQ(liveSpeedLabel(en(), c.state, *c.view, false), c.upLabel) << name(c.state);
  }
  EXPECT_EQ(liveSpeedLabel(ro(), VpnState::connected, view, false), "Încărcare 1.0 Mbps");
}

}  // namespace
}  // namespace qb::app
