// The kit's frame pieces: the sign-up dial and bar, the sandbox badge and
// the clicks it lets through, the logo following the look, and what opens
// over a window (sheet, dialog, snack bar).

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/kit/brand_logo.hpp"
#include "app/ui/kit/chips.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/modal_overlay.hpp"
#include "app/ui/kit/onb_progress.hpp"
#include "app/ui/kit/sandbox_badge.hpp"
#include "app/ui/kit/segmented_control.hpp"
#include "app/ui/kit/slider_tile.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "app/ui/kit/text_field.hpp"

namespace qb::app {
namespace {

const AppLocalizations& frameEn() { return lookupAppLocalizations("en"); }

// The dial has to hold a QLabel named onbDialText. The result of the search is used straight away,
// so a new name in the widget needs the same change here.
QString dialText(const OnbProgressDial& dial) {
  return dial.findChild<QLabel*>(QStringLiteral("onbDialText"))->text();
}

TEST(OnbProgress, ZeroShowsOnlyTheTitleAndAboveHundredAFullRing) {
  QWidget window;
  // The window owns the bar and deletes it at the end of the test. The bar has to sit in a shown
  // window because isVisible() is false for any widget whose window isn't shown, which would make
  // the check for 0 pass for nothing.
  auto* bar = new OnbProgressBar(0, QStringLiteral("Your account"), frameEn(), &window);
  window.show();
  EXPECT_FALSE(bar->dial()->isVisible());
  EXPECT_EQ(bar->gap(), 0);
  EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("onbBarTitle"))->text(), QStringLiteral("Your account"));
  struct Case {
    int percentage;
    const char* text;
    double arc;
  };
  // Before the first display the arc stands at its value; so do these,
  // set on a fresh bar each.
  const Case cases[] = {{1, "1%", 0.01}, {42, "42%", 0.42}, {100, "100%", 1.0}, {250, "100%", 1.0}};
  // The share is the percentage over 100, so 42 gives an arc of 0.42, and 250 is held at 100, with
  // the text "100%" and an arc of 1.0. These bars are never shown, so the check below asks
  // isHidden(), which is true for a child only if it was hidden itself, not because its window is
  // closed.
  for (const auto& c : cases) {
    OnbProgressBar fresh(c.percentage, QStringLiteral("t"), frameEn());
    EXPECT_FALSE(fresh.dial()->isHidden()) << c.percentage;
    EXPECT_EQ(dialText(*fresh.dial()), QString::fromLatin1(c.text));
    EXPECT_DOUBLE_EQ(fresh.dial()->arcValue(), c.arc);
    EXPECT_EQ(fresh.gap(), 16);
    EXPECT_EQ(fresh.dial()->accessibleName(), QStringLiteral("Sign-up progress"));
    EXPECT_EQ(fresh.dial()->accessibleDescription(), QString::fromLatin1(c.text));
  }
  // The bar made with 0 must bring back both its dial and the gap of 16 when a value arrives
  // later, not only when it is built with one.
  bar->setPercentage(42);
  EXPECT_TRUE(bar->dial()->isVisible());
  EXPECT_EQ(bar->gap(), 16);
}

TEST(OnbProgress, TheNumberChangesAtOnceAndTheArcGrowsOverSixHundredMilliseconds) {
  QWidget window;
  auto* dial = new OnbProgressDial(50, frameEn(), &window);
  window.show();
  EXPECT_DOUBLE_EQ(dial->arcValue(), 0.5);
  QElapsedTimer clock;
  // The clock starts before the change, so the time read at the end covers the whole run of the
  // arc.
  clock.start();
  dial->setPercentage(100);
  EXPECT_EQ(dialText(*dial), QStringLiteral("100%"));
  EXPECT_TRUE(dial->animating());
  // The arc runs from 0.5 to 1.0, so right after the call it must still be near 0.5 although the
  // text already reads "100%".
  EXPECT_LT(dial->arcValue(), 0.6);
  // A steady run would stand at about 0.71 after 250 of 600 ms (0.5 + 0.5 * 250 / 600). The bounds
  // 0.6 and 1.0 only ask that the arc is under way, and leave room for easing and late timers.
  QTest::qWait(250);
  EXPECT_GT(dial->arcValue(), 0.6);
  EXPECT_LT(dial->arcValue(), 1.0);
  while (dial->animating() && clock.elapsed() < 2000) QTest::qWait(10);
  EXPECT_FALSE(dial->animating());
  // Ten milliseconds under the full 600, so that the rounding of timers and clock doesn't fail the
  // test.
  EXPECT_GE(clock.elapsed(), 590);
  EXPECT_LT(clock.elapsed(), 1500);  // roomy: a loaded machine runs timers late
  EXPECT_DOUBLE_EQ(dial->arcValue(), 1.0);
  // With reduced motion the arc jumps.
  dial->setReducedMotion(true);
  // No event loop turn comes between this call and the checks, so the arc must be at its new value
  // when the call returns.
  dial->setPercentage(42);
  EXPECT_FALSE(dial->animating());
  EXPECT_DOUBLE_EQ(dial->arcValue(), 0.42);
}

