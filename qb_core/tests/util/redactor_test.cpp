/*
 * Checks how log and status text loses passwords, user names and network addresses. Secrets and
 * names are registered on a Redactor, whose redact masks secrets and switch values, while
 * redactForStatus and redactForLog also mask session names, and the log form masks registered
 * names in running text. scrubNetworkIdentity is separate, needs no registration, and finds
 * addresses by their shape. Many cases pin what must stay readable, such as versions, times and
 * common words, since masking too much makes a log useless.
 */
#include "qb_core/util/redactor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// The order every helper log line goes through.
std::string logLine(const Redactor& r, std::string_view message) {
  // The calls run from the inside out: secrets and switch values, then addresses, then names.
  // Scrubbing addresses first would turn a secret shaped like a MAC into <mac> before redact could
  // recognise it.
  return r.redactForLog(scrubNetworkIdentity(r.redact(message)));
}

TEST(Redactor, SecretsAreMaskedLongestFirstAndInTheirDoubledQuoteForm) {
  Redactor r;
  // The shorter secret is added first on purpose: the order of the add calls must not decide which
  // one is tried first.
  r.add("hunter");
  r.add("hunter2");
  r.add("pa\"sswd");
  r.add("a.c.e.g");
  const Case cases[] = {
      {"pw hunter2 end", "pw ******** end"},  // never "********2"
      {"pw hunter end", "pw ******** end"},
      {"xhunter2x", "x********x"},
      {"vpncmd \"pa\"\"sswd\" and pa\"sswd", "vpncmd \"********\" and ********"},
      // A secret with pattern characters masks itself and nothing else.
      {"a.c.e.g abc.e.g aXcXeXg", "******** abc.e.g aXcXeXg"},
      {"HUNTER2", "HUNTER2"},  // secrets are exact
  };
  for (const auto& c : cases) EXPECT_EQ(r.redact(c.in), c.want) << c.in;
}

// A line that logs what was sent shows the secret as it was sent: on a
// vpncmd line, in a JSON frame, in a form body, in a URL.
TEST(Redactor, SecretsAreMaskedInEveryFormTheyAreSentIn) {
  Redactor r;
  // The quote, blank, tilde, asterisk, ampersand, two-byte letter and final backslash make the
  // encodings differ. A form body writes the blank as + and the asterisk as %2A, whereas the URL
  // form writes %20 and keeps the asterisk.
  r.add("p\"a ss~*&\xC8\x99\\");
  const Case cases[] = {
      {"plain p\"a ss~*&\xC8\x99\\ end", "plain ******** end"},
      {"vpncmd /PASSWORD2 \"p\"\"a ss~*&\xC8\x99\\\" end", "vpncmd /PASSWORD2 \"********\" end"},
      {R"({"password":"p\"a ss~*&)"
       "\xC8\x99"
       R"(\\"})",
       R"({"password":"********"})"},
      {"parola=p%22a+ss~%2A%26%C8%99%5C&version=6.2.2", "parola=********&version=6.2.2"},
      {"u=p%22a%20ss~*%26%C8%99%5C end", "u=******** end"},
      {"plus p\"a+ss~*&\xC8\x99\\ end", "plus ******** end"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.redact(c.in), c.want) << c.in;

  // A short secret's form inside a longer secret's form waits for it.
  Redactor nested;
  nested.add("a b cd");
  nested.add("a b cd~e f");
  // Masking a+b+cd first would give x=********~e+f and leave the end of the longer secret in
  // clear.
  EXPECT_EQ(nested.redact("x=a+b+cd~e+f&y=a+b+cd"), "x=********&y=********");
}

