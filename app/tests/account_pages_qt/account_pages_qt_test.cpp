// The sign-up and recovery pages on Qt's offscreen platform, against the
// HTTPS stand-in of the account service on a core thread of their own:
// typing, the buttons' state, what the service receives, each answer's
// texts in both languages, back while busy and answers after closing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <memory>

#include "app/runtime/app_errors.hpp"
#include "app/runtime/exit_threads.hpp"
#include "app/tests/account_pages_qt/account_core.hpp"
#include "app/ui/account/account_support.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/password_field.hpp"
#include "app/ui/kit/text_field.hpp"
#include "app/ui/recovery/recover_page.hpp"
#include "app/ui/signup/register_flow_page.hpp"

namespace qb::app::testing {

// Walks the body pair by pair, cut at &, and decodes the value of the first pair whose name
// matches; names are compared as sent, without decoding. For b in a=1&b=x%40y the first pair ends
// at 3, the next starts at 4, and the result is x@y. A missing name gives none, which differs from
// a field sent empty.
std::optional<std::string> formField(const std::string& body, const std::string& name) {
  std::size_t at = 0;
  while (at <= body.size()) {
    // The last pair has no & after it: find gives npos, which min turns into the body's length. at
    // then becomes one past that length and ends the loop.
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    // Without an = the whole pair is the name, since substr up to npos takes everything, and the
    // value is empty.
    if (pair.substr(0, eq) == name) {
      std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), value;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Form encoding writes a blank as + and a real plus sign as %2B, so + must be replaced
        // here and not after the percent decoding.
        if (raw[i] == '+') {
          value += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          // Two hex digits make one byte, so %40 gives 64, the @ sign, and UTF-8 letters come back
          // byte by byte. A % with fewer than two characters after it fails the bound above and is
          // copied as it stands.
          value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          value += raw[i];
        }
      }
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

namespace {

using qb::testing::CapturedRequest;
using qb::testing::HttpsStandIn;

const AppLocalizationsEn kEn;
const AppLocalizationsRo kRo;

// Polls while running the event loop: qWait processes events, without which answers queued for the
// pages' thread would not be delivered. Returns false after ms, so a missing answer fails the test
// instead of hanging it.
bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QTest::qWait(10);
  }
  return true;
}

std::string ok(const std::string& body) { return HttpsStandIn::answer(200, "OK", body); }
std::string signedIn() {
  return ok(R"({"type":"success","status":"Active","sessions":1,"servers_rev":"r1","features":[]})");
}

// Register, recover and sign-in answers by path.
AccountCore::Responder service(std::optional<std::string> registerAnswer,
                               std::optional<std::string> recoverAnswer = {}) {
  // Runs on the core thread with AccountCore's mutex held, so it must not call the core's locking
  // methods such as requests(). Paths are matched by prefix. An answer of none leaves the request
  // unanswered, and the call stays in flight.
  return [registerAnswer, recoverAnswer](const CapturedRequest& r) -> std::optional<std::string> {
    if (r.target.find("/api/app/register") == 0) return registerAnswer;
    if (r.target.find("/api/app/recover") == 0) return recoverAnswer;
    if (r.target.find("/api_login.php") == 0) return signedIn();
    return HttpsStandIn::answer(404, "Not Found", "{}");
  };
}

std::vector<CapturedRequest> requestsTo(AccountCore& core, const std::string& path) {
  std::vector<CapturedRequest> out;
  for (auto& r : core.requests())
    if (r.target.find(path) == 0) out.push_back(r);
  return out;
}

// Members are destroyed from the bottom up: first the page, then the core, whose destructor joins
// its thread, then pages, the object the answers are queued to. Keep this order, so that pages
// exists for as long as the core thread runs.
struct SignUp {
  QObject pages;
  AccountCore core;
  int signedIn = 0;
  std::vector<QString> results;
  std::unique_ptr<RegisterFlowPage> page;

