// The connect button: taps inside the circle only and only when enabled,
// one accessible button node, the pulse while busy, the size change; and
// the connected-for line's text and timer.

#include "app/ui/main/connect_button.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;

// These tests drive a real button and a real connected-for line, then read back what they report
// or what they paint. Button tests set a label, state or diameter and check the getters, the
// accessibility node or pixels of a grabbed image, taken relative to the widget's centre. Line
// tests replace the time source with a hand-moved clock, so the text depends on that clock while
// real waits only give the line's timer a chance to fire. Small counting widgets and an event
// filter measure repaints and layout requests, with baselines taken after the window has settled.
const AppLocalizations& buttonEn() { return lookupAppLocalizations("en"); }

QPoint centre(const QWidget& w) { return w.rect().center(); }

TEST(ConnectButtonWidget, TapsInsideTheCircleWhenEnabledOnly) {
  ConnectButton button;
  button.setLabel(QStringLiteral("Connect"));
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  // The widget is larger than its circle of 188, so a click can land on the widget yet miss the
  // circle.
  EXPECT_EQ(button.size(), QSize(236, 236));
  QSignalSpy clicks(&button, &QAbstractButton::clicked);
  // The centre of a 236 square is (117, 117) in integers. The corner click at (8, 8) is about 154
  // away from it, well past the radius of 94.
  QTest::mouseClick(&button, Qt::LeftButton, {}, centre(button));
  EXPECT_EQ(clicks.count(), 1);
  // The square's corner lies outside the circle.
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(8, 8));
  EXPECT_EQ(clicks.count(), 1);
  button.setEnabled(false);
  QTest::mouseClick(&button, Qt::LeftButton, {}, centre(button));
  QTest::keyClick(&button, Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 1);
}

TEST(ConnectButtonWidget, ScreenReadersHearOneButtonWithItsLabelAndState) {
  ConnectButton button;
  button.setLabel(QStringLiteral("Disconnect"));
  button.show();
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&button);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::Button);
  EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Disconnect"));
  EXPECT_FALSE(node->state().disabled);
  EXPECT_EQ(node->childCount(), 0) << "nothing inside the button is announced";
  button.setEnabled(false);
  // The node fetched before the change is asked again, so it has to report the button's current
  // state, not a copy from the time of the query.
  EXPECT_TRUE(node->state().disabled);
  EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Disconnect"));
}

TEST(ConnectButtonWidget, PulseRunsOnlyWhileBusyAndRestartsFromZero) {
  ConnectButton button;
  button.show();
  EXPECT_FALSE(button.pulsing());
  EXPECT_FALSE(button.changing()) << "at rest nothing animates";
  button.setState(VpnState::connecting);
  EXPECT_TRUE(button.pulsing());
  QTest::qWait(300);
  EXPECT_GT(button.pulseProgress(), 0.05);
  button.setState(VpnState::connecting);
  EXPECT_TRUE(button.pulsing()) << "the same state keeps it running";
  button.setState(VpnState::connected);
  EXPECT_FALSE(button.pulsing());
  // Stopping also sets the progress back to zero, so the next busy state doesn't start mid-pulse.
  EXPECT_DOUBLE_EQ(button.pulseProgress(), 0);
  button.setState(VpnState::reconnecting);
  EXPECT_TRUE(button.pulsing());
  // No events are processed between the state change and this read, so the animation can't have
  // advanced and an exact zero can be expected.
  EXPECT_DOUBLE_EQ(button.pulseProgress(), 0);
  QTest::qWait(200);
  EXPECT_GT(button.pulseProgress(), 0);
  for (const auto state : {VpnState::error, VpnState::disconnecting, VpnState::disconnected}) {
    // Going back to connecting first gives each resting state a running pulse to stop; otherwise
    // the check would pass on a pulse that was already still.
    button.setState(VpnState::connecting);
    button.setState(state);
    EXPECT_FALSE(button.pulsing()) << name(state);
  }
}

TEST(ConnectButtonWidget, DiameterChangesEaseInAfterTheFirstShow) {
  ConnectButton button;
  button.setDiameter(96);
  EXPECT_FALSE(button.changing()) << "before the first show it stands at its size";
  EXPECT_DOUBLE_EQ(button.shownDiameter(), 96);
  // The size follows the diameter in the ratio 236 to 188: 96 * 236 / 188 is about 120.5, which
  // becomes 121 whole pixels.
  EXPECT_EQ(button.sizeHint(), QSize(121, 121));
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  button.setDiameter(171);
  EXPECT_TRUE(button.changing());
  // Read before the event loop runs, while the shown diameter is still on its way from 96.
  EXPECT_LT(button.shownDiameter(), 171);
  // The wait has to outlast the easing; a longer animation needs a longer wait here.
  QTest::qWait(450);
  EXPECT_FALSE(button.changing());
  EXPECT_DOUBLE_EQ(button.shownDiameter(), 171);
}

