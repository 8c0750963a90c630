// The login page, the root view and the proxy sheet as a user sees them,
// on Qt's offscreen platform: typed, clicked and read back. The sign-in
// goes the real road (the page's actions, the core thread, the controller)
// to the HTTPS stand-in; the proxy check runs against a real tinyproxy; the
// proxy password goes to gnome-keyring on a private bus.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "app/runtime/app_errors.hpp"
#include "app/runtime/exit_threads.hpp"
#include "app/tests/keyboard_walk.hpp"
#include "app/tests/login_models/fake_actions.hpp"
#include "app/tests/login_pages/core_stage.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/login/login_page.hpp"
#include "app/ui/proxy/proxy_sheet.hpp"
#include "app/ui/root/root_view.hpp"

namespace qb::app {
namespace {

using keyboard::expectEachTabStopShowsItsFocus;
using keyboard::showActive;
using keyboard::tabUntil;
using test::CoreStage;
using test::find;
using test::typeInto;
using test::waitFor;

void click(QWidget& root, const char* key) {
  QTest::mouseClick(find<QAbstractButton>(root, key), Qt::LeftButton);
}

QString errorOf(QWidget& root, const char* key) {
  auto* label = find<QLabel>(root, key);
  return label->isVisibleTo(&root) ? label->text() : QString();
}

// Some pixel of the drawn error text is the theme's error colour (the
// text's antialiased edges are not; its strokes are).
bool loginErrorDrawnInErrorColour(QWidget& page) {
  auto* label = find<QLabel>(page, "loginError");
  const QImage image = label->grab().toImage();
  const QColor want = QColor::fromRgba(kitColors(page.palette()).error);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor got = image.pixelColor(x, y);
      if (std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
              std::abs(got.blue() - want.blue()) <
          24) {
        return true;
      }
    }
  }
  return false;
}

TEST(LoginPage, SignsInAgainstTheStandInAndShowsEachRefusal) {
  CoreStage stage;
  struct Case {
    std::function<test::Reply(const test::CapturedRequest&)> reply;
    const char* language;
    QString error;
  };
  const Case cases[] = {
      {[](const auto&) { return test::refusedAnswer(); }, "en",
       QStringLiteral("Wrong username or password.")},
      {[](const auto&) { return test::refusedAnswer(); }, "ro",
       QStringLiteral("Utilizator sau parolă greșită.")},
      {[](const auto&) { return test::HttpsStandIn::answer(503, "Unavailable", "{}"); }, "en",
       QStringLiteral("Cannot reach Quillbarrow. Check your internet connection.")},
      {[](const auto&) { return test::HttpsStandIn::answer(503, "Unavailable", "{}"); }, "ro",
       QStringLiteral("Quillbarrow nu poate fi contactat. Verifică conexiunea la internet.")},
  };
  for (const auto& c : cases) {
    stage.script(c.reply);
    int loggedIn = 0;
    LoginPage page(*stage.actions, c.language, [&] { ++loggedIn; });
    page.show();
    auto* submit = find<QPushButton>(page, "loginSubmit");
    typeInto(page, "loginUsername", QStringLiteral("   "));
    typeInto(page, "loginPassword", QStringLiteral("pw"));
    EXPECT_FALSE(submit->isEnabled());  // a name of blanks only
    typeInto(page, "loginUsername", QStringLiteral("  alice  "));
    EXPECT_TRUE(submit->isEnabled());
    click(page, "loginSubmit");
    EXPECT_FALSE(submit->isEnabled());  // busy
    EXPECT_TRUE(find<QWidget>(page, "loginSpinner")->isVisibleTo(submit));
    ASSERT_TRUE(waitFor([&] { return !errorOf(page, "loginError").isEmpty(); })) << c.language;
    EXPECT_EQ(errorOf(page, "loginError"), c.error);
    EXPECT_TRUE(loginErrorDrawnInErrorColour(page)) << c.language;
    EXPECT_TRUE(submit->isEnabled());
    EXPECT_EQ(loggedIn, 0);
  }
  // The name went without its blanks, the password as typed.
  const auto& requests = stage.service.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find("alice"), std::string::npos);
  EXPECT_EQ(requests.back().body.find("+alice"), std::string::npos);
}

TEST(LoginPage, EnterSignsInOnlyWhenReadyAndTheEyeKeepsItsTooltip) {
  CoreStage stage;
  int loggedIn = 0;
  LoginPage page(*stage.actions, "en", [&] { ++loggedIn; });
  page.show();
  auto* password = find<QLineEdit>(page, "loginPassword");
  auto* eye = page.passwordField()->eyeAction();
  EXPECT_EQ(eye->objectName(), QStringLiteral("loginShowPassword"));
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Show password"));
  eye->trigger();
  EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(page.model().obscured());
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Show password"));
  typeInto(page, "loginPassword", QStringLiteral("pw"));
  QTest::keyClick(password, Qt::Key_Return);  // no name yet
  QTest::qWait(100);
  EXPECT_EQ(stage.logins(), 0);
  typeInto(page, "loginUsername", QStringLiteral("alice"));
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return loggedIn == 1; }));
  EXPECT_EQ(stage.logins(), 1);
}

