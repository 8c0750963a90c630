// The theme under Xvfb against a portal stand-in (python3-dbusmock) on a
// private session bus: dark on and off, an odd answer, the 200 ms
// transition, the page in both looks grabbed from the X server (its
// background read from that picture, both saved as PNG files), and the
// focus outline.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "app/runtime/exit_threads.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/root/app_window.hpp"

namespace qb::app {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// Tells the stand-in what Read answers and sends SettingChanged. Plain
// messages, not a QDBusInterface: its introspection cache stays with the
// bus for the whole process.
struct Portal {
  static void mock(const QString& method, const QVariantList& args) {
    auto call =
        QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    call.setArguments(args);
    auto reply = QDBusConnection::sessionBus().call(call);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
  }
  void answer(const QString& pythonValue) {
    mock(QStringLiteral("AddMethod"),
         {QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"), QStringLiteral("ss"),
          QStringLiteral("v"), QStringLiteral("ret = ") + pythonValue});
  }
  void change(const QVariant& value) {
    QVariantList args{QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), value};
    mock(QStringLiteral("EmitSignal"), {QStringLiteral("org.freedesktop.portal.Settings"),
                                        QStringLiteral("SettingChanged"), QStringLiteral("ssv"), args});
  }
};

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(5);
  return done();
}

// The page as the X server shows it.
QImage screenShot(QWidget& page) {
  QTest::qWait(50);
  return page.screen()->grabWindow(page.winId()).toImage();
}

QRgb pageColour(QWidget& page) { return screenShot(page).pixel(2, 2); }

// Saved in the folder QB_THEME_SHOTS names, the path printed.
void saveShot(QWidget& page, const char* name) {
  const char* out = std::getenv("QB_THEME_SHOTS");
  if (!out || !*out) return;
  QString path = QString::fromUtf8(out) + QStringLiteral("/") + QString::fromUtf8(name);
  ASSERT_TRUE(screenShot(page).save(path));
  std::printf("screenshot: %s\n", path.toUtf8().constData());
}

TEST(AppTheme, FollowsThePortalInADarkAndLightTransition) {
  Portal portal;
  portal.answer(QStringLiteral("dbus.UInt32(1, variant_level=2)"));
  // A sample page: the window with a filled button and a text field.
  ViewStateBridge bridge;
  AppWindow page(bridge);
  auto* button = new QPushButton(QStringLiteral("Connect"), &page);
  button->setProperty("filled", true);
  page.layout()->addWidget(button);
  page.layout()->addWidget(new QLineEdit(QStringLiteral("user@example.com"), &page));
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  AppTheme theme(QDBusConnection::sessionBus());
  theme.start();
  ASSERT_TRUE(waitFor([&] { return theme.scheme() == ColorScheme::dark; }));
  QElapsedTimer took;
  took.start();
  ASSERT_TRUE(theme.transitioning());
  ASSERT_TRUE(waitFor([&] { return !theme.transitioning(); }));
  EXPECT_GE(took.elapsed(), 150);
  EXPECT_EQ(theme.shown().pageBackground, 0xFF0D1420u);
  EXPECT_EQ(pageColour(page), 0xFF0D1420u);
  saveShot(page, "theme-dark.png");

  portal.change(QVariant(0u));
  ASSERT_TRUE(waitFor([&] { return theme.scheme() == ColorScheme::light && !theme.transitioning(); }));
  EXPECT_EQ(pageColour(page), 0xFFF4F6F8u);
  saveShot(page, "theme-light.png");

  portal.change(QVariant(1u));
  ASSERT_TRUE(waitFor([&] { return theme.scheme() == ColorScheme::dark; }));
  // An answer of another type leaves the light look.
  portal.change(QVariant(QStringLiteral("dark")));
  ASSERT_TRUE(waitFor([&] { return theme.scheme() == ColorScheme::light; }));
}

TEST(AppTheme, AnOddFirstAnswerKeepsTheLightLook) {
  Portal portal;
  portal.answer(QStringLiteral("dbus.String('dark', variant_level=2)"));
  AppTheme theme(QDBusConnection::sessionBus());
  theme.start();
  QTest::qWait(300);
  EXPECT_EQ(theme.scheme(), ColorScheme::light);
  EXPECT_EQ(theme.shown().pageBackground, 0xFFF4F6F8u);
}

TEST(AppTheme, AFocusedButtonHasAThreePixelOutline) {
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  auto* first = new QPushButton(QStringLiteral("one"), &page);
  auto* second = new QPushButton(QStringLiteral("two"), &page);
  layout->addWidget(first);
  layout->addWidget(second);
  qApp->setStyleSheet(AppTheme::styleSheet(kDarkColors));
  page.show();
  // No window manager under Xvfb: the test makes the page the active window.
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  first->setFocus(Qt::TabFocusReason);
  QTest::qWait(20);
  QImage focused = first->grab().toImage();
  QRgb ring = QColor::fromRgba(kDarkColors.onSurface).rgba();
  // The outline's colour runs exactly 3 pixels in from the left edge, at mid
  // height.
  int y = focused.height() / 2;
  int run = 0;
  while (run < focused.width() && focused.pixel(run, y) == ring) ++run;
  EXPECT_EQ(run, 3);
  second->setFocus(Qt::TabFocusReason);
  QTest::qWait(20);
  EXPECT_NE(first->grab().toImage().pixel(0, y), ring);
}

}  // namespace
}  // namespace qb::app

int main(int argc, char** argv) {
  qb::app::prepareAppExit();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