  explicit SignUp(const AppLocalizations& texts = kEn) {
    page = std::make_unique<RegisterFlowPage>(
        core.calls(&pages), [this] { ++signedIn; }, UrlLauncher{}, texts);
    QObject::connect(page.get(), &RegisterFlowPage::finished, &pages,
                     [this](const QString& name) { results.push_back(name); });
    page->resize(420, 760);
    page->show();
  }
  // EXPECT does not stop the test, so a wrong key is reported here with its name before the null
  // pointer is used.
  template <class W>
  W* find(const char* key) {
    auto* w = page->findChild<W*>(QString::fromLatin1(key));
    EXPECT_NE(w, nullptr) << key;
    return w;
  }
  void type(const char* key, const char* text) {
    QTest::keyClicks(find<TextField>(key)->edit(), QString::fromUtf8(text));
  }
  // The blanks around the defaults show what is trimmed: the two names lose them on the way to the
  // service, the password keeps them.
  void fill(const char* email = "  ana@example.com ", const char* user = " ana ",
            const char* password = " pw-123456 ") {
    type("registerEmail", email);
    type("registerUsername", user);
    type("registerPassword", password);
    find<QCheckBox>("registerTerms")->setChecked(true);
  }
  BusyButton* submit() { return find<BusyButton>("registerSubmit"); }
  // A hidden label counts as empty even when it still holds an old text. isVisibleTo asks about
  // the label's state inside the page, so it does not depend on the page itself being shown.
  QString visibleText(const char* key) {
    auto* label = find<QLabel>(key);
    return label->isVisibleTo(page.get()) ? label->text() : QString();
  }
};

TEST(RegisterFlowPage, SignsTheNewAccountInUnderTheServicesName) {
  SignUp s;
  s.core.script(service(ok(R"({"type":"success","user":"ana.srv"})")));
  EXPECT_FALSE(s.submit()->isEnabled());
  s.fill();
  ASSERT_TRUE(s.submit()->isEnabled());
  QTest::mouseClick(s.submit(), Qt::LeftButton);
  EXPECT_TRUE(s.submit()->busy());
  EXPECT_FALSE(s.find<TextField>("registerEmail")->isEnabled());
  // Covers both calls: done is reached after the registration and the sign-in have been answered.
  ASSERT_TRUE(waitUntil([&] { return s.page->model().step() == RegisterStep::done; }));
  EXPECT_EQ(s.signedIn, 1);

  const auto registers = requestsTo(s.core, "/api/app/register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(formField(registers[0].body, "mail"), "ana@example.com");
  EXPECT_EQ(formField(registers[0].body, "username"), "ana");
  EXPECT_EQ(formField(registers[0].body, "pass1"), " pw-123456 ");
  EXPECT_EQ(formField(registers[0].body, "terms"), "1");
  EXPECT_EQ(formField(registers[0].body, "lang"), "en");
  const auto logins = requestsTo(s.core, "/api_login.php");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_NE(logins[0].body.find("ana.srv"), std::string::npos);

  EXPECT_TRUE(s.find<QWidget>("doneStep")->isVisible());
  EXPECT_EQ(s.find<QLabel>("onbBarTitle")->text(), "Your account is ready");
  QTest::mouseClick(s.find<QPushButton>("registerStart"), Qt::LeftButton);
  ASSERT_EQ(s.results.size(), 1u);
  // After a sign-in there is no name to hand back; the created step, in contrast, finishes with
  // one.
  EXPECT_TRUE(s.results[0].isEmpty());
}

// The first keys typed go to the e-mail field: it has the focus from the
// page's first show, before any click.
TEST(RegisterFlowPage, TheFirstFieldHasTheFocusAtTheFirstShow) {
  QWidget window;
  window.resize(420, 760);
  AccountCore core;
  QObject pages;
  auto* page = new RegisterFlowPage(
      core.calls(&pages), [] {}, UrlLauncher{}, kEn, &window);
  page->resize(420, 760);
  window.show();
  window.activateWindow();
  // A widget gets the keyboard focus only in an active window, so focusWidget() is of no use
  // before this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* email = page->findChild<TextField*>(QStringLiteral("registerEmail"));
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(QApplication::focusWidget(), email->edit());
  // Keys go to whatever has the focus, not to the field by name, so a wrong focus would leave the
  // e-mail empty.
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ana@example.com"));
  EXPECT_EQ(email->edit()->text(), QStringLiteral("ana@example.com"));
}

TEST(RegisterFlowPage, ASignInRefusedAsBusyLeadsToCreatedWithTheName) {
  SignUp s(kRo);
  s.core.script(service(ok(R"({"type":"success","user":"ana.srv"})")));
  // The core then answers the sign-in itself, without sending anything to the service.
  s.core.signInBusy();
  s.fill();
  QTest::mouseClick(s.submit(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return s.page->model().step() == RegisterStep::created; }));
  EXPECT_EQ(s.signedIn, 0);
  EXPECT_EQ(formField(requestsTo(s.core, "/api/app/register").at(0).body, "lang"), "ro");
  EXPECT_TRUE(s.find<QWidget>("createdStep")->isVisible());
  EXPECT_FALSE(s.find<QWidget>("onbBarTitle")->isVisible());
  auto* back = s.find<QPushButton>("registerBackToLogin");
  EXPECT_EQ(back->text(), "Înapoi la autentificare");
  QTest::mouseClick(back, Qt::LeftButton);
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_EQ(s.results[0], "ana.srv");
}

TEST(RegisterFlowPage, FieldErrorsWithKnownAndUnknownNamesAndCodes) {
  SignUp s;
  // One answer mixes a known code, an unknown code, a field the form does not have, and a number
  // in place of a code. The unknown code and the number both give the general field text; captcha
  // is left out and does not become a form error.
  s.core.script(service(HttpsStandIn::answer(
      422, "Unprocessable",
      R"({"errors":{"mail":"mail_taken","username":"🙃 strange","captcha":"x","terms":"terms_required","pass1":7}})")));
  s.fill();
  QTest::mouseClick(s.submit(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !s.page->model().busy(); }));
  EXPECT_EQ(s.find<TextField>("registerEmail")->error(),
            "This e-mail already has an account. Log in or recover the password.");
  EXPECT_EQ(s.find<TextField>("registerUsername")->error(), "Check this field.");
  EXPECT_EQ(s.find<TextField>("registerPassword")->error(), "Check this field.");
  EXPECT_EQ(s.visibleText("registerTermsError"), "Accept the terms to create the account.");
  EXPECT_TRUE(s.visibleText("registerFormError").isEmpty());
  EXPECT_TRUE(requestsTo(s.core, "/api_login.php").empty());
  // Editable again, inputs kept; a new submit clears every message.
  EXPECT_TRUE(s.find<TextField>("registerEmail")->isEnabled());
  EXPECT_EQ(s.find<TextField>("registerEmail")->text(), "  ana@example.com ");
  s.core.script(service(std::nullopt));  // silent: the call stays in flight
  QTest::mouseClick(s.submit(), Qt::LeftButton);
  // The messages go as the call starts, since this call gets no answer.
  EXPECT_TRUE(s.find<TextField>("registerEmail")->error().isEmpty());
  EXPECT_TRUE(s.visibleText("registerTermsError").isEmpty());
  // Back is refused while the call runs.
  EXPECT_FALSE(s.page->requestBack());
  EXPECT_TRUE(s.results.empty());
}