TEST(SandboxBadge, OnlyABuildWithAnotherOriginGetsTheBadge) {
  QWidget page;
  // Without a sandbox the page itself comes back, with no wrapper around it. The caller can use
  // the result the same way in both cases.
  EXPECT_EQ(SandboxBadgeOverlay::wrap(&page, false), &page);
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("sandboxBadge")), nullptr);
  // The build's own origin in tests is the default one.
  QWidget other;
  EXPECT_EQ(SandboxBadgeOverlay::wrap(&other), &other);
}

TEST(SandboxBadge, SitsInTheBottomLeftCornerAndLetsClicksThrough) {
  auto* page = new QPushButton(QStringLiteral("page"));
  // A push button keeps a fixed height by default. It has to fill the wrapper here, or it wouldn't
  // lie under the badge in the corner and the click below would miss it.
  page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  QWidget* wrapped = SandboxBadgeOverlay::wrap(page, true);
  ASSERT_NE(wrapped, page);
  // The wrapper is the top window and the page is inside it, so deleting the wrapper deletes the
  // page too. That is why the page is made with new and not on the stack.
  std::unique_ptr<QWidget> window(wrapped);
  window->resize(400, 300);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  QLabel* badge = window->findChild<QLabel*>(QStringLiteral("sandboxBadge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), QStringLiteral("SANDBOX"));
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(badge->geometry().left(), 6);
  // QRect::bottom() is the last row inside the rectangle, one less than top plus height. In a
  // window 300 high a margin of 6 puts it at 293, as 300 - 293 - 1 = 6.
  EXPECT_EQ(window->height() - badge->geometry().bottom() - 1, 6);
  QSignalSpy clicked(page, &QPushButton::clicked);
  // Through the window, as the pointer does: the badge is where it lands.
  const QPoint spot = badge->geometry().center();
  // childAt() passes over widgets that are transparent for mouse events, so it must name the page
  // at a point the badge covers. The click goes to the window handle to let Qt choose the
  // receiver; sent to the button directly, it would prove nothing about the badge.
  EXPECT_EQ(window->childAt(spot), page);
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, spot);
  EXPECT_EQ(clicked.count(), 1);
}

TEST(BrandLogoWidget, FollowsTheLookAtOnce) {
  // The application's palette is shared by every test in the program, so it is kept here and put
  // back at the end.
  const QPalette before = QApplication::palette();
  // On a page of a shown window, as logos are.
  QWidget window;
  BrandLogo& logo = *new BrandLogo(64, &window);
  window.show();
  EXPECT_EQ(logo.objectName(), QStringLiteral("brandLogo"));
  EXPECT_EQ(logo.accessibleName(), QStringLiteral("Quillbarrow"));
  EXPECT_EQ(logo.sizeHint().height(), 64);
  QPalette dark = before;
  // Only the Window colour changes, and that alone must be enough for the logo to pick its scheme
  // and its image.
  dark.setColor(QPalette::Window, QColor::fromRgba(kDarkColors.pageBackground));
  QApplication::setPalette(dark);
  // The window hands the app's new palette to its children on its next
  // turn of the event loop, as it does when the theme sets one.
  QCoreApplication::processEvents();
  EXPECT_EQ(logo.scheme(), ColorScheme::dark);
  EXPECT_EQ(logo.assetPath(), QStringLiteral("assets/brand/logo_dark.png"));
  QPalette light = before;
  light.setColor(QPalette::Window, QColor::fromRgba(kLightColors.pageBackground));
  QApplication::setPalette(light);
  QCoreApplication::processEvents();
  EXPECT_EQ(logo.scheme(), ColorScheme::light);
  EXPECT_EQ(logo.assetPath(), QStringLiteral("assets/brand/logo_light.png"));
  // The two looks' images differ (the word mark's colour).
  EXPECT_NE(brandLogoImage(ColorScheme::dark), brandLogoImage(ColorScheme::light));
  QApplication::setPalette(before);
}

// What a logo paints: the full-size image scaled into the widget and
// centred, to the pixel, as drawn straight onto it; again after a change of
// size or look (the widget keeps only the picture at the size shown).
TEST(BrandLogoWidget, PaintsTheFullImageScaledToThePixel) {
  // DrawChildren without DrawWindowBackground leaves the image transparent wherever the logo
  // paints nothing, so it can be compared with a picture drawn on an empty image.
  const auto painted = [](BrandLogo& logo) {
    QImage out(logo.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    logo.render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
    return out;
  };
  // The picture is fitted into the widget's width and the height asked for, not the widget's own
  // height. With height 24 and 9 extra, a picture 24 high in a widget 33 high starts 4.5 pixels
  // down.
  const auto expected = [](const BrandLogo& logo, int height) {
    const QImage image = brandLogoImage(logo.scheme());
    const QSizeF size = QSizeF(image.size()).scaled(QSizeF(logo.width(), height), Qt::KeepAspectRatio);
    QImage out(logo.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF((logo.width() - size.width()) / 2, (logo.height() - size.height()) / 2, size.width(),
                       size.height()),
                image);
    return out;
  };
  const QPalette before = QApplication::palette();
  struct Case {
    int height;
    int extraWidth;  // beyond the size hint: the logo centred across
    int extraHeight;
  };
  for (const Case& c : {Case{64, 0, 0}, Case{30, 0, 0}, Case{24, 0, 0}, Case{30, 37, 0}, Case{24, 5, 9}}) {
    SCOPED_TRACE(testing::Message() << c.height << " +" << c.extraWidth << " +" << c.extraHeight);
    BrandLogo logo(c.height);
    logo.resize(logo.sizeHint() + QSize(c.extraWidth, c.extraHeight));
    EXPECT_EQ(painted(logo), expected(logo, c.height));
    // Painted again from what it kept, and after a resize.
    EXPECT_EQ(painted(logo), expected(logo, c.height));
    // Three more pixels of width move the centred picture by one and a half, so a picture painted
    // at its old place would show up here.
    logo.resize(logo.size() + QSize(3, 0));
    EXPECT_EQ(painted(logo), expected(logo, c.height));
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor::fromRgba(kDarkColors.pageBackground));
    // The palette is set on the logo itself and reaches it during the call, so no turn of the
    // event loop is needed, unlike with the application's palette.
    logo.setPalette(dark);
    // expected() takes its image from the logo's own scheme. Had the scheme stayed light, both
    // sides would be light and the comparison below would pass without testing the change.
    ASSERT_EQ(logo.scheme(), ColorScheme::dark);
    EXPECT_EQ(painted(logo), expected(logo, c.height));
  }
}

TEST(Overlays, ASheetClosesOnAnOutsideClickAndADialogDoesNot) {
  QWidget window;
  window.resize(600, 500);
  auto* under = new QPushButton(QStringLiteral("under"), &window);
  // The button covers the strip where the outside clicks at (20, 20) land, so a click that got
  // through an overlay would be counted.
  under->setGeometry(0, 0, 600, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy underClicked(under, &QPushButton::clicked);

  ModalDialog* dialog = ModalDialog::open(&window, QStringLiteral("confirm"));
  QSignalSpy dialogClosed(dialog, &ModalOverlay::closed);
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(dialogClosed.count(), 0);
  EXPECT_EQ(underClicked.count(), 0);
  EXPECT_TRUE(dialog->isOpen());
  // The number given to finish() comes out as the first argument of closed, which is how the
  // opener learns the answer.
  dialog->finish(1);
  ASSERT_EQ(dialogClosed.count(), 1);
  EXPECT_EQ(dialogClosed.at(0).at(0).toInt(), 1);
  // Escape closes a dialog as from outside (0), once.
  ModalDialog* asked = ModalDialog::open(&window, QStringLiteral("confirm"));
  QSignalSpy askedClosed(asked, &ModalOverlay::closed);
  QTest::keyClick(asked, Qt::Key_Escape);
  ASSERT_EQ(askedClosed.count(), 1);
  EXPECT_EQ(askedClosed.at(0).at(0).toInt(), 0);
  EXPECT_FALSE(asked->isOpen());
  EXPECT_EQ(underClicked.count(), 0);

  BottomSheet* sheet = BottomSheet::open(&window, QStringLiteral("proxySheet"));
  sheet->body()->addWidget(new QLabel(QStringLiteral("Proxy settings")));
  // The label was added after the sheet opened, so the layout needs a turn of the event loop
  // before the panel's geometry can be trusted.
  QTest::qWait(10);
  EXPECT_EQ(window.findChild<QFrame*>(QStringLiteral("proxySheet")), sheet->panel());
  EXPECT_EQ(sheet->panel()->geometry().bottom(), window.height() - 1);
  QSignalSpy sheetClosed(sheet, &ModalOverlay::closed);
  // A click on the sheet itself keeps it open.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, sheet->panel()->geometry().center());
  EXPECT_EQ(sheetClosed.count(), 0);
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(sheetClosed.count(), 1);
  // The click that closes the sheet is used up by it; the button underneath must not get it as
  // well.
  EXPECT_EQ(underClicked.count(), 0);
}

TEST(Overlays, TabStaysInTheSheetAndTheFocusComesBackWhenItCloses) {
  QWidget window;
  window.resize(600, 500);
  auto* page = new QPushButton(QStringLiteral("page"), &window);
  window.show();
  window.activateWindow();
  // QApplication::focusWidget() is null while none of the app's windows is active, so the key
  // presses below need an active window first.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // The page's button has the focus before the sheet opens, so there is a known place for it to
  // return to.
  page->setFocus();
  BottomSheet* sheet = BottomSheet::open(&window, QStringLiteral("sheet"));
  auto* first = new QPushButton(QStringLiteral("first"));
  auto* second = new QPushButton(QStringLiteral("second"));
  sheet->body()->addWidget(first);
  sheet->body()->addWidget(second);
  QTest::qWait(10);
  QList<QWidget*> seen;
  // Four presses over two buttons go round twice. The wrap from second back to first shows that
  // Tab never steps out to the page's button.
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen.append(QApplication::focusWidget());
  }
  EXPECT_EQ(seen, (QList<QWidget*>{first, second, first, second}));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(QApplication::focusWidget(), page);
}

TEST(SnackBarWidget, ANewMessageReplacesTheShownOneAndGoesByItself) {
  QWidget window;
  window.resize(600, 400);
  window.show();
  SnackBar::post(&window, QStringLiteral("first"));
  // The first message is still up at this point. The second must take its place at once, and not
  // wait in a queue behind it.
  SnackBar::post(&window, QStringLiteral("Logged in without the proxy."), std::chrono::milliseconds(100));
  SnackBar* shown = SnackBar::current(&window);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), QStringLiteral("Logged in without the proxy."));
  // In a window 400 high the last row of the bar is 383, which leaves 16 free rows beneath it.
  EXPECT_EQ(shown->geometry().bottom(), window.height() - 16 - 1);
  // Well past the 100 ms given above. Nothing may be shown afterwards, so the replaced message
  // must not come back either.
  QTest::qWait(250);
  EXPECT_EQ(SnackBar::current(&window), nullptr);
}

}  // namespace
}  // namespace qb::app