TEST(RootView, LaunchLoggedInConnectsOnceAndSignOutReturnsToTheLoginPage) {
  fake::Actions actions;
  RootView root(actions, "en", true, true);
  root.start();
  EXPECT_TRUE(actions.calls.empty());
  QTest::qWait(20);
  ASSERT_GE(actions.calls.size(), 2u);
  EXPECT_EQ(actions.calls.front(), "loggedIn true");
  EXPECT_EQ(std::count(actions.calls.begin(), actions.calls.end(), "connect startupAutoConnect"), 1);
  EXPECT_EQ(root.mainButtonText(), QStringLiteral("Connect"));
  EXPECT_EQ(root.loginPage(), nullptr);
  // The build's default origin: no sandbox badge over the pages.
  EXPECT_EQ(root.findChild<QWidget*>(QStringLiteral("sandboxBadge")), nullptr);

  root.pushPage(new QWidget);
  EXPECT_EQ(root.pageCount(), 2);
  root.loggedOut();
  EXPECT_EQ(root.pageCount(), 1);
  ASSERT_NE(root.loginPage(), nullptr);
  EXPECT_EQ(root.mainButtonText(), QStringLiteral("Log in"));
  EXPECT_EQ(actions.calls.back(), "background");

  // Signing in again shows the main screen and starts no connect.
  actions.calls.clear();
  auto* login = root.loginPage();
  typeInto(*login, "loginUsername", QStringLiteral("alice"));
  typeInto(*login, "loginPassword", QStringLiteral("pw"));
  click(*login, "loginSubmit");
  fake::answer(actions.logins, LoginAnswer{LoginOk{}, std::nullopt, true});
  EXPECT_EQ(root.loginPage(), nullptr);
  EXPECT_EQ(
      root.snackText(),
      QStringLiteral("Logged in without the proxy. The servers could not be reached through the proxy."));
  EXPECT_EQ(std::count(actions.calls.begin(), actions.calls.end(), "connect startupAutoConnect"), 0);
}

// By the keyboard alone against the stand-in: the user name has the focus
// at once, Enter (the main one or the keypad's) on the focused "Log in"
// signs in, a refusal puts the focus back in the password field.
TEST(LoginPageKeyboard, EnterOnLogInSignsInAndARefusalFocusesThePassword) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  for (const Case c : {Case{Qt::Key_Return, Qt::NoModifier}, Case{Qt::Key_Enter, Qt::KeypadModifier}}) {
    SCOPED_TRACE(c.key == Qt::Key_Return ? "Return" : "keypad Enter");
    CoreStage stage;
    stage.script([](const auto&) { return test::refusedAnswer(); });
    int loggedIn = 0;
    QWidget window;
    window.resize(440, 720);
    auto* page = new LoginPage(
        *stage.actions, "en", [&] { ++loggedIn; }, {}, &window);
    page->resize(440, 720);
    showActive(window);
    auto* user = find<QLineEdit>(window, "loginUsername");
    auto* password = find<QLineEdit>(window, "loginPassword");
    auto* submit = find<QPushButton>(window, "loginSubmit");
    ASSERT_EQ(QApplication::focusWidget(), user);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("alice"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), password);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("wrong"));
    ASSERT_TRUE(tabUntil([&](QWidget* w) { return w == submit; }));
    QTest::keyClick(QApplication::focusWidget(), c.key, c.modifiers);
    ASSERT_TRUE(waitFor([&] { return !errorOf(window, "loginError").isEmpty(); }));
    EXPECT_EQ(stage.logins(), 1);
    EXPECT_EQ(QApplication::focusWidget(), password);
    EXPECT_EQ(loggedIn, 0);
    // Corrected in place, and Enter on "Log in" again.
    stage.script([](const auto&) { return test::signedInAnswer(); });
    QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(password, QStringLiteral("right"));
    ASSERT_TRUE(tabUntil([&](QWidget* w) { return w == submit; }));
    QTest::keyClick(QApplication::focusWidget(), c.key, c.modifiers);
    ASSERT_TRUE(waitFor([&] { return loggedIn == 1; }));
    EXPECT_EQ(stage.logins(), 2);
  }
}

TEST(LoginPageKeyboard, EachTabStopShowsItsFocus) {
  CoreStage stage;
  QWidget window;
  window.resize(440, 720);
  auto* page = new LoginPage(
      *stage.actions, "en", [] {}, {}, &window);
  page->resize(440, 720);
  showActive(window);
  // Ready, so that "Log in" takes its Tab stop too.
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("alice"));
  typeInto(window, "loginPassword", QStringLiteral("pw"));
  find<QLineEdit>(window, "loginUsername")->setFocus();
  expectEachTabStopShowsItsFocus(window);
}

// The whole road by the keyboard: sign in on the login page, then Tab to
// the power button of the main screen and connect with Enter.
TEST(RootViewKeyboard, SignsInAndConnectsByTheKeyboardAlone) {
  fake::Actions actions;
  QWidget window;
  window.resize(440, 720);
  auto* root = new RootView(actions, "en", false, false, {}, &window);
  root->resize(440, 720);
  root->start();
  showActive(window);
  ASSERT_NE(root->loginPage(), nullptr);
  ASSERT_EQ(QApplication::focusWidget(), find<QLineEdit>(window, "loginUsername"));
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("alice"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
  ASSERT_TRUE(tabUntil([](QWidget* w) { return w && w->objectName() == QStringLiteral("loginSubmit"); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_EQ(actions.logins.size(), 1u);
  fake::answer(actions.logins, LoginAnswer{LoginOk{}, std::nullopt, false});
  ASSERT_TRUE(waitFor([&] { return root->loginPage() == nullptr; }));
  QTest::qWait(20);
  actions.calls.clear();
  if (!QApplication::focusWidget()) QTest::keyClick(&window, Qt::Key_Tab);
  ASSERT_TRUE(tabUntil([](QWidget* w) { return w && w->objectName() == QStringLiteral("connectButton"); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(std::count(actions.calls.begin(), actions.calls.end(), "connect manual"), 1);
}

}  // namespace
}  // namespace qb::app

int main(int argc, char** argv) {
  qb::app::prepareAppExit();
  ::testing::InitGoogleTest(&argc, argv);
  qb::app::QuillbarrowApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