TEST(RegisterFlowPage, EachFailureAsTheFormErrorInBothLanguages) {
  // The status counts before the body: an HTML page with 503 is a server error, while a 200 that
  // is not JSON reads as no connection. A wait that cannot be read and one that is far too long
  // both give the hour text, and an impossible date leaves the refusal with its general text.
  const struct {
    const char* name;
    std::string answer;
    const char* en;
    const char* ro;
  } cases[] = {
      {"rate limit, odd retry header", HttpsStandIn::answer(429, "Too Many", "{}", {{"Retry-After", "soon"}}),
       "Too many attempts. Try again in an hour.", "Prea multe încercări. Încearcă din nou peste o oră."},
      {"rate limit, a year to wait", HttpsStandIn::answer(429, "Too Many", R"({"retry_after":31536000000})"),
       "Too many attempts. Try again in an hour.", "Prea multe încercări. Încearcă din nou peste o oră."},
      {"server error, not JSON", HttpsStandIn::answer(503, "Unavailable", "<html>down</html>"),
       "The service is temporarily unavailable. Try again later.",
       "Serviciul este temporar indisponibil. Încearcă din nou mai târziu."},
      {"refusal with a date that is not one",
       HttpsStandIn::answer(400, "Bad",
                            R"({"error":"blocked","available_at":"31.02.2026 25:99","reason":"X-Y"})"),
       "Something went wrong on our side. Try again later.",
       "A apărut o eroare la noi. Încearcă din nou mai târziu."},
      {"refused as unavailable", HttpsStandIn::answer(400, "Bad", R"({"error":"service_unavailable"})"),
       "The service is temporarily unavailable. Try again later.",
       "Serviciul este temporar indisponibil. Încearcă din nou mai târziu."},
      {"answer not JSON", ok("{{{"), "Cannot reach Quillbarrow. Check your internet connection.",
       "Quillbarrow nu poate fi contactat. Verifică conexiunea la internet."},
      {"not an answer at all", "garbage\r\n\r\n", "Cannot reach Quillbarrow. Check your internet connection.",
       "Quillbarrow nu poate fi contactat. Verifică conexiunea la internet."},
  };
  for (const auto& c : cases) {
    // The casts give both list elements one type; pointers to two different classes would not form
    // a list. The seven cases run in both languages, which makes fourteen pages, each with a core
    // of its own.
    for (const AppLocalizations* texts :
         {static_cast<const AppLocalizations*>(&kEn), static_cast<const AppLocalizations*>(&kRo)}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(texts->localeName()));
      SignUp s(*texts);
      s.core.script(service(c.answer));
      s.fill();
      QTest::mouseClick(s.submit(), Qt::LeftButton);
      ASSERT_TRUE(waitUntil([&] { return !s.page->model().busy(); }));
      EXPECT_EQ(s.visibleText("registerFormError"), QString::fromUtf8(texts == &kEn ? c.en : c.ro));
      EXPECT_EQ(s.page->model().step(), RegisterStep::account);
      EXPECT_TRUE(s.submit()->isEnabled());
      EXPECT_TRUE(requestsTo(s.core, "/api_login.php").empty());
    }
  }
}

