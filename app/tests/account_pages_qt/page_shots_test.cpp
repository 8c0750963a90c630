// The pictures of the sign-in pages: each step of the sign-up flow and both
// views of the recovery page, in both languages and both looks, drawn on a
// real X display (Xvfb) and saved as PNG files in the folder QB_APP_SHOTS
// names. Skipped without that folder (the offscreen run).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/tests/account_pages/scripted_calls.hpp"
#include "app/tests/login_models/fake_actions.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/kit/text_field.hpp"
#include "app/ui/login/login_page.hpp"
#include "app/ui/proxy/proxy_sheet.hpp"
#include "app/ui/recovery/recover_page.hpp"
#include "app/ui/signup/register_flow_page.hpp"

namespace qb::app::testing {
namespace {

// Brings each page into the state to be pictured by typing, clicking and answering the pending
// call, then grabs its window from the screen. A test hands its drawing steps to
// eachLanguageAndLook, which runs them once for each of the four pairings of language and look, so
// every picture name gives four files. The steps build their pages and fakes anew on each run,
// after the colours are applied. Each test checks the folder first, because saveShot builds its
// path from it unchecked.
const AppLocalizationsEn kShotsEn;
const AppLocalizationsRo kShotsRo;

// The name goes into the picture's file name, so it must differ between looks or one picture would
// overwrite the other.
struct Look {
  const char* name;
  const ThemeColors* colors;
};
const Look kLooks[] = {{"light", &kLightColors}, {"dark", &kDarkColors}};

// An empty variable counts as unset, so callers need only test for null.
const char* shotsFolder() {
  const char* folder = std::getenv("QB_APP_SHOTS");
  return folder && *folder ? folder : nullptr;
}

// A failed ASSERT in here leaves this function only: the test is marked as failed and goes on to
// its next picture.
void saveShot(QWidget& window, const std::string& name) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(300);  // the step's fade is over
  const QString path = QString::fromUtf8(shotsFolder()) + QStringLiteral("/") + QString::fromStdString(name);
  // This reads the pixels shown on the screen, which is why the window must be exposed first.
  // save() answers false when the file can't be written, so a missing folder fails the test.
  ASSERT_TRUE(window.screen()->grabWindow(window.winId()).save(path));
  std::printf("screenshot: %s\n", path.toUtf8().constData());
}

// Each language and look in turn: `draw` gets them and the file name's tail.
void eachLanguageAndLook(const std::function<void(const AppLocalizations&, const std::string&)>& draw) {
  // The casts give both entries one type; a braced list of two different pointer types would not
  // compile in a range-for.
  for (const AppLocalizations* texts :
       {static_cast<const AppLocalizations*>(&kShotsEn), static_cast<const AppLocalizations*>(&kShotsRo)})
    for (const Look& look : kLooks) {
      AppTheme::applyColors(*look.colors);
      // With a locale name of "en" and the dark look the tail is "-en-dark.png", and the picture
      // "login" becomes "login-en-dark.png".
      draw(*texts, "-" + std::string(texts->localeName()) + "-" + look.name + ".png");
    }
  // The colours are shared by the whole process, so they are set back to light for whatever runs
  // next.
  AppTheme::applyColors(kLightColors);
}

// The key names the kit's TextField, and the keys go to the line edit inside it.
void typeInto(QWidget& page, const char* key, const char* text) {
  QTest::keyClicks(page.findChild<TextField*>(QString::fromLatin1(key))->edit(), QString::fromUtf8(text));
}

void fillForm(RegisterFlowPage& page) {
  typeInto(page, "registerEmail", "ana@example.com");
  typeInto(page, "registerUsername", "ana");
  typeInto(page, "registerPassword", "pw-123456");
  page.findChild<QCheckBox*>(QStringLiteral("registerTerms"))->setChecked(true);
}

TEST(PageShots, SignUpSteps) {
  if (!shotsFolder()) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  eachLanguageAndLook([](const AppLocalizations& texts, const std::string& tail) {
    ScriptedCalls script;
    {
      // The sign-up needs two pages, as the created and the done step are two different ends of
      // one flow. The block destroys the first page before the second is built.
      RegisterFlowPage page(
          script.calls(), [] {}, UrlLauncher{}, texts);
      page.resize(460, 780);
      page.show();
      fillForm(page);
      saveShot(page, "signup-account" + tail);
      page.findChild<QWidget*>(QStringLiteral("registerSubmit"))->setFocus();
      QTest::mouseClick(page.findChild<QWidget*>(QStringLiteral("registerSubmit")), Qt::LeftButton);
      // One error for each of the three typed fields, so the picture shows them all at once. The
      // form stays open and can be sent again.
      script.registerAnswers.back()(WriteInvalid{
          {{"mail", "mail_taken"}, {"username", "username_invalid"}, {"pass1", "password_too_short"}}});
      saveShot(page, "signup-account-errors" + tail);
      QTest::mouseClick(page.findChild<QWidget*>(QStringLiteral("registerSubmit")), Qt::LeftButton);
      // The second submit added a new pending answer; back() picks that one and not the one
      // already used above.
      script.registerAnswers.back()(WriteOk<Registration>{Registration{"ana"}});
      script.loginAnswers.back()(AccountUnreachable{AccountFailure{FailureKind::other, "busy"}});
      saveShot(page, "signup-created" + tail);
    }
    RegisterFlowPage page(
        script.calls(), [] {}, UrlLauncher{}, texts);
    page.resize(460, 780);
    page.show();
    fillForm(page);
    QTest::mouseClick(page.findChild<QWidget*>(QStringLiteral("registerSubmit")), Qt::LeftButton);
    script.registerAnswers.back()(WriteOk<Registration>{Registration{"ana"}});
    // This time the sign-in succeeds, which takes the flow past the created step to done.
    script.loginAnswers.back()(LoginOk{});
    saveShot(page, "signup-done" + tail);
  });
}

TEST(PageShots, RecoveryViews) {
  if (!shotsFolder()) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  eachLanguageAndLook([](const AppLocalizations& texts, const std::string& tail) {
    ScriptedCalls script;
    RecoverPage page(script.calls(), texts);
    page.resize(460, 560);
    page.show();
    typeInto(page, "recoverIdent", "ana@example.com");
    QTest::mouseClick(page.findChild<QWidget*>(QStringLiteral("recoverSend")), Qt::LeftButton);
    // A failed send keeps the form on show with its error, so the same button can be clicked again
    // for the second picture.
    script.recoverAnswers.back()(WriteUnreachable{AccountFailure{FailureKind::socket, "refused"}});
    saveShot(page, "recover-form" + tail);
    QTest::mouseClick(page.findChild<QWidget*>(QStringLiteral("recoverSend")), Qt::LeftButton);
    script.recoverAnswers.back()(WriteOk<WriteNothing>{});
    saveShot(page, "recover-sent" + tail);
  });
}

TEST(PageShots, LoginPageAndProxySheet) {
  if (!shotsFolder()) GTEST_SKIP() << "QB_APP_SHOTS names no folder";
  eachLanguageAndLook([](const AppLocalizations& texts, const std::string& tail) {
    fake::Actions actions;
    const std::string language(texts.localeName());
    LoginPage page(actions, language, [] {});
    page.resize(460, 780);
    page.show();
    saveShot(page, "login" + tail);
    BottomSheet* sheet = showProxySheet(actions, language, &page);
    while (!actions.reads.empty()) fake::answer(actions.reads, StoredProxy{"proxy.example.com:3128", "ana"});
    while (!actions.passwords.empty()) fake::answer(actions.passwords, std::optional<std::string>());
    // The loops above have answered the reads and passwords still waiting, so the sheet shows a
    // stored proxy with a user name and no stored password.
    saveShot(page, "proxy-sheet" + tail);
    // Ends the sheet while the page and the actions it was given still exist; both go at the end
    // of this function.
    sheet->finish();
  });
}

}  // namespace
}  // namespace qb::app::testing
