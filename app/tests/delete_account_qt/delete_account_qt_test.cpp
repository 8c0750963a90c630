// The deletion page on Qt's offscreen platform, clicked by its keys, over
// the real core calls, the write API and the HTTPS stand-in: the enabled
// rule, the busy state, the wrong password under the field, the scheduled
// view and the cancelled card, missing credentials, and back while a
// request runs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <memory>

#include "app/runtime/exit_threads.hpp"
#include "app/tests/delete_account/delete_core.hpp"
#include "app/ui/account/account_widgets.hpp"
#include "app/ui/account/delete_account_page.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/card.hpp"
#include "app/ui/kit/password_field.hpp"

namespace qb::app::testing {
namespace {

// The page takes its texts by reference, so both languages live at file scope, where they outlast
// the stage of each test.
const AppLocalizationsEn kDeleteQtEn;
const AppLocalizationsRo kDeleteQtRo;

// The page turns this date into "19.01.2027". The flag matters by its presence: with "mailed"
// false the mail note shows, while an answer that leaves the field out shows no note.
const std::string kDeleteQtScheduled = R"({"type":"success","scheduled_for":"2027-01-19","mailed":false})";

// One page over a running core, built anew for each test. Members are destroyed in reverse order,
// so the page goes first, then the core, and the queue object last; keep the declarations in this
// order.
struct DeletePageStage {
  // The pages' queue outlives the core, whose thread may still queue to it.
  QObject pages;
  AccountCore core;
  std::unique_ptr<DeleteAccountPage> page;
  int finished = 0;

