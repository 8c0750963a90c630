// The status block's widget on the offscreen platform: what it shows under
// each element key, the action button's press, and long texts kept inside
// their boxes.

#include "app/ui/main/status_block_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <vector>

#include "app/theme/app_theme.hpp"

namespace qb::app {
namespace {

// Feeds StatusBlockView through setBlock and reads the result back from child widgets looked up by
// object name, so the keys carried in a block are themselves under test. heldBlock is the fullest
// block used here, and the tests take its parts away, swap them or lengthen them. Tests that look
// at geometry, visibility or clicks first set the block, size the view by its own heightForWidth,
// show it and wait for exposure, because children of a hidden window do not count as visible.
// Later setBlock calls then act on the live view.
StatusBlock heldBlock() {
  StatusBlock b;
  b.title = "Could not connect";
  b.tone = StatusTone::error;
  b.detail = "No Quillbarrow server is reachable. Check your internet connection.";
  b.note = StatusNote{StatusNoteKind::killSwitchHeld,
                      StatusIcon::lock,
                      "Internet blocked by the kill switch",
                      "Internet stays blocked (kill switch) until the VPN is back or you turn off the block.",
                      StatusTone::warning,
                      "killSwitchHeldNote"};
  b.action = StatusAction{StatusActionKind::disconnect, "Turn off the block", "heldDisconnect"};
  return b;
}

// Every visible child of `view` lies inside it.
void expectInside(const QWidget& view) {
  // findChildren goes down the whole tree, so widgets nested in the note are checked as well as
  // direct children.
  for (const QWidget* child : view.findChildren<QWidget*>()) {
    if (!child->isVisible()) continue;
    // A child's own position is relative to its direct parent, so it is mapped first: a label at
    // (8, 4) in a note at (0, 100) is tested at (8, 104).
    const QRect box(child->mapTo(&view, QPoint(0, 0)), child->size());
    // contains is used without its proper flag, so a child may touch the edge of the view.
    EXPECT_TRUE(view.rect().contains(box)) << child->objectName().toStdString() << " at " << box.x() << ","
                                           << box.y() << " " << box.width() << "x" << box.height();
  }
}

// The pointers fetched near the top are read again after later setBlock calls, so the view has to
// hide a part that a block lacks and keep its widget.
TEST(StatusBlockView, ShowsEachPartUnderItsKey) {
  StatusBlockView view;
  view.setBlock(heldBlock());
  view.resize(360, view.heightForWidth(360));
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

  auto* title = view.findChild<StatusTextLine*>("statusTitle");
  auto* detail = view.findChild<StatusTextLine*>("statusDetail");
  // Stops the test here on a missing widget; the lines below dereference both pointers.
  ASSERT_TRUE(title && detail);
  EXPECT_EQ(title->text(), "Could not connect");
  EXPECT_EQ(title->accessibleName(), "Could not connect");
  EXPECT_EQ(detail->text(), "No Quillbarrow server is reachable. Check your internet connection.");
  EXPECT_TRUE(view.findChild<QWidget*>("statusErrorIcon")->isVisible());
  auto* note = view.findChild<StatusNoteView*>("killSwitchHeldNote");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->findChild<StatusTextLine*>("statusNoteText")->text(),
            "Internet blocked by the kill switch");
  auto* action = view.findChild<QPushButton*>("heldDisconnect");
  ASSERT_TRUE(action);
  EXPECT_TRUE(action->isVisible());
  EXPECT_EQ(action->text(), "Turn off the block");
  EXPECT_GE(action->height(), 48);
  expectInside(view);

  // The title takes its tone's colour in the look in force, and follows a
  // change of look.
  AppTheme::applyColors(kLightColors);
  EXPECT_EQ(title->color(), QColor::fromRgba(kLightColors.error));
  AppTheme::applyColors(kDarkColors);
  // Runs whatever the change of look has queued before the colour is read again.
  QApplication::processEvents();
  EXPECT_EQ(title->color(), QColor::fromRgba(kDarkColors.error));
  // The colours are set by a static call and would outlast this view, so the light ones are put
  // back before other tests run.
  AppTheme::applyColors(kLightColors);

