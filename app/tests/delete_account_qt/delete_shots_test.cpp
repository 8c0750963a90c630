// The pictures of the deletion page: the form, the form with a wrong
// password, the scheduled view (date line and e-mail note) and the form
// with the cancelled card, in English and Romanian in the light look, drawn
// on a real X display (Xvfb). Saved in the folder QB_APP_SHOTS names and
// compared with the references in QB_DELETE_SHOT_REFS;
// QB_DELETE_SHOTS_UPDATE=1 writes the references instead
// (update_shots.sh). Skipped without a shots folder (the offscreen run).

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTest>
#include <string>

#include "app/tests/shot_check.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/account/delete_account_page.hpp"
#include "app/ui/kit/password_field.hpp"

namespace qb::app::testing {
namespace {

// Calls that answer at once with the test's results.
struct DeleteShotCalls {
  WriteResult<DeleteRequestResult> deleteAnswer = WriteOk<DeleteRequestResult>{};
  WriteResult<WriteNothing> cancelAnswer = WriteOk<WriteNothing>{};

  AccountCalls calls() {
    AccountCalls c;
    c.deleteRequest = [this](bool, std::string, AccountCalls::StoredAnswer<DeleteRequestResult> answer) {
      answer(deleteAnswer);
    };
    c.deleteCancel = [this](AccountCalls::StoredAnswer<WriteNothing> answer) { answer(cancelAnswer); };
    return c;
  }
};

void deleteShot(QWidget& page, const std::string& name) {
  QTest::qWait(300);  // the view's fade is over
  checkWindowShot(page, name, "QB_DELETE_SHOT_REFS", "QB_DELETE_SHOTS_UPDATE",
                  "app/tests/delete_account_qt/update_shots.sh");
}

void deleteShotFill(QWidget& page) {
  QTest::keyClicks(page.findChild<PasswordField*>(QStringLiteral("deletePassword"))->edit(),
                   QStringLiteral("secret-pw"));
  page.findChild<QCheckBox*>(QStringLiteral("deleteAck"))->setChecked(true);
}

void deleteShotPress(QWidget& page, const char* key) {
  QTest::mouseClick(page.findChild<QWidget*>(QString::fromLatin1(key)), Qt::LeftButton);
}

TEST(DeleteShots, EveryViewInBothLanguages) {
  if (!shotEnvFolder("QB_APP_SHOTS")) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  AppTheme::applyColors(kLightColors);
  const AppLocalizationsEn en;
  const AppLocalizationsRo ro;
  for (const AppLocalizations* texts : {static_cast<const AppLocalizations*>(&en),
                                        static_cast<const AppLocalizations*>(&ro)}) {
    SCOPED_TRACE(std::string(texts->localeName()));
    const std::string tail = "-" + std::string(texts->localeName()) + "-light.png";
    DeleteShotCalls script;
    DeleteAccountPage page(script.calls(), *texts);
    page.resize(460, 640);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    deleteShotFill(page);
    deleteShot(page, "delete-form" + tail);
    script.deleteAnswer = WriteRefused{"password_invalid", {}, {}, {}};
    deleteShotPress(page, "deleteSubmit");
    deleteShot(page, "delete-form-error" + tail);
    script.deleteAnswer =
        WriteOk<DeleteRequestResult>{DeleteRequestResult{std::chrono::year_month_day{
                                                             std::chrono::year{2027} / 1 / 19},
                                                         false}};
    deleteShotPress(page, "deleteSubmit");
    deleteShot(page, "delete-scheduled" + tail);
    deleteShotPress(page, "deleteCancelButton");
    deleteShot(page, "delete-cancelled" + tail);
  }
}

}  // namespace
}  // namespace qb::app::testing