TEST(RegisterFlowPage, ARegistrationAnsweredAfterThePageClosedSignsNothingIn) {
  SignUp s;
  s.core.script(service(ok(R"({"type":"success"})")));
  s.fill();
  QTest::mouseClick(s.submit(), Qt::LeftButton);
  s.page.reset();  // gone before the answer reaches the pages' thread
  // Without this wait the check for no sign-in could pass just because nothing had arrived yet.
  ASSERT_TRUE(waitUntil([&] { return !requestsTo(s.core, "/api/app/register").empty(); }));
  // Gives a wrong sign-in time to show up, as there is no event to wait for when nothing should
  // happen.
  QTest::qWait(500);
  EXPECT_TRUE(requestsTo(s.core, "/api_login.php").empty());
  EXPECT_EQ(s.signedIn, 0);
}

TEST(RegisterFlowPage, TermsUntickedOrBlankNamesKeepTheButtonDisabled) {
  SignUp s;
  s.type("registerEmail", "   ");
  s.type("registerUsername", "ana");
  s.type("registerPassword", "   ");
  s.find<QCheckBox>("registerTerms")->setChecked(true);
  EXPECT_FALSE(s.submit()->isEnabled());
  // Typed after the blanks already in the field, which are trimmed for the check.
  s.type("registerEmail", "a@b.c");
  EXPECT_TRUE(s.submit()->isEnabled());  // a password of blanks counts
  s.find<QCheckBox>("registerTerms")->setChecked(false);
  EXPECT_FALSE(s.submit()->isEnabled());
  // The referrer field opens with its section.
  EXPECT_FALSE(s.find<TextField>("registerReferral")->isVisible());
  QTest::mouseClick(s.find<QWidget>("registerReferralToggle"), Qt::LeftButton);
  EXPECT_TRUE(s.find<TextField>("registerReferral")->isVisible());
}

