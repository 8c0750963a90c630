/*
 * Checks that SupportRedactor replaces secrets, account names, addresses and similar data in text
 * and JSON with fixed masks, and that it counts the replacements by kind. Table tests give each
 * text to a new redactor and compare both the output and the counters that moved. The counters
 * live in the redactor and add up over calls, which the large-log test uses to compare one long
 * scrub with many short ones. The gate tests take text that was scrubbed, or that still holds a
 * known value, and expect the kinds that are left.
 */
#include "qb_core/support/support_redactor.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <string>

#include "qb_core/util/qb_addr_tag.hpp"
#include "qb_core/util/redact_pattern.hpp"

namespace qb {

namespace testing {
// The redactor's map step, which only its JSON step calls.
struct SupportRedactorTestView {
  // The counters land in the redactor passed in, so a test can read them with moved() after the
  // call.
  static boost::json::object scrubMap(SupportRedactor& r, const boost::json::object& map) {
    return r._scrubMap(map);
  }
};
}  // namespace testing

namespace {

using Counts = std::map<std::string, std::int64_t>;

// The counters that moved, by kind.
Counts moved(const SupportRedactor& r) {
  // Kinds at zero are left out, so a case names just the kinds it expects, and an empty map means
  // that nothing was counted.
  Counts out;
  for (const auto& [kind, n] : r.counts())
    if (n != 0) out[std::string(kind)] = n;
  return out;
}

// One text with its expected output; counts must name each kind that moves, because a kind missing
// from it fails the comparison as well.
struct Case {
  const char* what;
  std::string text;
  std::string want;
  Counts counts;
};

void runCases(const SupportRedactorInputs& inputs, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new redactor for each case keeps the counts of one case out of the next.
    SupportRedactor r(inputs);
    EXPECT_EQ(r.scrub(c.text), c.want) << c.what;
    EXPECT_EQ(moved(r), c.counts) << c.what;
  }
}

TEST(SupportRedactor, CountersStartAtZeroInTheirFixedOrder) {
  SupportRedactor r;
  // The kinds go into a vector because moved() returns a map sorted by name, which would hide a
  // change of order.
  std::vector<std::string> kinds;
  for (const auto& [kind, n] : r.counts()) {
    kinds.emplace_back(kind);
    EXPECT_EQ(n, 0);
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"secret", "account", "email", "address", "mac", "path", "peer"}));
  EXPECT_EQ(r.scrub(""), "");
  EXPECT_TRUE(moved(r).empty());
}

TEST(SupportRedactor, SecretsAreMaskedInEveryWrittenForm) {
  // The blank and the quote make the written forms differ: the URI form has %20 and %22, the query
  // form + and %22. The absent and the empty entry must mask nothing. The mask has eight
  // characters whatever it replaces, the nine of the plain secret or the eleven of its query form,
  // so it does not tell the length.
  SupportRedactorInputs inputs{.secrets = {std::string("s3cr et\"x"), std::nullopt, std::string()}};
  runCases(inputs,
           {
               {"as it is", "pw=s3cr et\"x;", "pw=********;", {{"secret", 1}}},
               {"quotes doubled", "\"s3cr et\"\"x\"", "\"********\"", {{"secret", 1}}},
               {"inside a JSON string", R"({"p":"s3cr et\"x"})", R"({"p":"********"})", {{"secret", 1}}},
               {"query component", "?p=s3cr+et%22x&", "?p=********&", {{"secret", 1}}},
               {"URI component", "/s3cr%20et%22x/", "/********/", {{"secret", 1}}},
               {"blank as plus", "s3cr+et\"x", "********", {{"secret", 1}}},
               {"each occurrence counts",
                "s3cr et\"x s3cr+et%22x s3cr et\"x",
                "******** ******** ********",
                {{"secret", 3}}},
               {"other text untouched", "s3cr et", "s3cr et", {}},
           });
}

TEST(SupportRedactor, ControlCharactersBecomeReplacementCharacters) {
  SupportRedactor r;
  // The literals are split after the escape because \x takes all hex digits that follow: "\x01b"
  // would be read as one character. Tab, CR and LF stay, the other control characters become
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(r.scrub("a\x01"
                    "b\tc\r\nd\x1f"),
            "a\xEF\xBF\xBD"
            "b\tc\r\nd\xEF\xBF\xBD");
  // The length 3 is needed: without it the string would end at the zero byte and hold just "x".
  EXPECT_EQ(r.scrub(std::string("x\0y", 3)), "x\xEF\xBF\xBDy");
}

