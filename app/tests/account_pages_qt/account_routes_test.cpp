// The root view's roads to the account pages: the login page's buttons
// push the sign-up flow and the recovery page; a new account signed in
// turns the root to the app underneath while the flow shows its last step;
// the created step's name goes back into the login page.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "app/tests/account_pages/scripted_calls.hpp"
#include "app/tests/login_models/fake_actions.hpp"
#include "app/ui/kit/text_field.hpp"
#include "app/ui/recovery/recover_page.hpp"
#include "app/ui/root/root_view.hpp"
#include "app/ui/signup/register_flow_page.hpp"

namespace qb::app::testing {
namespace {

// Drives a RootView over two fakes: sign-ins collect in the fake actions and registrations in the
// script, and a test answers each by hand. The fixture wires both into the root, then shows and
// starts it. openSignUp goes from the login page to a registration that has just been answered,
// which leaves a sign-in pending. The tests answer that one and read the page stack, after a round
// of the event loop wherever they count pages.
struct Root {
  fake::Actions actions;
  ScriptedCalls script;
  // Declared after the actions it is built on, so it is destroyed before them.
  RootView root{actions, "en", false, false};
  Root() {
    AccountCalls calls = script.calls();
    // The sign-in through the pages' actions, as the app's calls make it.
    calls.login = [this](std::string user, std::string password, AccountCalls::Answer<LoginResult> answer) {
      // The fake answers with a whole LoginAnswer, while the flow waits for its result only, so
      // the rest is dropped here.
      actions.login(std::move(user), std::move(password),
                    [answer = std::move(answer)](LoginAnswer a) { answer(std::move(a.result)); });
    };
    root.setAccountCalls(std::move(calls));
    root.resize(460, 780);
    root.show();
    root.start();
  }
  QWidget* top() { return root.findChild<QStackedWidget*>()->currentWidget(); }
  // A missing button ends only this helper, since ASSERT returns from the function it stands in;
  // the test itself goes on with a recorded failure.
  void click(QWidget* parent, const char* key) {
    auto* button = parent->findChild<QAbstractButton*>(QString::fromLatin1(key));
    ASSERT_NE(button, nullptr) << key;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  RegisterFlowPage* openSignUp() {
    click(root.loginPage(), "loginCreateAccount");
    auto* page = qobject_cast<RegisterFlowPage*>(top());
    EXPECT_NE(page, nullptr);
    QTest::keyClicks(page->findChild<TextField*>(QStringLiteral("registerEmail"))->edit(),
                     QStringLiteral("a@b.c"));
    QTest::keyClicks(page->findChild<TextField*>(QStringLiteral("registerUsername"))->edit(),
                     QStringLiteral("ana"));
    QTest::keyClicks(page->findChild<TextField*>(QStringLiteral("registerPassword"))->edit(),
                     QStringLiteral("pw"));
    page->findChild<QAbstractButton*>(QStringLiteral("registerTerms"))->setChecked(true);
    click(page, "registerSubmit");
    // The answered name differs from the typed "ana", so a test can tell which of the two the flow
    // carries on.
    script.registerAnswers.back()(WriteOk<Registration>{Registration{"ana.srv"}});
    return page;
  }
};

TEST(AccountRoutes, ASignedInNewAccountShowsDoneOverTheApp) {
  Root r;
  RegisterFlowPage* page = r.openSignUp();
  // The registration's answer alone has started the sign-in; nothing was clicked for it.
  ASSERT_EQ(r.actions.logins.size(), 1u);
  fake::answer(r.actions.logins, LoginAnswer{LoginOk{}, std::nullopt, false});
  QCoreApplication::processEvents();
  EXPECT_EQ(r.root.model().screen(), TopScreen::main);
  ASSERT_EQ(r.top(), page);  // still on top, at its last step
  EXPECT_EQ(page->model().step(), RegisterStep::done);
  r.click(page, "registerStart");
  QCoreApplication::processEvents();
  // Closing the flow leaves one page, the app that was already put underneath it.
  EXPECT_EQ(r.root.pageCount(), 1);
  EXPECT_EQ(r.top()->objectName(), "main");
}

TEST(AccountRoutes, TheCreatedStepsNameGoesBackIntoTheLoginPage) {
  Root r;
  RegisterFlowPage* page = r.openSignUp();
  // The account exists but its sign-in got no answer, so the flow stops at the created step and
  // the root keeps its login page.
  fake::answer(r.actions.logins, LoginAnswer{AccountUnreachable{AccountFailure{FailureKind::other, "busy"}},
                                             std::nullopt, false});
  ASSERT_EQ(page->model().step(), RegisterStep::created);
  r.click(page, "pageBack");
  QCoreApplication::processEvents();
  EXPECT_EQ(r.root.pageCount(), 1);
  ASSERT_NE(r.root.loginPage(), nullptr);
  // The field holds the name from the registration's answer, not the "ana" typed into the form.
  EXPECT_EQ(r.root.loginPage()->findChild<QLineEdit*>(QStringLiteral("loginUsername"))->text(), "ana.srv");
}

TEST(AccountRoutes, RecoveryOpensFollowsTheLanguageAndBackCloses) {
  Root r;
  r.click(r.root.loginPage(), "loginForgotPassword");
  ASSERT_NE(qobject_cast<RecoverPage*>(r.top()), nullptr);
  r.root.setLanguage("ro");
  // The page was opened in English and stays open, so its texts must change in place.
  EXPECT_EQ(r.top()->findChild<QLabel*>(QStringLiteral("recoverTitle"))->text(), "Recuperează parola");
  r.click(r.top(), "pageBack");
  QCoreApplication::processEvents();
  EXPECT_EQ(r.root.pageCount(), 1);
}

}  // namespace
}  // namespace qb::app::testing
