// The sign-up flow without a display: when the button is ready, what the
// register call is sent, each answer's step and texts, the sign-in after
// it, back while busy, and answers after the page closed.

#include "app/ui/signup/register_flow_model.hpp"

#include <gtest/gtest.h>

#include "app/tests/account_pages/scripted_calls.hpp"

namespace qb::app {
namespace {

const AppLocalizationsEn kFlowEn;
const AppLocalizationsRo kFlowRo;

// Holds a model together with the calls it makes and counters for its two callbacks. script stands
// before model, so it is built first and destroyed after it; the lambdas keep this object's
// address, so a Flow must stay where it was built.
struct Flow {
  testing::ScriptedCalls script;
  int signedIn = 0;
  int changes = 0;
  RegisterFlowModel model{script.calls(), [this] { ++signedIn; }};
  Flow() {
    model.setOnChanged([this] { ++changes; });
  }
  void fill(std::string email = "ana@example.com", std::string user = "ana",
            std::string password = "pw-123456") {
    model.setEmail(std::move(email));
    model.setUsername(std::move(user));
    model.setPassword(std::move(password));
    model.setTermsAccepted(true);
  }
  // Needs an earlier submit that went through, as back() on an empty vector is undefined. A
  // success makes the model call login before this returns, so the sign-in request can be checked
  // straight after.
  void answerRegister(WriteResult<Registration> r) { script.registerAnswers.back()(std::move(r)); }
  // Needs a successful answerRegister first, because that is what fills loginAnswers.
  void answerLogin(LoginResult r) { script.loginAnswers.back()(std::move(r)); }
};

WriteResult<Registration> registered(std::string name) {
  return WriteOk<Registration>{Registration{std::move(name)}};
}
LoginResult loginOk() { return LoginOk{}; }

TEST(RegisterFlowModel, ReadyNeedsTrimmedNamesAPasswordAndTheTerms) {
  // A one-letter password is ready: the form asks just that it is not empty, and a too short one
  // is left to the service's password_too_short answer. Blanks count as empty for the two names
  // but not for the password.
  const struct {
    const char* name;
    const char* email;
    const char* user;
    const char* password;
    bool terms;
    bool ready;
  } cases[] = {
      {"all filled", "a@b.c", "ana", "x", true, true},
      {"terms unticked", "a@b.c", "ana", "pw-123456", false, false},
      {"e-mail of blanks", "   ", "ana", "x", true, false},
      {"user name of blanks", "a@b.c", " \t ", "x", true, false},
      {"no password", "a@b.c", "ana", "", true, false},
      {"password of blanks counts", "a@b.c", "ana", "   ", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    f.model.setEmail(c.email);
    f.model.setUsername(c.user);
    f.model.setPassword(c.password);
    f.model.setTermsAccepted(c.terms);
    EXPECT_EQ(f.model.ready(), c.ready);
    EXPECT_EQ(f.model.submitEnabled(), c.ready);
    // submit() runs for the rows that are not ready too, so the test covers its own check and not
    // just the button's state.
    f.model.submit(kFlowEn);
    EXPECT_EQ(f.script.registers.size(), c.ready ? 1u : 0u);
  }
}

TEST(RegisterFlowModel, SendsTrimmedNamesAndThePasswordAsTyped) {
  Flow f;
  f.fill("  ana@example.com ", "\tana  ", "  pw 1  ");
  f.model.setReferrer("  bob ");
  f.model.setNewsletter(true);
  f.model.submit(kFlowRo);
  ASSERT_EQ(f.script.registers.size(), 1u);
  // Refers into the vector, so a further register call could leave it dangling; it is read before
  // the second submit.
  const auto& form = f.script.registers[0];
  EXPECT_EQ(form.email, "ana@example.com");
  EXPECT_EQ(form.username, "ana");
  EXPECT_EQ(form.password, "  pw 1  ");
  EXPECT_EQ(form.referrer, "  bob ");  // the write API trims it
  EXPECT_TRUE(form.termsAccepted);
  EXPECT_TRUE(form.newsletter);
  EXPECT_EQ(form.language, "ro");
  EXPECT_TRUE(f.model.busy());
  EXPECT_FALSE(f.model.submitEnabled());
  // A second press while busy sends nothing.
  f.model.submit(kFlowRo);
  EXPECT_EQ(f.script.registers.size(), 1u);
}

TEST(RegisterFlowModel, SignsInWithTheServicesNameAndShowsDone) {
  Flow f;
  f.fill("ana@example.com", "Ana", "  pw-123456");
  f.model.submit(kFlowEn);
  f.answerRegister(registered("ana.2"));
  ASSERT_EQ(f.script.logins.size(), 1u);
  // The user typed Ana and the service answered ana.2. The sign-in must use the latter, with the
  // password kept from the form, leading blanks included.
  EXPECT_EQ(f.script.logins[0].first, "ana.2");
  EXPECT_EQ(f.script.logins[0].second, "  pw-123456");
  EXPECT_TRUE(f.model.busy());
  // Back is refused while the sign-in runs too.
  EXPECT_FALSE(f.model.back().has_value());
  f.answerLogin(loginOk());
  EXPECT_EQ(f.signedIn, 1);
  EXPECT_FALSE(f.model.busy());
  EXPECT_EQ(f.model.step(), RegisterStep::done);
  EXPECT_EQ(f.model.doneLine(kFlowEn), "We sent you a confirmation e-mail. You are logged in as ana.2.");
  EXPECT_EQ(f.model.doneLine(kFlowRo), "Ți-am trimis un e-mail de confirmare. Ești autentificat ca ana.2.");
  ASSERT_TRUE(f.model.header().has_value());
  EXPECT_EQ(f.model.header()->percent, 100);
  EXPECT_EQ(kFlowEn.text(f.model.header()->title), "Your account is ready");
  // Back from done closes without a result.
  const auto closed = f.model.back();
  // back() returns an optional in an optional. An empty outer one refuses to close; a set outer
  // one closes, and its inner one holds the name to hand back, or nothing.
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
}

TEST(RegisterFlowModel, AFailedSignInGivesTheCreatedStep) {
  // An unreachable service, a refused password and a proxy error all end alike: the account exists
  // by then, so the flow goes on to the created step instead of staying on the form.
  const struct {
    const char* name;
    LoginResult result;
  } cases[] = {
      {"busy with another sign-in", AccountUnreachable{AccountFailure{FailureKind::other, "busy"}}},
      {"refused", InvalidCredentials{"no"}},
      {"proxy", ProxyError{407, "auth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    f.fill();
    f.model.submit(kFlowEn);
    f.answerRegister(registered("ana_srv"));
    f.answerLogin(c.result);
    EXPECT_EQ(f.signedIn, 0);
    EXPECT_EQ(f.model.step(), RegisterStep::created);
    EXPECT_FALSE(f.model.header().has_value());
    EXPECT_EQ(f.model.backToLogin(), "ana_srv");
    const auto closed = f.model.back();
    ASSERT_TRUE(closed.has_value());
    // Unlike back from done, the inner optional is set here, so the caller gets the name the
    // service chose.
    EXPECT_EQ(closed->value_or("none"), "ana_srv");
  }
}

TEST(RegisterFlowModel, FieldErrorsUnderTheirFieldsOnly) {
  Flow f;
  f.fill();
  f.model.submit(kFlowEn);
  // Known codes give their own text; the unknown code x falls back to the general field text.
  f.answerRegister(WriteInvalid{{{"mail", "mail_taken"}, {"pass1", "password_too_short"}, {"terms", "x"}}});
  EXPECT_FALSE(f.model.busy());
  EXPECT_EQ(f.model.step(), RegisterStep::account);
  EXPECT_EQ(kFlowEn.text(*f.model.fieldError("mail")),
            "This e-mail already has an account. Log in or recover the password.");
  EXPECT_EQ(kFlowRo.text(*f.model.fieldError("pass1")), "Parola trebuie să aibă cel puțin 8 caractere.");
  EXPECT_EQ(kFlowEn.text(*f.model.fieldError("terms")), "Check this field.");
  EXPECT_FALSE(f.model.fieldError("username").has_value());
  EXPECT_FALSE(f.model.formError().has_value());
  EXPECT_TRUE(f.script.logins.empty());

  // Only unknown names: no message at all, and the form is editable again.
  f.model.submit(kFlowEn);
  f.answerRegister(WriteInvalid{{{"captcha", "mail_taken"}, {"", ""}}});
  // Also shows that the three messages of the first answer are gone, not just that the unknown
  // names were left out.
  for (const char* field : {"mail", "username", "pass1", "terms"}) EXPECT_FALSE(f.model.fieldError(field));
  EXPECT_FALSE(f.model.formError().has_value());
  EXPECT_TRUE(f.model.submitEnabled());
}

TEST(RegisterFlowModel, OtherFailuresAsTheFormErrorAndANewSubmitClearsThem) {
  Flow f;
  f.fill();
  f.model.submit(kFlowEn);
  // A negative wait without a unit still gives the plain hour text; the number is not worked into
  // it.
  f.answerRegister(WriteRateLimited{std::chrono::seconds(-5), std::nullopt});
  EXPECT_EQ(kFlowEn.text(*f.model.formError()), "Too many attempts. Try again in an hour.");
  EXPECT_EQ(f.model.email(), "ana@example.com");  // inputs kept

  f.model.submit(kFlowEn);
  // Checked before the second answer, so it is the submit that clears the error, not the next
  // result.
  EXPECT_FALSE(f.model.formError().has_value());
  f.answerRegister(WriteInvalid{{{"username", "username_taken"}}});
  f.model.submit(kFlowEn);
  EXPECT_FALSE(f.model.fieldError("username").has_value());
  f.answerRegister(WriteUnreachable{AccountFailure{FailureKind::tls, "x"}});
  EXPECT_EQ(kFlowRo.text(*f.model.formError()),
            "Quillbarrow nu poate fi contactat. Verifică conexiunea la internet.");
  EXPECT_TRUE(f.script.logins.empty());
}

TEST(RegisterFlowModel, AnswersAfterThePageClosedAreDropped) {
  // A registration answer after close: no sign-in is tried.
  {
    Flow f;
    f.fill();
    f.model.submit(kFlowEn);
    f.model.close();
    const int before = f.changes;
    f.answerRegister(registered("ana"));
    EXPECT_TRUE(f.script.logins.empty());
    EXPECT_EQ(f.changes, before);
  }
  // A sign-in answer after close: no callback, no step change.
  {
    Flow f;
    f.fill();
    f.model.submit(kFlowEn);
    f.answerRegister(registered("ana"));
    f.model.close();
    f.answerLogin(loginOk());
    EXPECT_EQ(f.signedIn, 0);
    // Neither the successful registration nor the dropped sign-in moved the step: it would change
    // with the sign-in's answer.
    EXPECT_EQ(f.model.step(), RegisterStep::account);
  }
  // The model itself gone before the answer: nothing is touched.
  {
    testing::ScriptedCalls script;
    // Held by pointer, unlike in Flow, so the test can delete it while script still keeps its
    // answer. FAIL() makes the test fail if the sign-in callback is run.
    auto model = std::make_unique<RegisterFlowModel>(script.calls(), [] { FAIL(); });
    model->setEmail("a@b.c");
    model->setUsername("ana");
    model->setPassword("x");
    model->setTermsAccepted(true);
    model->submit(kFlowEn);
    model.reset();
    script.registerAnswers.back()(registered("ana"));
    EXPECT_TRUE(script.logins.empty());
  }
}

TEST(RegisterFlowModel, HeaderAndPasswordEye) {
  Flow f;
  ASSERT_TRUE(f.model.header().has_value());
  // The form step shows 42 percent, against 100 on done and no header at all on created.
  EXPECT_EQ(f.model.header()->percent, 42);
  EXPECT_EQ(kFlowRo.text(f.model.header()->title), "Contul tău");
  EXPECT_TRUE(f.model.passwordHidden());
  f.model.togglePasswordHidden();
  EXPECT_FALSE(f.model.passwordHidden());
  // Back from the form without a call closes without a result.
  const auto closed = f.model.back();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
}

}  // namespace
}  // namespace qb::app
