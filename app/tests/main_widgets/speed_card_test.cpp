// The speed card, its chart and the popover's live speed row: what they
// show, what they hold back while warming up, when the chart repaints and
// that long texts stay inside the card.

#include "app/ui/main/speed_card.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/main/main_icons.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;

// The tests feed hand-made speed views and statuses to the card, the chart and the live row, then
// read the labels by object name, the accessible names or the painted pixels. Views carry rates in
// bytes per second while the widgets show bits, so 1'000'000 reads as 8.0 Mbps. The card combines
// two inputs, totals and connection details from the status and rates from the view, and hands the
// samples on to its chart. Counters on the widgets tell repaints and icon draws apart from mere
// changes of figures.
const AppLocalizations& speedEn() { return lookupAppLocalizations("en"); }

QString textOf(const QWidget& parent, const char* key) {
  // The key must name a label that exists below the parent, because the result is used without a
  // null check.
  return parent.findChild<QLabel*>(QString::fromLatin1(key))->text();
}

// Builds samples one second apart whose download rate grows by 1 each time, so no two are equal.
// The current, average and peak figures are fixed and don't depend on the samples.
SpeedView viewWith(int samples) {
  SpeedView v;
  const WallTime t0{std::chrono::seconds(1'766'200'000)};
  for (int i = 0; i < samples; ++i)
    v.samples.push_back({t0 + std::chrono::seconds(i), 1'000'000.0 + i, 125'000});
  v.currentDown = 1'000'000;
  v.currentUp = 125'000;
  v.averageDown = 500'000;
  v.averageUp = 62'500;
  v.peakDown = 2'000'000;
  v.peakUp = 125'000;
  // Without samples there is no scale either.
  v.scaleMax = samples ? 1'000'000 : 0;
  return v;
}

// Whether any pixel is near the colour (the lines are antialiased).
bool hasColor(const QImage& image, QColor color) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor p = image.pixelColor(x, y);
      // Each channel may be off by at most 7, and the first pixel that fits ends the search.
      if (std::abs(p.red() - color.red()) < 8 && std::abs(p.green() - color.green()) < 8 &&
          std::abs(p.blue() - color.blue()) < 8)
        return true;
    }
  return false;
}

TEST(SpeedCardWidget, ShowsFiguresAndHoldsThemBackWhileWarmingUp) {
  SpeedCard card(speedEn());
  VpnStatus status;
  status.state = VpnState::connected;
  status.bytesIn = 3 * 1024 * 1024;
  status.bytesOut = 2048;
  status.connections = 4;
  status.udpActive = true;
  card.setStatus(status);
  card.setSpeed(viewWith(3));
  // Rates use steps of 1000 after the factor of 8: 1'000'000, 500'000 and 2'000'000 bytes per
  // second give 8.0, 4.0 and 16.0 Mbps. Byte totals use steps of 1024, so 2048 reads as 2.0 KB.
  EXPECT_EQ(textOf(card, "speedDownCurrent"), QStringLiteral("8.0 Mbps"));
  EXPECT_EQ(textOf(card, "speedDownAverage"), QStringLiteral("Average 4.0 Mbps"));
  EXPECT_EQ(textOf(card, "speedDownMax"), QStringLiteral("Max 16.0 Mbps"));
  EXPECT_EQ(textOf(card, "speedDownBytes"), QStringLiteral("3.0 MB"));
  EXPECT_EQ(textOf(card, "speedUpCurrent"), QStringLiteral("1.0 Mbps"));
  EXPECT_EQ(textOf(card, "speedUpBytes"), QStringLiteral("2.0 KB"));
  EXPECT_EQ(textOf(card, "speedCaption"), QStringLiteral("Speed, last 60 seconds · 4 connections · UDP"));
  EXPECT_EQ(card.chart()->accessibleName(), QStringLiteral("Download 8.0 Mbps, upload 1.0 Mbps"));
  EXPECT_EQ(card.chart()->samples().size(), 3u);
  SpeedView warming = viewWith(3);
  // The view still carries all its figures; the flag alone must make the card hold them back,
  // including the byte totals that came earlier with the status.
  warming.warmingUp = true;
  card.setSpeed(warming);
  for (const char* key : {"speedDownCurrent", "speedUpCurrent", "speedDownBytes", "speedUpBytes"})
    EXPECT_EQ(textOf(card, key), QStringLiteral("—")) << key;
  EXPECT_EQ(textOf(card, "speedUpMax"), QStringLiteral("Max —"));
  EXPECT_TRUE(card.chart()->samples().empty());
  // The view's scale is held back too: the empty chart falls back to a label of 1.0 Mbps.
  EXPECT_EQ(card.chart()->scaleLabel(), QStringLiteral("1.0 Mbps"));
  EXPECT_EQ(card.chart()->accessibleName(), QStringLiteral("Download —, upload —"));
  card.setCaptionShown(false);
  // A child of an unshown card is never visible, so the card must be shown for the next check to
  // mean anything.
  card.show();
  EXPECT_FALSE(card.findChild<QLabel*>(QStringLiteral("speedCaption"))->isVisible());
}

TEST(SpeedChartWidget, RepaintsOnlyForANewScaleCountOrNewestSample) {
  SpeedChart chart;
  // Later counts are relative to this one, so requests made during construction don't matter.
  const int start = chart.repaintRequests();
  SpeedView v = viewWith(5);
  chart.setSamples(v.samples, v.scaleMax);
  EXPECT_EQ(chart.repaintRequests(), start + 1);
  chart.setSamples(v.samples, v.scaleMax);
  EXPECT_EQ(chart.repaintRequests(), start + 1) << "the same samples again: no repaint";
  // The window moved: as many samples, another newest one.
  v.samples.erase(v.samples.begin());
  v.samples.push_back({v.samples.back().time + 1s, 5, 5});
  // Count and scale are as before; the newest sample alone has to trigger the repaint.
  chart.setSamples(v.samples, v.scaleMax);
  EXPECT_EQ(chart.repaintRequests(), start + 2);
  chart.setSamples(v.samples, 10'000'000);
  EXPECT_EQ(chart.repaintRequests(), start + 3);
  // 10'000'000 bytes per second are 80 Mbps; the label stands a fifth above that, at 96.
  EXPECT_EQ(chart.scaleLabel(), QStringLiteral("96.0 Mbps"));
}

TEST(SpeedChartWidget, DrawsLinesFromTwoSamplesAndNeverBelowTheFloor) {
  QWidget host;
  auto* chart = new SpeedChart(&host);
  chart->resize(240, 100);
  // Taken from the chart's own palette, so the search uses the colour of the look the chart is
  // drawn in.
  const QColor primary = QColor::fromRgba(kitColors(chart->palette()).primary);
  SpeedView one = viewWith(1);
  chart->setSamples(one.samples, one.scaleMax);
  EXPECT_FALSE(hasColor(chart->grab().toImage(), primary)) << "one sample: grid and label only";
  // Counters that went backwards arrive as odd rates: drawn on the floor.
  SpeedView odd = viewWith(3);
  odd.samples[1].down = -5'000'000;
  chart->setSamples(odd.samples, odd.scaleMax);
  const QImage image = chart->grab().toImage();
  EXPECT_TRUE(hasColor(image, primary));
  EXPECT_EQ(image.height(), 100);
}

TEST(LiveSpeedWidget, RatesOnlyWhileConnectedAndNotWarmingUp) {
  LiveSpeed row(speedEn());
  const auto rate = [&row](const char* key) {
    // Both directions hold a label with the same object name, so the search goes to the
    // direction's widget first and looks for the label inside it.
    return row.findChild<QWidget*>(QString::fromLatin1(key))
        ->findChild<QLabel*>(QStringLiteral("liveSpeedRate"))
        ->text();
  };
  const auto label = [&row](const char* key) {
    return row.findChild<QWidget*>(QString::fromLatin1(key))->accessibleName();
  };
  row.setSpeed(viewWith(2));
  row.setState(VpnState::connected);
  EXPECT_EQ(rate("popoverDown"), QStringLiteral("8.0 Mbps"));
  EXPECT_EQ(rate("popoverUp"), QStringLiteral("1.0 Mbps"));
  EXPECT_EQ(label("popoverDown"), QStringLiteral("Download 8.0 Mbps"));
  row.setState(VpnState::reconnecting);
  // No new view was set: the change of state alone replaces the rates with dashes.
  EXPECT_EQ(rate("popoverDown"), QStringLiteral("—"));
  EXPECT_EQ(rate("popoverUp"), QStringLiteral("—"));
  // The spoken name leaves the rate out instead of reading a dash, and keeps the space after the
  // word.
  EXPECT_EQ(label("popoverUp"), QStringLiteral("Upload "));
}

TEST(SpeedCardWidget, TextsStayInsideANarrowCard) {
  QWidget window;
  window.resize(200, 400);
  auto* card = new SpeedCard(lookupAppLocalizations("ro"), &window);
  card->setGeometry(0, 0, 200, 400);
  VpnStatus status;
  status.connections = 120;
  status.udpActive = true;
  // The largest byte count and the peak of 1e300 below produce texts far longer than 200 pixels
  // can hold.
  status.bytesIn = std::numeric_limits<std::int64_t>::max();
  card->setStatus(status);
  SpeedView v = viewWith(2);
  v.peakDown = 1e300;
  card->setSpeed(v);
  window.show();
  // The labels get their final places from the layout, so their boxes are measured only once the
  // window is up.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (QLabel* label : card->findChildren<QLabel*>()) {
    // A label's position is relative to its direct parent; mapTo turns it into the card's
    // coordinates, in which rect() is given.
    const QRect box(label->mapTo(card, QPoint(0, 0)), label->size());
    EXPECT_TRUE(card->rect().contains(box)) << label->objectName().toStdString();
  }
  const auto* caption = card->findChild<ElidedLabel*>(QStringLiteral("speedCaption"));
  EXPECT_TRUE(caption->elided());
  EXPECT_TRUE(caption->shownText().endsWith(QStringLiteral("…")));
}

// A new status or sample a second changes figures, not the icons: they are
// drawn once for the look in force.
TEST(SpeedCardWidget, NewFiguresLeaveTheIconsAlone) {
  QWidget window;
  auto* card = new SpeedCard(speedEn(), &window);
  auto* row = new LiveSpeed(speedEn(), &window);
  window.resize(400, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  row->setState(VpnState::connected);
  // Baselines come after the first exposure and the state change, and the checks for at least 1
  // make sure that the counters do count.
  const int cardIcons = card->iconDraws();
  const int rowIcons = row->iconDraws();
  EXPECT_GE(cardIcons, 1);
  EXPECT_GE(rowIcons, 1);
  VpnStatus status;
  status.state = VpnState::connected;
  for (int i = 1; i <= 5; ++i) {
    status.bytesIn = 1000 * i;
    SpeedView v = viewWith(i + 1);
    // The last round gives 125'000 * 5 = 625'000 bytes per second, the 5.0 Mbps expected below.
    v.currentDown = 125'000.0 * i;
    card->setStatus(status);
    card->setSpeed(v);
    row->setSpeed(v);
  }
  // Proves that the updates reached the card, so the unchanged icon counts don't come from ignored
  // input.
  EXPECT_EQ(textOf(*card, "speedDownCurrent"), QStringLiteral("5.0 Mbps"));
  EXPECT_EQ(card->iconDraws(), cardIcons);
  EXPECT_EQ(row->iconDraws(), rowIcons);
}

}  // namespace
}  // namespace qb::app