  // The popover's title is the smaller one.
  const qreal full = title->font().pointSizeF();
  // Works in place on the shown view; the size is compared with the one saved before, so no exact
  // point size is fixed here.
  view.setDense(true);
  EXPECT_LT(title->font().pointSizeF(), full);
  EXPECT_TRUE(title->font().bold());

  // A calm block: no mark, no note, no button.
  StatusBlock calm;
  calm.title = "Not protected";
  calm.detail = "Tap to connect";
  view.setBlock(calm);
  EXPECT_EQ(title->text(), "Not protected");
  EXPECT_FALSE(view.findChild<QWidget*>("statusErrorIcon")->isVisible());
  EXPECT_FALSE(note->isVisible());
  EXPECT_FALSE(action->isVisible());
  // The detail is optional by itself: a block with only a title must hide that line too.
  calm.detail.reset();
  view.setBlock(calm);
  EXPECT_FALSE(detail->isVisible());
}

TEST(StatusBlockView, TheButtonReportsItsActionOnlyWhileEnabled) {
  StatusBlockView view;
  std::vector<StatusActionKind> pressed;
  QObject::connect(&view, &StatusBlockView::actionPressed,
                   [&](StatusActionKind kind) { pressed.push_back(kind); });
  bool enabled = false;
  // The lambda reads the local flag by reference, but nothing tells the view when the flag
  // changes. Below, the flag is flipped first and a new block set afterwards, which is when the
  // new answer must show.
  view.setActionEnabled([&](StatusActionKind) { return enabled; });
  view.setBlock(heldBlock());
  view.resize(360, view.heightForWidth(360));
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

  auto* action = view.findChild<QPushButton*>("heldDisconnect");
  ASSERT_TRUE(action);
  EXPECT_FALSE(action->isEnabled());
  // A disabled QPushButton emits no click, so nothing may reach the vector.
  QTest::mouseClick(action, Qt::LeftButton);
  EXPECT_TRUE(pressed.empty());

  enabled = true;
  StatusBlock retry = heldBlock();
  retry.note.reset();
  retry.action = StatusAction{StatusActionKind::tryAgain, "Try again", "statusTryAgain"};
  view.setBlock(retry);
  // Looked up again because the key changed from heldDisconnect to statusTryAgain; the old pointer
  // is not relied on.
  action = view.findChild<QPushButton*>("statusTryAgain");
  ASSERT_TRUE(action);
  EXPECT_TRUE(action->isEnabled());
  QTest::mouseClick(action, Qt::LeftButton);
  ASSERT_EQ(pressed.size(), 1U);
  EXPECT_EQ(pressed[0], StatusActionKind::tryAgain);
  // The keyboard presses it too.
  action->setFocus();
  // keyClick sends press and release, and a focused QPushButton clicks on the release of Space,
  // which makes the second entry after the mouse's one.
  QTest::keyClick(action, Qt::Key_Space);
  EXPECT_EQ(pressed.size(), 2U);
}

TEST(StatusBlockView, LongTextsWrapAndEndInsideTheirBoxes) {
  StatusBlockView view;
  StatusBlock block = heldBlock();
  block.title = std::string(300, 'W');  // no place to break a word
  block.detail =
      "Word " + std::string(400, 'x') + " and many more words that do not fit in three lines at all";
  block.note->detail = std::string(2000, 'n');
  block.action->label = "A very long action label that is much wider than the narrow box it must sit in";
  // The texts go in before the height is asked for, since heightForWidth depends on them.
  view.setBlock(block);
  const int width = 220;
  view.resize(width, view.heightForWidth(width));
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

  auto* title = view.findChild<StatusTextLine*>("statusTitle");
  const QStringList lines = title->lines();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_LE(lines.size(), 3);
  // 0x2026 is the ellipsis. 300 letters W cannot fit in three lines of 220 pixels, so the last
  // line must show the cut.
  EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
  const QFontMetrics metrics(title->font());
  // Measured with the title's own font, so the ellipsis has to fit in the width along with the
  // letters before it.
  for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), title->width());
  auto* detail = view.findChild<StatusTextLine*>("statusDetail");
  EXPECT_LE(detail->lines().size(), 3);
  EXPECT_TRUE(detail->lines().last().endsWith(QChar(0x2026)));
  // The whole block stays bounded however long the texts are.
  EXPECT_LT(view.heightForWidth(width), 800);
  expectInside(view);
  auto* action = view.findChild<QPushButton*>("heldDisconnect");
  EXPECT_LE(action->width(), width);
}

