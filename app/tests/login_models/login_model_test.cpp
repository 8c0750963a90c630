// The login page's model: when "Log in" may run, what is sent, each
// result's text in both languages, the snack bar after a direct fallback,
// answers after the page closed, and the return from the sign-up flow.

#include "app/ui/login/login_model.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/tests/login_models/fake_actions.hpp"

namespace qb::app {
namespace {

// The fields are the result, the proxy check's verdict if there was one, and whether the sign-in
// went past the proxy.
LoginAnswer ok(bool bypassed = false, std::optional<ProxyCheck> check = std::nullopt) {
  return {LoginOk{}, check, bypassed};
}

TEST(LoginModel, ReadyNeedsANameBesidesBlanksAndAnyPassword) {
  struct Case {
    const char* user;
    const char* password;
    bool ready;
  };
  // Tabs and newlines count as blanks in the name, so "\t\n" is no name at all. The password is
  // never trimmed: two spaces are enough for the last row to be ready.
  const Case cases[] = {
      {"", "", false},      {"   ", "pw", false},  {"\t\n", "pw", false},
      {"alice", "", false}, {"alice", "pw", true}, {" alice ", "  ", true},
  };
  fake::Actions actions;
  for (const auto& c : cases) {
    LoginModel model(actions, {});
    model.setUser(c.user);
    model.setPassword(c.password);
    EXPECT_EQ(model.ready(), c.ready) << '"' << c.user << "\" \"" << c.password << '"';
  }
}

TEST(LoginModel, SendsTheNameTrimmedAndThePasswordAsTypedOnceWhileBusy) {
  fake::Actions actions;
  int loggedIn = 0;
  LoginModel model(actions, [&] { ++loggedIn; });
  model.setUser("  alice \t");
  model.setPassword("  pw  ");
  model.submit();
  // Without the busy test in submit() this would record a second login and leave a second callback
  // waiting.
  model.submit();  // busy: nothing
  EXPECT_TRUE(model.busy());
  EXPECT_FALSE(model.canSubmit());
  // The fake joins name and password with one space, so "alice" and "  pw  " show three spaces
  // between them and two at the end. The assertion is fatal because the answer below needs a
  // waiting callback.
  ASSERT_EQ(actions.calls, std::vector<std::string>{"login alice   pw  "});
  fake::answer(actions.logins, ok());
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(loggedIn, 1);
  EXPECT_FALSE(model.error());
  // Signed in: the model keeps no copy of the password.
  EXPECT_EQ(model.password(), "");
}

TEST(LoginModel, EachFailureShowsItsTextInBothLanguages) {
  struct Case {
    LoginAnswer answer;
    const char* en;
    const char* ro;
  };
  // The third to fifth rows carry the same ProxyError, so only the check's verdict can choose
  // their text; the second has no verdict and gets the general refusal. The details "bad", "x" and
  // "t" must not reach the user.
  const Case cases[] = {
      {{InvalidCredentials{"bad"}, std::nullopt, false},
       "Wrong username or password.",
       "Utilizator sau parolă greșită."},
      {{ProxyError{407, "x"}, std::nullopt, false},
       "The proxy refused the connection. Check the proxy settings.",
       "Proxy-ul a refuzat conexiunea. Verifică setările proxy."},
      {{ProxyError{std::nullopt, "x"}, ProxyCheck::authRequired, false},
       "The proxy rejected the username or password.",
       "Proxy-ul a respins utilizatorul sau parola."},
      {{ProxyError{std::nullopt, "x"}, ProxyCheck::noInternet, false},
       "The proxy answers but has no internet access.",
       "Proxy-ul răspunde, dar nu are acces la internet."},
      {{ProxyError{std::nullopt, "x"}, ProxyCheck::unreachable, false},
       "The proxy does not answer. Check the address and port.",
       "Proxy-ul nu răspunde. Verifică adresa și portul."},
      {{AccountUnreachable{AccountFailure{FailureKind::timeout, "t"}}, std::nullopt, false},
       "Cannot reach Quillbarrow. Check your internet connection.",
       "Quillbarrow nu poate fi contactat. Verifică conexiunea la internet."},
  };
  for (const auto& c : cases) {
    fake::Actions actions;
    int loggedIn = 0;
    LoginModel model(actions, [&] { ++loggedIn; });
    model.setUser("alice");
    model.setPassword("pw");
    model.submit();
    fake::answer(actions.logins, c.answer);
    ASSERT_TRUE(model.error());
    // The model holds an error value, not a sentence, so one failure can be rendered in either
    // language afterwards.
    EXPECT_EQ(loginErrorText(lookupAppLocalizations("en"), *model.error()), c.en);
    EXPECT_EQ(loginErrorText(lookupAppLocalizations("ro"), *model.error()), c.ro);
    EXPECT_EQ(loggedIn, 0);
    EXPECT_EQ(model.user(), "alice");  // the fields keep their contents
    EXPECT_EQ(model.password(), "pw");
    // Typing keeps the error; a new sign-in clears it before it starts.
    model.setPassword("pw2");
    EXPECT_TRUE(model.error());
    // The error has to vanish in submit() itself: this second login is never answered, so no
    // result could have cleared it.
    model.submit();
    EXPECT_FALSE(model.error());
  }
}

TEST(LoginModel, TheSnackBarFollowsOnlyADirectFallback) {
  const auto& en = lookupAppLocalizations("en");
  const auto& ro = lookupAppLocalizations("ro");
  EXPECT_FALSE(loginBypassText(en, ok(false)));
  EXPECT_EQ(loginBypassText(en, ok(true)),
            "Logged in without the proxy. The servers could not be reached through the proxy.");
  // A passed check still reads as the servers' note.
  EXPECT_EQ(loginBypassText(en, ok(true, ProxyCheck::ok)),
            "Logged in without the proxy. The servers could not be reached through the proxy.");
  // A failed check replaces the second sentence with the proxy's own reason. With no check, or a
  // passed one, that sentence speaks of the servers instead.
  EXPECT_EQ(loginBypassText(ro, ok(true, ProxyCheck::authRequired)),
            "Te-ai autentificat fără proxy. Proxy-ul a respins utilizatorul sau parola.");

  fake::Actions actions;
  std::vector<std::string> order;
  LoginModel model(actions, [&] { order.push_back("loggedIn"); });
  // Both callbacks run inside the single answer() call, and the order is part of the contract: the
  // bypass note is raised first, then the sign-in is reported.
  model.onBypassed = [&](const LoginAnswer&) { order.push_back("snack"); };
  model.setUser("alice");
  model.setPassword("pw");
  model.submit();
  fake::answer(actions.logins, ok(true));
  EXPECT_EQ(order, (std::vector<std::string>{"snack", "loggedIn"}));
}

TEST(LoginModel, AnAnswerAfterThePageClosedIsDropped) {
  fake::Actions actions;
  int loggedIn = 0;
  auto model = std::make_unique<LoginModel>(actions, [&] { ++loggedIn; });
  model->setUser("alice");
  model->setPassword("pw");
  model->submit();
  // The fake still holds the callback of the destroyed model. Running it must neither reach into
  // the freed model nor report a sign-in.
  model.reset();
  fake::answer(actions.logins, ok());
  EXPECT_EQ(loggedIn, 0);
}

TEST(LoginModel, TheSignUpFlowsNameReplacesTheTypedOneAndFocusesThePassword) {
  fake::Actions actions;
  LoginModel model(actions, {});
  int focused = 0;
  model.onFocusPassword = [&] { ++focused; };
  model.setUser("typed");
  model.setPassword("kept");
  model.submit();
  fake::answer(actions.logins, LoginAnswer{InvalidCredentials{}, std::nullopt, false});
  EXPECT_EQ(focused, 1);  // the refusal
  // Coming back from sign-up replaces the name, leaves the password alone, clears the old refusal
  // and asks for the focus again, which takes the count from 1 to 2.
  model.registered("service_name");
  EXPECT_EQ(model.user(), "service_name");
  EXPECT_EQ(model.password(), "kept");
  EXPECT_FALSE(model.error());
  EXPECT_EQ(focused, 2);
}

// A refused or failed sign-in hands the focus back to the password, once
// the page is no longer busy; a sign-in that goes through does not.
TEST(LoginModel, AFailedSignInFocusesThePasswordAgain) {
  struct Case {
    const char* name;
    LoginAnswer answer;
    int focused;
  };
  const Case cases[] = {
      {"refused", LoginAnswer{InvalidCredentials{}, std::nullopt, false}, 1},
      {"unreachable", LoginAnswer{AccountUnreachable{}, std::nullopt, false}, 1},
      {"signed in", ok(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Actions actions;
    LoginModel model(actions, {});
    int focused = 0;
    // Starts as true, so only a callback that really found the model idle can turn it false.
    bool busyThen = true;
    model.onFocusPassword = [&] {
      ++focused;
      busyThen = model.busy();
    };
    model.setUser("alice");
    model.setPassword("pw");
    model.submit();
    // Submitting does not ask for the focus; only the answer may.
    EXPECT_EQ(focused, 0);
    fake::answer(actions.logins, c.answer);
    EXPECT_EQ(focused, c.focused);
    // In the signed-in row the callback never runs and busyThen keeps its starting value, so it
    // says nothing there.
    if (c.focused) {
      EXPECT_FALSE(busyThen);
    }
  }
}

TEST(LoginModel, TheTaglineIsNeutralByDefault) {
  // The lookup needs no model. Both wordings are pinned, so a change to either default text has to
  // be made here as well.
  EXPECT_EQ(lookupAppLocalizations("en").text("loginTagline"), "Secure, fast VPN");
  EXPECT_EQ(lookupAppLocalizations("ro").text("loginTagline"), "VPN sigur și rapid");
}

}  // namespace
}  // namespace qb::app