namespace qb::app {
namespace {

// Widgets that style themselves restyle on a change of look without
// raising palette changes of their own for ever.
TEST(KitLook, ALookChangeRestylesEveryKitWidgetOnce) {
  const QPalette before = QApplication::palette();
  QWidget window;
  window.resize(600, 400);
  auto* column = new QVBoxLayout(&window);
  // The widgets are made without a parent; adding them to the column hands them to the window,
  // which deletes them.
  auto* chips = new ChipFlow;
  Chip* chip = chips->addChip(QStringLiteral("chipA"), QStringLiteral("A"), true);
  auto* segments = new SegmentedControl;
  segments->addSegment(QStringLiteral("en"), QStringLiteral("English"));
  segments->addSegment(QStringLiteral("ro"), QStringLiteral("Română"));
  column->addWidget(chips);
  column->addWidget(segments);
  column->addWidget(new TextField(QStringLiteral("Username")));
  column->addWidget(new SliderTile({QStringLiteral("t"), QStringLiteral("s"), 4, {1, 32}, true}));
  window.show();
  SnackBar* bar = SnackBar::post(&window, QStringLiteral("hello"));
  // The sheets are copied before the change, as the checks below compare each widget's new sheet
  // with its old one.
  const QString lightBar = bar->findChild<QLabel*>(QStringLiteral("snackBarText"))->styleSheet();
  const QString lightChips = chips->styleSheet();
  const QString lightSegments = segments->styleSheet();
  QPalette dark = before;
  dark.setColor(QPalette::Window, QColor::fromRgba(kDarkColors.pageBackground));
  QApplication::setPalette(dark);
  QCoreApplication::processEvents();
  EXPECT_NE(bar->findChild<QLabel*>(QStringLiteral("snackBarText"))->styleSheet(), lightBar);
  EXPECT_NE(chips->styleSheet(), lightChips);
  EXPECT_NE(segments->styleSheet(), lightSegments);
  EXPECT_TRUE(chip->isCheckable());
  // The old palette goes back while the window still exists, so the widgets restyle a second time.
  // The segment chosen at the start, the first one added, must outlast both changes.
  QApplication::setPalette(before);
  QCoreApplication::processEvents();
  EXPECT_EQ(segments->currentKey(), QStringLiteral("en"));
}

}  // namespace
}  // namespace qb::app