TEST(Redactor, EmptyOrMissingSecretsAndNamesAreIgnored) {
  Redactor r;
  r.add("");
  r.add(std::nullopt);
  r.addName("");
  r.addName(std::nullopt);
  const std::string text = "nothing /TYPE:standard here";
  EXPECT_EQ(r.redact(text), text);
  EXPECT_EQ(r.redactForLog(text), text);
  // A redactor given only empty or missing values must act like a fresh one; an empty text taken
  // as a secret would match at every position.
  for (const Redactor& any : {Redactor(), r}) {
    EXPECT_EQ(any.redact(""), "");
    EXPECT_EQ(any.redactForStatus(""), "");
    EXPECT_EQ(any.redactForLog(""), "");
  }
  EXPECT_EQ(scrubNetworkIdentity(""), "");
}

TEST(Redactor, SwitchValues) {
  // Password and user name switches are masked whatever their value. Other switches are masked
  // only when the whole value is a registered name, so standard2 goes while standard and
  // standard2x stay.
  Redactor r;
  r.addName("standard2");
  r.addName("al\"ice");
  const Case cases[] = {
      {"AccountCreate /password:hunter2 /TYPE:standard", "AccountCreate /password:******** /TYPE:standard"},
      {"x /PASSWORD:\"a b \"\"c\"\" d\" tail", "x /PASSWORD:******** tail"},
      {"x /UserName:bob /Username:\"b o b\"", "x /UserName:******** /Username:********"},
      {"/TYPE:standard2 /HUB:\"standard2\" /X:standard2x", "/TYPE:******** /HUB:******** /X:standard2x"},
      {"/USER:\"al\"\"ice\"", "/USER:********"},
      // An unterminated quoted value is a bare value.
      {"/PASSWORD:\"abc", "/PASSWORD:********"},
      // A blank outside ASCII ends a bare value, as it ends \S+ elsewhere.
      {"/HUB:standard2\xC2\xA0next", "/HUB:********\xC2\xA0next"},
      {"/HUB:standard2\xE3\x80\x80next", "/HUB:********\xE3\x80\x80next"},
      {"/1X:standard2 a/b:standard2", "/1X:standard2 a/b:********"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.redact(c.in), c.want) << c.in;
}

// No name is registered here, so the masks come from the shape of the text alone. An unquoted row
// value ends at a blank, which leaves "smith", while a quoted one is taken whole. A session name
// needs a user part and a closing number: SID-a-b-c-42 loses a-b-c, but SID--5 and SID-ALICE-3x
// stay.
TEST(Redactor, StatusFormMasksUserNameRowsAndSessionNames) {
  Redactor r;
  const Case cases[] = {
      {"User Name |alice", "User Name |********"},
      {"User Name      | alice smith", "User Name      | ******** smith"},
      {"User Name,\"al, ice\",next", "User Name,********,next"},
      {"SID-ALICE-[L2TP]-12 up", "SID-********-[L2TP]-12 up"},
      {"SID-ALICE-3", "SID-********-3"},
      {"SID-a-b-c-42.", "SID-********-42."},
      {"SID-ALICE-3x", "SID-ALICE-3x"},
      {"XSID-ALICE-3", "XSID-ALICE-3"},
      {"SID--5", "SID--5"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.redactForStatus(c.in), c.want) << c.in;
  // The same row passes through plain redact unchanged, so user name rows depend on the status
  // form.
  EXPECT_EQ(r.redact("User Name |alice"), "User Name |alice");
}

// Length decides how a name matches. "al" is too short and "tcp" too common to mask, "bob" must
// stand as a whole word, and "alice" is found even inside "Malice". The helper's exact setting
// affects only three-character names, so it keeps BOB but still masks ALICE.
TEST(Redactor, KnownNamesInLogs) {
  Redactor app;  // ignores the case of three-character names
  Redactor helper(ShortNameCase::exact);
  for (Redactor* r : {&app, &helper}) {
    r->addName("al");
    r->addName("tcp");
    r->addName("bob");
    r->addName("alice");
    r->addName("Jos\xC3\xA9");  // José
    r->addName("a.b");
  }
  struct NameCase {
    std::string in;
    std::string app;
    std::string helper;
  } cases[] = {
      {"al and tcp stay", "al and tcp stay", "al and tcp stay"},
      {"bob says hi", "******** says hi", "******** says hi"},
      {"bobby and bob_x and 1bob", "bobby and bob_x and 1bob", "bobby and bob_x and 1bob"},
      {"BOB says", "******** says", "BOB says"},
      {"Malice", "M********", "M********"},
      {"ALICE", "********", "********"},
      {"JOS\xC3\x89 left", "******** left", "******** left"},
      {"a.b axb", "******** axb", "******** axb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.redactForLog(c.in), c.app) << c.in;
    EXPECT_EQ(helper.redactForLog(c.in), c.helper) << c.in;
  }
}

TEST(Redactor, NamePattern) {
  // No pattern is returned for names that would mask ordinary words, and the common ones are
  // recognised in any case.
  EXPECT_FALSE(Redactor::namePattern("al"));
  EXPECT_FALSE(Redactor::namePattern("TCP"));
  EXPECT_FALSE(Redactor::namePattern("Vpn"));
  auto bob = Redactor::namePattern("bob");
  ASSERT_TRUE(bob);
  // The lookarounds keep a three-character name from matching inside a longer word such as
  // "bobby".
  EXPECT_EQ(bob->source(), "(?<![0-9A-Za-z_])bob(?![0-9A-Za-z_])");
  EXPECT_TRUE(bob->ignoresCase());
  EXPECT_TRUE(bob->matches("hi BOB."));
  EXPECT_FALSE(bob->matches("bobby"));
  EXPECT_FALSE(Redactor::namePattern("bob", ShortNameCase::exact)->matches("BOB"));
  auto dotted = Redactor::namePattern("a+b(c)");
  ASSERT_TRUE(dotted);
  // A longer name gets no lookarounds, and its special characters are escaped; unescaped, a+b(c)
  // would match "aabc" rather than itself.
  EXPECT_EQ(dotted->source(), "a\\+b\\(c\\)");
  EXPECT_TRUE(dotted->matches("xA+B(C)x"));
  EXPECT_FALSE(dotted->matches("aab(c)"));
  // A common word of four or more letters is still a name.
  EXPECT_TRUE(Redactor::namePattern("user"));
  // Three UTF-16 code units, four bytes.
  auto zoe = Redactor::namePattern("Zo\xC3\xAB");
  ASSERT_TRUE(zoe);
  EXPECT_TRUE(zoe->matches("ZO\xC3\x8B"));
}

TEST(Redactor, LogPathOrder) {
  Redactor r(ShortNameCase::exact);
  r.add("s3cr3t");
  r.add("02-00-5E-10-00-01");
  r.addName("alice");
  // The port stays after the masked server address, and /HUB:VPN stays because VPN is not a
  // registered name.
  EXPECT_EQ(logLine(r,
                    "softether: AccountCreate alice /SERVER:10.1.2.3:443 /HUB:VPN /USERNAME:alice "
                    "/PASSWORD:s3cr3t"),
            "softether: AccountCreate ******** /SERVER:<address>:443 /HUB:VPN /USERNAME:******** "
            "/PASSWORD:********");
  // The adapter MAC registered as a secret is masked as a secret first.
  EXPECT_EQ(logLine(r, "nic 02-00-5E-10-00-01 and 02-00-5e-10-00-02"), "nic ******** and <mac>");
  EXPECT_EQ(logLine(r, "SID-ALICE-[L2TP]-12 from fe80::1%eth0"),
            "SID-********-[L2TP]-12 from <address>%eth0");
}

TEST(Redactor, LongTokensAreStillMasked) {
  Redactor r;
  // 1 << 20 is 1,048,576 characters. The tail that remains shows that the mask ends exactly where
  // the token does, even at this length.
  const std::string value(1 << 20, 'x');
  EXPECT_EQ(r.redact("/PASSWORD:" + value + " tail"), "/PASSWORD:******** tail");
  EXPECT_EQ(r.redact("/PASSWORD:\"" + value + "\" tail"), "/PASSWORD:******** tail");
  EXPECT_EQ(r.redactForStatus("SID-" + value + "-7 tail"), "SID-********-7 tail");
}

TEST(ScrubNetworkIdentity, Ipv4) {
  const Case cases[] = {
      {"peer 10.1.2.3 up", "peer <address> up"},
      {"1.2.3.4-5", "<address>-5"},
      {"a 8.8.8.8, b 192.168.0.1:443.", "a <address>, b <address>:443."},
      {"version 1.2.3.4", "version 1.2.3.4"},
      {"Version: 1.2.3.4", "Version: 1.2.3.4"},
      {"release=  1.2.3.4", "release=  1.2.3.4"},
      {"release   1.2.3.4", "release   <address>"},  // more than two blanks
      {"subversion 1.2.3.4", "subversion <address>"},
      {"ver=1.2.3.4 BUILD.1.2.3.5 (release:2.3.4.5)", "ver=1.2.3.4 BUILD.1.2.3.5 (release:2.3.4.5)"},
      {"ver==1.2.3.4 build_ 1.2.3.5", "ver==<address> build_ <address>"},
      {"v1.2.3.4 V1.2.3.4", "v1.2.3.4 V1.2.3.4"},
      {"build: 10.0.0.1", "build: 10.0.0.1"},
      {"1.2.3.4.5 1.2.3.4+5 1.2.3.4-beta", "1.2.3.4.5 1.2.3.4+5 1.2.3.4-beta"},
      {"010.1.1.1 256.1.1.1", "010.1.1.1 256.1.1.1"},
      {"0.0.0.0 128.0.0.0 127.0.0.1 255.255.255.255", "0.0.0.0 128.0.0.0 127.0.0.1 255.255.255.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubNetworkIdentity(c.in), c.want) << c.in;
}

// Only the address itself is replaced, so the zone, brackets, port and following punctuation
// survive. Prefixes such as fe80::/10 stay, as do clock times and a candidate that runs on into a
// letter, like ::1x.
TEST(ScrubNetworkIdentity, Ipv6) {
  const Case cases[] = {
      {"fe80::1.", "<address>."},
      {"fe80::1%eth0", "<address>%eth0"},
      {"::ffff:10.0.0.1", "<address>"},
      {"[2001:db8::1]:443", "[<address>]:443"},
      {"2001:db8:85a3:0:0:8a2e:370:7334 x", "<address> x"},
      {"gw 2001:db8::1: up", "gw <address>: up"},
      {"2000::/3 ::/0 fe80::/10 FE80::", "2000::/3 ::/0 fe80::/10 FE80::"},
      {"at 12:30:45 today", "at 12:30:45 today"},
      {"2001:db8::1x", "2001:db8::1x"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubNetworkIdentity(c.in), c.want) << c.in;
}

// Six pairs are masked even with mixed separators, but a seventh pair rules the match out. The
// dotted form made of digits alone stays. Twelve hex digits without separators are masked here
// after an address label, and thirteen are not; a /MAC: value is masked even when malformed, like
// "00 ac".
TEST(ScrubNetworkIdentity, Mac) {
  const Case cases[] = {
      {"00:11:22:AA:bb:cc.", "<mac>."},
      {"00-11-22-aa-bb-cc 00:11-22:aa-bb:cc", "<mac> <mac>"},
      {"00:11:22:33:44:55:66", "00:11:22:33:44:55:66"},
      {"0011.22aa.bbcc", "<mac>"},
      {"1234.5678.9012", "1234.5678.9012"},
      {"physical address: 001122aabbcc", "physical address: <mac>"},
      {"MAC Address   | 001122AABBCC", "MAC Address   | <mac>"},
      {"Hardware Address,001122aabbcc7", "Hardware Address,001122aabbcc7"},
      {"/mac:00ac12345678 /MAC:\"00 ac\"", "/mac:<mac> /MAC:<mac>"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubNetworkIdentity(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qb