TEST(StatusBlockView, TheConnectedForLineLivesWhileConnected) {
  StatusBlockView view;
  int made = 0;
  // The view passes the parent for the new line, which puts the label in its widget tree where
  // findChild can reach it.
  view.setConnectedForFactory([&](VpnStatus::Time, QWidget* parent) {
    ++made;
    auto* line = new QLabel(QStringLiteral("Connected for 00:00:01"), parent);
    line->setObjectName(QStringLiteral("connectedFor"));
    return line;
  });
  StatusBlock connected;
  connected.title = "Protected";
  connected.tone = StatusTone::success;
  connected.connectedSince = VpnStatus::Time{std::chrono::milliseconds(1'700'000'000'000)};
  view.setBlock(connected);
  // QPointer turns null when its widget is destroyed, so the test can tell a deleted line from a
  // hidden one.
  QPointer<QWidget> line = view.findChild<QWidget*>("connectedFor");
  ASSERT_TRUE(line);
  // The same session keeps its line (and its timer).
  connected.detail = "Netherlands 2 · TCP · 38 ms";
  // Only the detail differs; connectedSince is equal, so the factory must not run a second time.
  view.setBlock(connected);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(view.findChild<QWidget*>("connectedFor"), line.data());

  StatusBlock down;
  down.title = "Reconnecting…";
  down.tone = StatusTone::progress;
  view.setBlock(down);
  // Checked with no turn of the event loop in between, so the line has to be gone when setBlock
  // returns.
  EXPECT_TRUE(line.isNull());
  EXPECT_EQ(view.findChild<QWidget*>("connectedFor"), nullptr);
}

// Counts the layout requests a widget gets.
class LayoutRequests : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++count;
    // False lets the event go on to its widget; the filter only watches.
    return false;
  }
};

// The screens hand the block over on every status: the same block again
// leaves the view and the layout around it alone.
TEST(StatusBlockView, TheSameBlockAgainLaysNothingOut) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  // Created without a parent; addWidget makes it a child of the window, which then deletes it.
  auto* view = new StatusBlockView;
  column->addWidget(view);
  view->setBlock(heldBlock());
  window.resize(360, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Lets the layout requests caused by showing the window pass before counting starts.
  QTest::qWait(20);
  LayoutRequests requests;
  // Both widgets are watched, since a size change in the view can also make the layout around it
  // run. The counter is declared after the window and so is destroyed first, which takes its
  // filters off.
  window.installEventFilter(&requests);
  view->installEventFilter(&requests);
  // Each call builds a fresh block, so the view has to compare contents and not identity.
  for (int i = 0; i < 3; ++i) view->setBlock(heldBlock());
  // Layout requests are posted events, so the loop must run before a count of zero means anything.
  QTest::qWait(20);
  EXPECT_EQ(requests.count, 0);
  StatusBlock other = heldBlock();
  other.title = "Connecting";
  // The counter-check: a changed title must be counted, which shows that the filters do see
  // requests.
  view->setBlock(other);
  QTest::qWait(20);
  EXPECT_GT(requests.count, 0) << "a new block lays out again";
  EXPECT_EQ(view->findChild<StatusTextLine*>("statusTitle")->text(), "Connecting");
}

}  // namespace
}  // namespace qb::app