TEST(SupportRedactor, DumpFields) {
  // The name of a field decides the kind: a password or token counts as secret, a user name as
  // account, a host name as address. An unquoted snake-case value ends before the comma, while a
  // quoted one runs past the escaped quote to the closing one and is replaced with its quotes. A
  // value that is already a mask stays and is not counted, so scrubbing a text again does not
  // raise the counter.
  runCases(
      {},
      {
          {"typed secret line", "Password [str] = hunter2", "Password [str] = <omitted>", {{"secret", 1}}},
          {"already masked value is kept and not counted",
           "Password [str] = ********",
           "Password [str] = ********",
           {}},
          {"masked inside a value wrapper",
           "HashedPassword [bin] = bin(\"********\")",
           "HashedPassword [bin] = bin(\"********\")",
           {}},
          {"the OS name is kept", "ClientOsName [str] = Linux 6.1", "ClientOsName [str] = Linux 6.1", {}},
          {"typed user name", "UserName [unistr] = bob", "UserName [unistr] = <omitted>", {{"account", 1}}},
          {"typed host", "ServerHostname [str] = gw", "ServerHostname [str] = <omitted>", {{"address", 1}}},
          {"snake-case token", "auth_token=abc.def-1, next", "auth_token=<omitted>, next", {{"secret", 1}}},
          {"quoted snake-case value",
           R"({"session_token": "a\"b c"})",
           R"({"session_token": <omitted>})",
           {{"secret", 1}}},
          {"snake-case user name is not an account field", "user_name=bob", "user_name=bob", {}},
          {"every camel-case word of the name counts",
           "xPassword [str] = q",
           "xPassword [str] = <omitted>",
           {{"secret", 1}}},
      });
}

TEST(SupportRedactor, StoreIdentifiers) {
  // An id after "transaction" needs a certain length: the five digits of 12345 stay, the eight hex
  // digits of deadbeef go. The words tx and original are too common to act on alone, so they count
  // just on a line that also has the whole word store, and the next line break ends that effect.
  // The user-name length is cut out without a mask but still counts as an account.
  runCases({}, {
                   {"transaction id",
                    "Transaction id: 1000000123456 done",
                    "Transaction id: <id> done",
                    {{"account", 1}}},
                   {"hex transaction", "transaction#deadbeef", "transaction#<id>", {{"account", 1}}},
                   {"too short", "transaction 12345", "transaction 12345", {}},
                   {"tx without store", "tx=12345678", "tx=12345678", {}},
                   {"tx on a store line only",
                    "store: ok tx=12345678\ntx=12345678",
                    "store: ok tx=<id>\ntx=12345678",
                    {{"account", 1}}},
                   {"original on a store line",
                    "app store original 9876543",
                    "app store original <id>",
                    {{"account", 1}}},
                   {"every store line of a longer text",
                    "boot\nstore: buy tx=12345678 done\nidle\nstore original 1234567\ntx=12345678",
                    "boot\nstore: buy tx=<id> done\nidle\nstore original <id>\ntx=12345678",
                    {{"account", 2}}},
                   {"stores is not store", "stores tx=12345678", "stores tx=12345678", {}},
                   {"user-name length", "login with 12-char user ok", "login with user ok", {{"account", 1}}},
               });
}

TEST(SupportRedactor, HomeFolders) {
  // The trailing slash must not matter: the folder matches with it and without it, and the
  // separator before notes.txt stays. The root folder must add no rule, or the other slashes of a
  // path would turn into ~ and raise the count above 1.
  SupportRedactorInputs withSlash{
      .homeDirs = {std::string("/srv/people/al/"), std::nullopt, std::string("/")}};
  runCases(withSlash, {
                          {"home input with a trailing slash",
                           "open /srv/people/al/notes.txt",
                           "open ~/notes.txt",
                           {{"path", 1}}},
                          {"same without the slash", "cwd=/srv/people/al", "cwd=~", {{"path", 1}}},
                      });
  // With no inputs the home folders are known by their shape alone. The folder name runs up to the
  // next separator, so the blank in "Bob Smith" does not end it, and /home inside a longer
  // relative path is not a home.
  runCases({}, {
                   {"unix home", "read /home/alice/.config/qb.json", "read ~/.config/qb.json", {{"path", 1}}},
                   {"macOS users", "at /Users/Bob Smith/x", "at ~/x", {{"path", 1}}},
                   {"windows users", "C:\\Users\\Bob\\AppData", "~\\AppData", {{"path", 1}}},
                   {"relative path", "x/home/alice", "x/home/alice", {}},
               });
}