TEST(ConnectButtonWidget, DrawsTheStatesFillAndFadesTheIconWhenDisabled) {
  ConnectButton button;
  // Set before the first show, because the grab below follows without a wait and expects the full
  // connected colours.
  button.setState(VpnState::connected);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  const QPoint c = centre(button);
  // Below the power symbol, inside the circle.
  const QImage connected = button.grab().toImage();
  EXPECT_EQ(connected.pixelColor(c.x(), c.y() + 70).rgb(), QColor(0x2E7D32).rgb());
  // The symbol's stem, white while connected.
  EXPECT_EQ(connected.pixelColor(c.x(), c.y() - 25).rgb(), QColor(Qt::white).rgb());
  button.setState(VpnState::disconnected);
  // Leaves time for the change of colours to finish before the pixels are sampled.
  QTest::qWait(400);
  const ThemeColors& theme = kitColors(button.palette());
  const QImage idle = button.grab().toImage();
  EXPECT_EQ(idle.pixelColor(c.x(), c.y() + 70).rgb(), QColor::fromRgba(theme.surface).rgb());
  EXPECT_EQ(idle.pixelColor(c.x(), c.y() - 25).rgb(), QColor::fromRgba(theme.onSurface).rgb());
  button.setEnabled(false);
  const QColor faded = button.grab().toImage().pixelColor(c.x(), c.y() - 25);
  EXPECT_NE(faded.rgb(), QColor::fromRgba(theme.onSurface).rgb());
  // Lighter means closer to the surface only in a look whose symbol is darker than its surface, as
  // here; in a dark look the comparison would turn round.
  EXPECT_GT(faded.lightness(), QColor::fromRgba(theme.onSurface).lightness()) << "faded towards the surface";
}

TEST(ConnectButtonWidget, FollowsTheLookItIsDrawnIn) {
  ConnectButton button;
  QPalette dark = button.palette();
  // Only the Window role changes, yet the dark surface and symbol colours are expected below: the
  // button picks its look from its own palette.
  dark.setColor(QPalette::Window, QColor::fromRgba(kDarkColors.pageBackground));
  button.setPalette(dark);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  const QPoint c = centre(button);
  // The border's middle: 3 inside the edge of the 188 circle.
  const QImage image = button.grab().toImage();
  EXPECT_EQ(image.pixelColor(c.x(), c.y() + 91).rgb(), QColor(0x2A3650).rgb());
  EXPECT_EQ(image.pixelColor(c.x(), c.y() + 70).rgb(), QColor::fromRgba(kDarkColors.surface).rgb());
  EXPECT_EQ(image.pixelColor(c.x(), c.y() - 25).rgb(), QColor::fromRgba(kDarkColors.onSurface).rgb());
}

TEST(ConnectButtonWidget, FocusDrawsTheHaloAndAutofocusTakesIt) {
  QWidget window;
  // Created first, so it precedes the connect button in the tab order, and focus on the latter
  // comes from autofocus.
  auto* other = new QPushButton(QStringLiteral("x"), &window);
  auto* button = new ConnectButton(&window);
  button->setAutofocus(true);
  button->move(0, 40);
  window.show();
  window.activateWindow();
  // A widget has focus only while its window is active, so the checks must wait for activation.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_TRUE(button->hasFocus());
  EXPECT_TRUE(button->focusedFlag());
  other->setFocus();
  EXPECT_FALSE(button->focusedFlag());
}

// Time that moves only when a test moves it. The lines read it through a lambda holding a
// reference, so it must be declared before them and outlive them.
struct ManualClock {
  VpnStatus::Time now{std::chrono::milliseconds(1'766'200'000'000)};
};

