// The proxy sheet's model: the host texts that are not host:port, the split
// at the last colon, no check for an empty host, the check's verdicts in
// both languages, what is stored (the checked proxy, not a later edit), the
// stored password arriving late, and a sheet closed during the check.

#include "app/ui/proxy/proxy_sheet_model.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/tests/login_models/fake_actions.hpp"

namespace qb::app {
namespace {

// Member order matters: the model is built from `actions` and its callback counts in `closed`, so
// both come first and outlive it. The callback captures `this`, so a Sheet must stay where it was
// built.
struct Sheet {
  fake::Actions actions;
  int closed = 0;
  ProxySheetModel model{actions, [this] { ++closed; }};
};

TEST(ProxySheetModel, TextsThatAreNotHostAndPortShowTheFormatError) {
  // In turn: no colon, an empty host, port 0, a port above 65535, a port that is not a number, an
  // empty port, a control character in the host and in the port, and a host of 10240 letters.
  const std::string cases[] = {"10.0.0.1",       ":3128",       "10.0.0.1:0",
                               "10.0.0.1:70000", "host:port",   "host:",
                               "a\nb:3128",      "host:31\t28", std::string(10 * 1024, 'a') + ":3128"};
  for (const auto& text : cases) {
    Sheet s;
    s.model.setHost(text);
    s.model.setUser("kept");
    s.model.save();
    ASSERT_TRUE(s.model.error()) << text;
    EXPECT_EQ(proxySheetErrorText(lookupAppLocalizations("en"), *s.model.error()),
              "Use the format host:port");
    EXPECT_EQ(proxySheetErrorText(lookupAppLocalizations("ro"), *s.model.error()),
              "Folosește formatul host:port");
    // A format error stops save() before it asks for anything, so neither a check nor a store may
    // be recorded, and the other fields keep their contents.
    EXPECT_TRUE(s.actions.calls.empty()) << text;
    EXPECT_TRUE(s.actions.stored.empty());
    EXPECT_EQ(s.model.user(), "kept");
    // Any edit of the host clears it.
    s.model.setHost(text + " ");
    EXPECT_FALSE(s.model.error());
  }
}

TEST(ProxySheetModel, SplitsAtTheLastColonAndChecksTheTrimmedText) {
  Sheet s;
  // Splitting at the first colon would yield the host "[2001". The last colon gives
  // "[2001:db8::1]" and 3128, once the blanks around the text are gone.
  s.model.setHost("  [2001:db8::1]:3128  ");
  s.model.setUser("  bob ");
  s.model.setPassword(" pw ");
  s.model.save();
  EXPECT_TRUE(s.model.checking());
  // Two spaces before "pw" are right: one is the fake's separator, the other belongs to the
  // password, which is sent as typed while the name is trimmed.
  ASSERT_EQ(s.actions.calls, std::vector<std::string>{"check [2001:db8::1]:3128 bob  pw "});
  s.model.save();  // a second save while checking does nothing
  EXPECT_EQ(s.actions.checks.size(), 1u);
  fake::answer(s.actions.checks, ProxyCheck::ok);
  ASSERT_EQ(s.actions.stored.size(), 1u);
  EXPECT_EQ(s.actions.stored[0].hostPort, "[2001:db8::1]:3128");
  EXPECT_EQ(s.actions.stored[0].user, "bob");
  EXPECT_EQ(s.actions.stored[0].password, " pw ");
  EXPECT_EQ(s.closed, 0);  // only once stored
  // Storing has an answer of its own, and the sheet closes on that one, not on the check's
  // verdict.
  fake::answer(s.actions.stores);
  EXPECT_EQ(s.closed, 1);
}

TEST(ProxySheetModel, AnEmptyHostIsStoredAtOnceWithTheUserName) {
  Sheet s;
  // Blanks trim to an empty host, which is a valid setting and not a format error. There is
  // nothing to check, so save() goes straight to storing and still keeps the user name.
  s.model.setHost("   ");
  s.model.setUser("bob");
  s.model.save();
  EXPECT_TRUE(s.actions.checks.empty());
  ASSERT_EQ(s.actions.stored.size(), 1u);
  EXPECT_EQ(s.actions.stored[0].hostPort, "");
  EXPECT_EQ(s.actions.stored[0].user, "bob");
  EXPECT_EQ(s.actions.stored[0].password, "");
}

TEST(ProxySheetModel, AFailedCheckStoresNothingAndSaysWhy) {
  struct Case {
    ProxyCheck check;
    const char* en;
    const char* ro;
  };
  const Case cases[] = {
      {ProxyCheck::authRequired, "The proxy rejected the username or password.",
       "Proxy-ul a respins utilizatorul sau parola."},
      {ProxyCheck::noInternet, "The proxy answers but has no internet access.",
       "Proxy-ul răspunde, dar nu are acces la internet."},
      {ProxyCheck::unreachable, "The proxy does not answer. Check the address and port.",
       "Proxy-ul nu răspunde. Verifică adresa și portul."},
  };
  for (const auto& c : cases) {
    Sheet s;
    s.model.setHost("10.0.0.1:3128");
    s.model.save();
    // Any verdict but ok ends the check, shows its reason and leaves the sheet open with nothing
    // stored, so the user can correct the fields and save again.
    fake::answer(s.actions.checks, c.check);
    EXPECT_FALSE(s.model.checking());
    ASSERT_TRUE(s.model.error());
    EXPECT_EQ(proxySheetErrorText(lookupAppLocalizations("en"), *s.model.error()), c.en);
    EXPECT_EQ(proxySheetErrorText(lookupAppLocalizations("ro"), *s.model.error()), c.ro);
    EXPECT_TRUE(s.actions.stored.empty());
    EXPECT_EQ(s.closed, 0);
  }
}

TEST(ProxySheetModel, StoresTheProxyThatWasCheckedNotALaterEdit) {
  Sheet s;
  s.model.setHost("10.0.0.1:3128");
  s.model.setUser("bob");
  s.model.setPassword("pw");
  s.model.save();
  s.model.setHost("10.6.6.6:8080");
  s.model.setUser("mallory");
  s.model.setPassword("other");
  fake::answer(s.actions.checks, ProxyCheck::ok);
  ASSERT_EQ(s.actions.stored.size(), 1u);
  EXPECT_EQ(s.actions.stored[0].hostPort, "10.0.0.1:3128");
  EXPECT_EQ(s.actions.stored[0].user, "bob");
  EXPECT_EQ(s.actions.stored[0].password, "pw");
}

TEST(ProxySheetModel, ClosingDuringTheCheckStoresNothing) {
  Sheet s;
  s.model.setHost("10.0.0.1:3128");
  s.model.save();
  s.model.close();
  // Even a good verdict is dropped once the sheet is closed. `closed` stays 0 because the callback
  // reports a completed store, not a close() the caller made itself.
  fake::answer(s.actions.checks, ProxyCheck::ok);
  EXPECT_TRUE(s.actions.stored.empty());
  EXPECT_EQ(s.closed, 0);
}

TEST(ProxySheetModel, OpensWithTheStoredValuesAndNeverOverwritesWhatWasTyped) {
  {
    Sheet s;
    // open() sends two separate requests, one for host and user name and one for the password, so
    // their answers can arrive at different times.
    s.model.open();
    fake::answer(s.actions.reads, StoredProxy{"10.0.0.1:3128", "bob"});
    fake::answer(s.actions.passwords, std::optional<std::string>("stored"));
    EXPECT_EQ(s.model.host(), "10.0.0.1:3128");
    EXPECT_EQ(s.model.user(), "bob");
    EXPECT_EQ(s.model.password(), "stored");
  }
  {
    // Typed before the answers arrived: kept. A field emptied by the user
    // stays empty too.
    Sheet s;
    s.model.open();
    s.model.setHost("typed:1");
    s.model.setPassword("x");
    // The field is back at its opening value, so comparing it with "" could not tell that the user
    // had touched it. The edit itself must be remembered, or "stored" would fill the field again.
    s.model.setPassword("");
    fake::answer(s.actions.reads, StoredProxy{"10.0.0.1:3128", "bob"});
    fake::answer(s.actions.passwords, std::optional<std::string>("stored"));
    EXPECT_EQ(s.model.host(), "typed:1");
    // Edits are tracked per field: the typed host stays, while the untouched user name still takes
    // the stored value.
    EXPECT_EQ(s.model.user(), "bob");
    EXPECT_EQ(s.model.password(), "");
  }
  {
    Sheet s;
    s.model.open();
    s.model.close();
    // The password arrives after close() and must not be put into the closed sheet's model.
    fake::answer(s.actions.passwords, std::optional<std::string>("stored"));
    EXPECT_EQ(s.model.password(), "");
  }
}

}  // namespace
}  // namespace qb::app