TEST(SupportRedactor, EmailAddresses) {
  // The domain needs a dot with something after it, so a@b stays. An escaped %40 works as the at
  // sign, and the & after it ends the address. Letters outside ASCII belong to the address,
  // otherwise parts of the name would be left around the mask.
  runCases({}, {
                   {"plain", "mail bob.o@example.org now", "mail <email> now", {{"email", 1}}},
                   {"percent-escaped at sign", "u=alice%40example.com&x", "u=<email>&x", {{"email", 1}}},
                   {"non-ASCII letters", "jörg@exämple.de", "<email>", {{"email", 1}}},
                   {"no top-level domain", "a@b", "a@b", {}},
               });
}

TEST(SupportRedactor, Addresses) {
  runCases({},
           {
               {"well-known quads stay", "127.0.0.1 and 0.0.0.0", "127.0.0.1 and 0.0.0.0", {}},
               {"leading zeros are masked", "peer 010.001.002.003 up", "peer <address> up", {{"address", 1}}},
               {"quad after version", "version 10.2.3.4", "version 10.2.3.4", {}},
               {"quad after build=", "build=10.2.3.4", "build=10.2.3.4", {}},
               {"plain address", "via 192.168.1.1", "via <address>", {{"address", 1}}},
               {"mac", "hw 02:ac:7f:11:09:3b", "hw <mac>", {{"mac", 1}}},
               {"masks already there are not counted",
                "<address> <mac> 10.0.0.9",
                "<address> <mac> <address>",
                {{"address", 1}}},
           });
}

TEST(SupportRedactor, ServerHostsBecomeTheirTags) {
  // The expected tag comes from the same function, given the host as configured, so a text in
  // other letter case must lead to the same tag.
  const std::string tag = qbAddrTag("Vpn1.Example.NET");
  // A host matches just as a whole name: a further label after it or a letter before it makes it
  // another host, while a port or a closing full stop does not. The one-letter host must not cut
  // into the x of "example" in the cases that stay as they are.
  runCases({.serverHosts = {std::string("Vpn1.Example.NET"), std::string("x"), std::nullopt}},
           {
               {"other letter case", "dial VPN1.example.net:443", "dial " + tag + ":443", {{"peer", 1}}},
               {"longer name", "vpn1.example.net.cdn.io", "vpn1.example.net.cdn.io", {}},
               {"longer first label", "avpn1.example.net", "avpn1.example.net", {}},
               {"ends a sentence", "to vpn1.example.net.", "to " + tag + ".", {{"peer", 1}}},
           });
}

TEST(SupportRedactor, AccountNameAndProxyUser) {
  // The proxy user is just blanks; taken as a name it would mask the blanks around the x in the
  // last case. The switch value is masked although "someone" is not the configured name.
  SupportRedactorInputs inputs{.accountName = std::string("Alice.W"), .proxyUser = std::string("  ")};
  runCases(inputs,
           {
               {"name in any case", "user alice.w signed in", "user ******** signed in", {{"account", 1}}},
               {"switch value", "/USERNAME:someone", "/USERNAME:********", {{"account", 1}}},
               {"blank proxy user masks nothing", "  x  ", "  x  ", {}},
           });
  runCases({}, {{"without names the switch stays", "/USERNAME:someone", "/USERNAME:someone", {}}});
  // A short name glued to its own next copy stands alone once that copy is
  // masked: it is masked too, so the upload gate finds nothing left.
  runCases({.accountName = std::string("u/\\")},
           {{"name glued to its masked copy", "u/\\u/\\ x", "**************** x", {{"account", 2}}},
            {"name glued to a word stays", "u/\\ux", "u/\\ux", {}}});
}