// Same member order as SignUp, for the same reason: the page goes first, pages last.
struct Recover {
  QObject pages;
  AccountCore core;
  int finished = 0;
  std::unique_ptr<RecoverPage> page;
  explicit Recover(const AppLocalizations& texts = kEn) {
    page = std::make_unique<RecoverPage>(core.calls(&pages), texts);
    QObject::connect(page.get(), &RecoverPage::finished, &pages, [this] { ++finished; });
    page->resize(420, 600);
    page->show();
  }
  TextField* ident() { return page->findChild<TextField*>(QStringLiteral("recoverIdent")); }
  BusyButton* send() { return page->findChild<BusyButton*>(QStringLiteral("recoverSend")); }
};

TEST(RecoverPage, EverySuccessShowsTheSameConfirmation) {
  // Filled in the first pass and compared in the second, so the two identifiers must show the same
  // line; its wording is checked after the loop.
  QString first;
  for (const char* ident : {"  ana@example.com  ", "nobody-at-all"}) {
    SCOPED_TRACE(ident);
    Recover r;
    r.core.script(service({}, ok(R"({"type":"success","matched":false})")));
    QTest::keyClicks(r.ident()->edit(), QString::fromUtf8(ident));
    QTest::mouseClick(r.send(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return r.page->model().sent(); }));
    auto* line = r.page->findChild<QLabel*>(QStringLiteral("recoverSentLine"));
    ASSERT_TRUE(line->isVisible());
    if (first.isEmpty()) first = line->text();
    EXPECT_EQ(line->text(), first);
    EXPECT_EQ(formField(requestsTo(r.core, "/api/app/recover").at(0).body, "ident"),
              std::string(trimmedText(ident)));
    QTest::mouseClick(r.page->findChild<QPushButton*>(QStringLiteral("recoverBackToLogin")), Qt::LeftButton);
    EXPECT_EQ(r.finished, 1);
  }
  EXPECT_EQ(first,
            "If an account matches, we sent an e-mail with the next steps. Check the spam folder too.");
}

TEST(RecoverPage, AFailureStaysUnderTheFieldAndBlanksSendNothing) {
  Recover r(kRo);
  r.core.script(service({}, HttpsStandIn::answer(429, "Too Many", "{}", {{"Retry-After", "-40"}})));
  QTest::keyClicks(r.ident()->edit(), QStringLiteral("   "));
  EXPECT_FALSE(r.send()->isEnabled());
  // Return in the field is a second way to send, so blanks must be refused there too.
  QTest::keyClick(r.ident()->edit(), Qt::Key_Return);
  QTest::qWait(200);
  EXPECT_TRUE(r.core.requests().empty());

  QTest::keyClicks(r.ident()->edit(), QStringLiteral("ana"));
  QTest::keyClick(r.ident()->edit(), Qt::Key_Return);
  // Waits for the error as well, because not busy is also true before a call has started.
  ASSERT_TRUE(waitUntil([&] { return !r.page->model().busy() && r.page->model().error(); }));
  EXPECT_EQ(r.ident()->error(), "Prea multe încercări. Încearcă din nou peste o oră.");
  QTest::keyClicks(r.ident()->edit(), QStringLiteral("x"));
  EXPECT_FALSE(r.ident()->error().isEmpty());  // kept while editing
  EXPECT_FALSE(r.page->model().sent());
}

TEST(RecoverPage, BackWhileBusyClosesAndTheLateAnswerIsDropped) {
  Recover r;
  r.core.script(service({}, ok(R"({"type":"success"})")));
  QTest::keyClicks(r.ident()->edit(), QStringLiteral("ana"));
  QTest::mouseClick(r.send(), Qt::LeftButton);
  // Back closes this page even during a call, where the sign-up page refuses; the request still
  // reaches the service.
  r.page->requestBack();
  EXPECT_EQ(r.finished, 1);
  ASSERT_TRUE(waitUntil([&] { return !requestsTo(r.core, "/api/app/recover").empty(); }));
  QTest::qWait(300);
  // The page still exists here, so it is the closing, not a deletion, that makes it drop the
  // answer.
  EXPECT_FALSE(r.page->model().sent());
}

}  // namespace
}  // namespace qb::app::testing

int main(int argc, char** argv) {
  qb::app::prepareAppExit();
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv. Widgets need an application
  // object, so it is created before the tests run and lives until they end.
  qb::app::QuillbarrowApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