  explicit DeletePageStage(const AppLocalizations& texts = kDeleteQtEn) {
    // Saved before the page exists, so no call can be reading the store meanwhile. It differs from
    // the passwords the tests type, which go into the page's own field.
    core.storeCredentials("ana", "stored-pw");
    page = std::make_unique<DeleteAccountPage>(core.calls(queuedTo(&pages)), texts);
    QObject::connect(page.get(), &DeleteAccountPage::finished, &pages, [this] { ++finished; });
    page->resize(460, 640);
    page->show();
  }
  template <class W>
  W* find(const char* key) const {
    // Matches on both the object name and the widget type. A miss is recorded with the key, and
    // null is returned.
    auto* w = page->findChild<W*>(QString::fromLatin1(key));
    EXPECT_NE(w, nullptr) << key;
    return w;
  }
  PasswordField* password() const { return find<PasswordField>("deletePassword"); }
  QCheckBox* ack() const { return find<QCheckBox>("deleteAck"); }
  BusyButton* submit() const { return find<BusyButton>("deleteSubmit"); }
  BusyButton* cancel() const { return find<BusyButton>("deleteCancelButton"); }
  // Page 0 of the stack is the form, page 1 the scheduled view.
  bool scheduledShown() const { return find<QStackedWidget>("deleteViews")->currentIndex() == 1; }
  void fill(const char* typed) {
    QTest::keyClicks(password()->edit(), QString::fromUtf8(typed));
    // The click lands near the left edge, on the tick box itself, not at the widget's centre. It
    // toggles, and the keys above add to what is there, so fill() expects an empty field and an
    // unticked box.
    QTest::mouseClick(ack(), Qt::LeftButton, {}, QPoint(8, ack()->height() / 2));
  }
  // Presses and waits for the answer.
  void press(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    // The answer comes back through the pages' queue, which runs only when events are processed.
    // The model is therefore still busy here, however fast the service answers.
    ASSERT_TRUE(page->model().busy());
    // Waiting runs the event loop, which delivers the answer. The 20 seconds are only an upper
    // limit; the wait ends as soon as the model is idle.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !page->model().busy(); }, 20000));
  }
  QLabel* label(const char* key) const { return find<QLabel>(key); }
};

TEST(DeleteAccountPage, DeleteIsEnabledByATypedPasswordAndTheTick) {
  DeletePageStage s;
  EXPECT_FALSE(s.submit()->isEnabled());
  QTest::keyClicks(s.password()->edit(), QStringLiteral("  "));
  EXPECT_FALSE(s.submit()->isEnabled());
  QTest::mouseClick(s.ack(), Qt::LeftButton, {}, QPoint(8, s.ack()->height() / 2));
  ASSERT_TRUE(s.ack()->isChecked());
  // The two blanks were not enough on their own; it took the tick as well. The password is not
  // trimmed before the check.
  EXPECT_TRUE(s.submit()->isEnabled());  // blanks count as typed
  // The box's text wraps in a label of its own, and a click there ticks too.
  QTest::mouseClick(s.label("deleteAckLabel"), Qt::LeftButton);
  // The box was ticked, so this click on the label unticks it, and the button follows at once.
  EXPECT_FALSE(s.ack()->isChecked());
  EXPECT_FALSE(s.submit()->isEnabled());
  // The eye shows the password and hides it again.
  EXPECT_EQ(s.password()->edit()->echoMode(), QLineEdit::Password);
  s.password()->eyeAction()->trigger();
  EXPECT_FALSE(s.page->model().passwordHidden());
  EXPECT_EQ(s.password()->edit()->echoMode(), QLineEdit::Normal);
  s.password()->eyeAction()->trigger();
  EXPECT_TRUE(s.page->model().passwordHidden());
}

TEST(DeleteAccountPage, AWrongPasswordStaysUnderTheFieldWithTheTextInPlace) {
  DeletePageStage s(kDeleteQtRo);
  // The refusal code decides where the text goes: this one belongs to the password field, so the
  // form's general error line stays hidden below.
  s.core.script(
      [](const qb::testing::CapturedRequest&) { return deleteAnswerRefused(403, "password_invalid"); });
  s.fill("wrong pw");
  QTest::mouseClick(s.submit(), Qt::LeftButton);
  // While the call runs the inputs stay, disabled, and the button spins.
  EXPECT_TRUE(s.submit()->busy());
  EXPECT_FALSE(s.password()->isEnabled());
  EXPECT_FALSE(s.ack()->isEnabled());
  // Up to here no events were waited for, so the busy checks above cannot race with the answer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !s.page->model().busy(); }, 20000));
  EXPECT_EQ(s.password()->error(), QStringLiteral("Parolă greșită."));
  EXPECT_EQ(s.password()->text(), QStringLiteral("wrong pw"));
  EXPECT_TRUE(s.ack()->isChecked());
  EXPECT_TRUE(s.password()->isEnabled());
  EXPECT_TRUE(s.submit()->isEnabled());
  EXPECT_FALSE(s.label("deleteFormError")->isVisible());
}

TEST(DeleteAccountPage, ScheduledThenCancelledThenScheduledAgain) {
  DeletePageStage s;
  s.core.script([](const qb::testing::CapturedRequest& r) {
    // One script serves both calls and tells them apart by the end of the request's path.
    return r.target.ends_with("delete-cancel") ? deleteAnswerOk(R"({"type":"success"})")
                                               : deleteAnswerOk(kDeleteQtScheduled);
  });
  s.fill("pw");
  s.press(s.submit());
  ASSERT_TRUE(s.scheduledShown());
  EXPECT_EQ(s.label("deleteDateLine")->text(), QStringLiteral("Your account will be deleted on 19.01.2027."));
  EXPECT_TRUE(s.label("deleteMailNote")->isVisible());
  EXPECT_GE(s.cancel()->height(), 52);
  // The focused widget of the form is now hidden, so the focus has to move to the new view's
  // button.
  EXPECT_TRUE(s.cancel()->hasFocus());

  s.press(s.cancel());
  ASSERT_FALSE(s.scheduledShown());
  EXPECT_TRUE(s.find<Card>("deleteCancelledCard")->isVisible());
  EXPECT_EQ(s.label("deleteCancelledLine")->text(),
            QStringLiteral("Deletion cancelled. Your account stays."));
  // A successful cancel empties the form. The second fill() below relies on that: a box still
  // ticked would be unticked by its click.
  EXPECT_TRUE(s.password()->text().isEmpty());
  EXPECT_FALSE(s.ack()->isChecked());
  EXPECT_FALSE(s.submit()->isEnabled());

  s.fill("pw");
  s.press(s.submit());
  ASSERT_TRUE(s.scheduledShown());
  // Replaced between two presses, while no request is running, so only the next cancel sees the
  // refusal.
  s.core.script(
      [](const qb::testing::CapturedRequest&) { return deleteAnswerRefused(409, "nothing_to_cancel"); });
  s.press(s.cancel());
  // A refused cancel still leads back to the form, since nothing is scheduled any more. It shows
  // the error line in place of the cancelled card.
  ASSERT_FALSE(s.scheduledShown());
  EXPECT_FALSE(s.find<Card>("deleteCancelledCard")->isVisible());
  EXPECT_EQ(s.label("deleteFormError")->text(), QStringLiteral("No deletion is scheduled."));
}

TEST(DeleteAccountPage, AnAnswerWithoutDateOrMailFlagShowsNeitherLine) {
  DeletePageStage s;
  // Success alone is enough for the scheduled view; the date and the mail flag are optional parts
  // of the answer.
  s.core.script([](const qb::testing::CapturedRequest&) { return deleteAnswerOk(R"({"type":"success"})"); });
  s.fill("pw");
  s.press(s.submit());
  ASSERT_TRUE(s.scheduledShown());
  EXPECT_FALSE(s.label("deleteDateLine")->isVisible());
  EXPECT_FALSE(s.label("deleteMailNote")->isVisible());
  EXPECT_TRUE(s.cancel()->isEnabled());
}

TEST(DeleteAccountPage, MissingCredentialsShowTheSignInTextAndSendNothing) {
  DeletePageStage s;
  // Undoes the save made by the stage, before the first call reads the store.
  s.core.clearCredentials();
  s.fill("pw");
  s.press(s.submit());
  EXPECT_FALSE(s.scheduledShown());
  EXPECT_TRUE(s.label("deleteFormError")->isVisible());
  EXPECT_EQ(s.label("deleteFormError")->text(), QStringLiteral("Wrong username or password."));
  // The missing sign-in is found before anything is sent. The page still went through its busy
  // state, as press() checks, and got its answer through the queue.
  EXPECT_TRUE(s.core.requests().empty());
}

TEST(DeleteAccountPage, BackWhileARequestRunsClosesAndTheAnswerIsDropped) {
  DeletePageStage s;
  s.core.script([](const qb::testing::CapturedRequest&) { return deleteAnswerOk(kDeleteQtScheduled); });
  s.fill("pw");
  QTest::mouseClick(s.submit(), Qt::LeftButton);
  QTest::mouseClick(s.find<QWidget>("pageBack"), Qt::LeftButton);
  // A second back after the click on the arrow. The page has already closed, so finished must stay
  // at 1.
  s.page->requestBack();
  EXPECT_EQ(s.finished, 1);
  // Processes events long enough for the late answer to arrive. Without this wait the checks below
  // would pass before there was anything to drop.
  QTest::qWait(300);  // the answer, queued to the pages, is dropped there
  EXPECT_FALSE(s.scheduledShown());
  // Closing wipes the typed password from the model as well as from the field.
  EXPECT_TRUE(s.page->model().password().empty());
  EXPECT_TRUE(s.password()->text().isEmpty());
  // The page is destroyed while the core still runs; the wait after it lets whatever is still
  // queued run with no page there.
  s.page.reset();
  QTest::qWait(50);
}

}  // namespace
}  // namespace qb::app::testing

int main(int argc, char** argv) {
  qb::app::prepareAppExit();
  // Widgets need a QApplication, so it is made before any test runs and lives until the last one
  // has finished.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