TEST(SupportRedactor, JsonValues) {
  SupportRedactor r;
  // The same quad stands under os_version, where it is a version and stays, and under addr, where
  // it is masked. The last three keys are addresses themselves and all turn into <email>, so the
  // later ones get #2 and #3; without the suffix they would collide and members would be lost.
  auto in = boost::json::parse(
      R"({"os_version":"10.1.2.3","addr":"10.1.2.3","appBuild":"6.2.2+41","n":7,"ok":true,"z":null,)"
      R"("list":["a@b.io",{"ip":"10.0.0.1"}],"a@b.io":1,"c@d.io":2,"e@f.io":3})");
  auto out = testing::SupportRedactorTestView::scrubMap(r, in.as_object());
  EXPECT_EQ(boost::json::serialize(out),
            R"({"os_version":"10.1.2.3","addr":"<address>","appBuild":"6.2.2+41","n":7,"ok":true,"z":null,)"
            R"("list":["<email>",{"ip":"<address>"}],"<email>":1,"<email>#2":2,"<email>#3":3})");
  // Four emails are one list value and three keys; two addresses are addr and the nested ip.
  EXPECT_EQ(moved(r), (Counts{{"address", 2}, {"email", 4}}));
}

// A large log runs JIT-compiled, its lines one by one run interpreted: the
// text and the counts come out the same either way, the searches a
// replacement makes inside a line (store ids, value wrappers) included.
TEST(SupportRedactor, ALargeLogScrubsAsItsLinesDoOneByOne) {
  const SupportRedactorInputs inputs{.secrets = {std::string("Tr0ub4dor&3xyz")},
                                     .accountName = std::string("alice.w"),
                                     .homeDirs = {std::string("/srv/people/al")},
                                     .serverHosts = {std::string("vpn1.example.net")}};
  const std::vector<std::string> lines = {
      "softether: AccountCreate /SERVER:vpn1.example.net:443 /USERNAME:alice.w ok",
      "softether: AccountPasswordSet /PASSWORD:Tr0ub4dor&3xyz /TYPE:standard",
      "udhcpc: lease of 10.211.4.17 from 10.211.0.1, hw 02:ac:7f:11:09:3b, version 10.2.3.4",
      "read /home/bob/.config/qb.json and /srv/people/al/notes.txt, C:\\Users\\Bob\\AppData",
      "account: signed in as Alice.W <alice@example.com>, jörg@exämple.de",
      "store: buy tx=12345678 done, Transaction id: 1000000123456, login with 12-char user",
      "Password [str] = hunter2",
      "HashedPassword [bin] = bin(\"********\")",
      "auth_token=abc.def-1, user_name=bob, peer 010.001.002.003 up",
      "plain progress line with nothing to mask",
  };
  // One redactor takes all the lines, so its counters add up over the repeats just as those of the
  // single large scrub do.
  SupportRedactor byLine(inputs);
  std::string large;
  std::string want;
  // The size is tested after a full round of lines, so the text can pass the limit but does not
  // stop in the middle of the list.
  while (large.size() < detail::RedactPattern::kJitFrom) {
    for (const auto& line : lines) {
      large += line + "\n";
      // The line break is added after the scrub, so a rule sees the end of the text here where it
      // sees a line break in the large text; both must end a match alike.
      want += byLine.scrub(line) + "\n";
    }
  }
  SupportRedactor whole(inputs);
  EXPECT_EQ(whole.scrub(large), want);
  // Equal counters would also come out if some kind never matched on either side; the size check
  // after this rules that out.
  EXPECT_EQ(moved(whole), moved(byLine));
  EXPECT_EQ(moved(whole).size(), 7u);  // every kind counted
}

TEST(SupportRedactor, GateHitsAfterMasking) {
  SupportRedactor r({.secrets = {std::string("hunter 2")}, .accountName = std::string("alice.w")});
  using Hits = std::set<std::string>;
  // Scrub and gate must agree on the written forms: the secret stands here with a plus for its
  // blank and is masked before the gate looks.
  EXPECT_EQ(r.gateHits(r.scrub("pw hunter+2 for alice.w")), Hits{});
  EXPECT_EQ(r.gateHits("********"), Hits{});
  EXPECT_EQ(r.gateHits(""), Hits{});
  // The gate knows the encoded forms too, and it returns the kind, not the text it found.
  EXPECT_EQ(r.gateHits("left hunter%202 here"), Hits{"secret"});
  EXPECT_EQ(r.gateHits("ALICE.W and hunter 2"), (Hits{"secret", "account"}));
  // With false as second argument the account name is no longer a hit, though the same spelling
  // was one in the line above.
  EXPECT_EQ(r.gateHits("ALICE.W", false), Hits{});
  // A mask next to the secret's tail does not make a secret of it.
  EXPECT_EQ(r.gateHits("hunter ********"), Hits{});
  SupportRedactor glued({.accountName = std::string("u/\\")});
  // The lone u on the outer lines is just the start of the name u/\, so once the glued pair is
  // masked no hit may be left.
  EXPECT_EQ(glued.gateHits(glued.scrub("u\nu/\\u/\\\nu")), Hits{});
  auto json = boost::json::parse(R"({"k":["x", {"alice.w": 1}], "n": 5})");
  // The name stands just as a key of an object inside a list, so the walk has to look at keys and
  // go into nested values.
  EXPECT_EQ(r.gateHitsJson(json), Hits{"account"});
}

}  // namespace
}  // namespace qb