TEST(ConnectedForWidget, ReadsTheElapsedTimeAndTicksOnlyWhileShown) {
  ManualClock clock;
  ConnectedFor line(buttonEn(), clock.now - 36h - 5s);
  line.setClock([&clock] { return clock.now; });
  EXPECT_EQ(line.objectName(), QStringLiteral("connectedFor"));
  // Hours run on past 24 instead of turning into days. The text is already right after setClock,
  // without a tick.
  EXPECT_EQ(line.text(), QStringLiteral("Connected for 36:00:05"));
  line.setSince(clock.now + 1h);
  // A start in the future counts as no time elapsed, not as a negative time.
  EXPECT_EQ(line.text(), QStringLiteral("Connected for 00:00:00"));
  EXPECT_FALSE(line.ticking());
  line.setSince(clock.now - 5s);
  line.show();
  EXPECT_TRUE(line.ticking());
  // The clock jumps two seconds while about one real second passes. The expected 5 + 2 = 7 shows
  // that the text comes from the clock, not from counting ticks.
  clock.now += 2s;
  QTest::qWait(1150);
  EXPECT_EQ(line.text(), QStringLiteral("Connected for 00:00:07"));
  line.hide();
  EXPECT_FALSE(line.ticking());
  line.setLocalizations(lookupAppLocalizations("ro"));
  // The new language shows at once even though the line is hidden and its timer stopped.
  EXPECT_EQ(line.text(), QStringLiteral("Conectat de 00:00:07"));
}

// Counts its own paints.
class PaintCounter : public QWidget {
 public:
  int paints = 0;
  // Gives the layout a real area for this otherwise empty widget, so that it gets painted at all.
  QSize sizeHint() const override { return {100, 30}; }

 protected:
  void paintEvent(QPaintEvent*) override { ++paints; }
};

class CountedLine : public ConnectedFor {
 public:
  using ConnectedFor::ConnectedFor;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    ++paints;
    // Passes the event on so the line still draws itself and behaves as the plain class does.
    ConnectedFor::paintEvent(event);
  }
};

TEST(ConnectedForWidget, EachTickRepaintsTheLineAndNothingElse) {
  ManualClock clock;
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* above = new PaintCounter;
  auto* line = new CountedLine(buttonEn(), clock.now - 5s);
  auto* below = new PaintCounter;
  line->setClock([&clock] { return clock.now; });
  column->addWidget(above);
  column->addWidget(line);
  column->addWidget(below);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Lets the paints of the first show finish before the baselines are taken.
  QTest::qWait(100);
  const int aboveBefore = above->paints;
  const int belowBefore = below->paints;
  const int lineBefore = line->paints;
  for (int i = 0; i < 2; ++i) {
    clock.now += 1s;
    QTest::qWait(1020);
  }
  // One repaint is enough for two steps, since timer phase and merged updates can vary; the
  // neighbours' counts must match exactly.
  EXPECT_GE(line->paints, lineBefore + 1);
  EXPECT_EQ(above->paints, aboveBefore);
  EXPECT_EQ(below->paints, belowBefore);
}

// Counts the layout requests its window gets.
class LayoutCount : public QObject {
 public:
  int requests = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++requests;
    // Returning false lets the event go on to the window, so counting doesn't stop the layout.
    return false;
  }
};

// A tick changes figures only: the line keeps its size, and the window
// around it is not laid out again; a new shape of the text is.
TEST(ConnectedForWidget, ATickLaysNothingOut) {
  ManualClock clock;
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* line = new ConnectedFor(buttonEn(), clock.now - 5s);
  line->setClock([&clock] { return clock.now; });
  // With an alignment the line gets its own preferred width instead of the column's, so its width
  // shows a change in the text.
  column->addWidget(line, 0, Qt::AlignHCenter);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(50);
  LayoutCount count;
  // Installed after the first layout has settled, so only requests caused by the refreshes count.
  window.installEventFilter(&count);
  const QSize size = line->size();
  for (int i = 0; i < 5; ++i) {
    // The steps run from 1000 to 1444 ms and add up to 6.11 s. With the 5 s at the start that is
    // 11.11 s, shown as 11 because fractions are cut off.
    clock.now += 1s + 111ms * i;
    line->refresh();
    // Layout requests are posted, not sent at once, so the event loop must run for the filter to
    // see them.
    QTest::qWait(5);
  }
  EXPECT_EQ(line->text(), QStringLiteral("Connected for 00:00:11"));
  EXPECT_EQ(count.requests, 0);
  EXPECT_EQ(line->size(), size);
  // Past 99 hours the text has one more digit: a new size.
  clock.now += 100h;
  line->refresh();
  QTest::qWait(20);
  EXPECT_GT(line->width(), size.width());
  EXPECT_GT(count.requests, 0);
}

}  // namespace
}  // namespace qb::app
