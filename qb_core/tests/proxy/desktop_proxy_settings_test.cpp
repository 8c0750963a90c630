/*
 * Feeds settings text from GNOME, KDE, Firefox and Chrome policy to their parsers and checks the
 * proxy hints that come out. Each parser reads a mode first, and that mode decides whether the
 * result carries a list of proxies, a PAC URL, the wpad flag or nothing. Malformed input has to
 * give empty hints and not an exception. The cases also fix the order of candidates, which entry
 * wins when a key is repeated, and the time the Firefox parser may take on hostile-looking text.
 */
#include "qb_core/proxy/desktop_proxy_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace qb {
namespace {

std::vector<std::string> settingKeys(const ProxyHints& h) {
  std::vector<std::string> out;
  for (const auto& c : h.proxies) out.push_back(c.scheme + "://" + c.hostPort() + " " + c.source);
  return out;
}

// The extra lines go after the common ones, and as a later line replaces an earlier one, they can
// override any of them.
std::string gnomeListing(const std::string& mode, const std::string& extra) {
  return "org.gnome.system.proxy autoconfig-url ''\n"
         "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
         "org.gnome.system.proxy mode '" +
         mode + "'\n" + extra;
}

TEST(GnomeSettings, ManualHttpsFirstCredentialsOnHttp) {
  auto same =
      GnomeProxySettings::parse(gnomeListing("manual",
                                             "org.gnome.system.proxy.http host 'proxy'\n"
                                             "org.gnome.system.proxy.http port 3128\n"
                                             "org.gnome.system.proxy.https host 'proxy'\n"
                                             "org.gnome.system.proxy.https port 3128\n"
                                             "org.gnome.system.proxy.http use-authentication true\n"
                                             "org.gnome.system.proxy.http authentication-user 'bob'\n"
                                             "org.gnome.system.proxy.http authentication-password 'pw'\n"));
  // The HTTPS entry comes first and wins the duplicate, without credentials.
  EXPECT_EQ(settingKeys(same), (std::vector<std::string>{"http://proxy:3128 gsettings"}));
  // The credentials belong to the http keys only, so the surviving HTTPS entry has none even
  // though host and port are the same.
  EXPECT_FALSE(same.proxies[0].username);
  EXPECT_FALSE(same.wpad);
  EXPECT_FALSE(same.pacUrl);

  // With different hosts there is no duplicate and both entries stay, HTTPS first although its
  // lines come second in the text. The port may carry a type prefix: "uint32 8443" reads as 8443.
  auto apart =
      GnomeProxySettings::parse(gnomeListing("manual",
                                             "org.gnome.system.proxy.http host 'h'\n"
                                             "org.gnome.system.proxy.http port 8080\n"
                                             "org.gnome.system.proxy.https host 's'\n"
                                             "org.gnome.system.proxy.https port uint32 8443\n"
                                             "org.gnome.system.proxy.http use-authentication true\n"
                                             "org.gnome.system.proxy.http authentication-user 'bob'\n"
                                             "org.gnome.system.proxy.http authentication-password 'pw'\n"));
  EXPECT_EQ(settingKeys(apart),
            (std::vector<std::string>{"http://s:8443 gsettings", "http://h:8080 gsettings"}));
  EXPECT_EQ(apart.proxies[1].username, "bob");
  EXPECT_EQ(apart.proxies[1].password, "pw");
  EXPECT_FALSE(apart.proxies[0].username);

  // Without a user name the password is dropped as well, even with authentication switched on; the
  // proxy itself is kept.
  auto emptyUser =
      GnomeProxySettings::parse(gnomeListing("manual",
                                             "org.gnome.system.proxy.http host 'h'\n"
                                             "org.gnome.system.proxy.http port 8080\n"
                                             "org.gnome.system.proxy.http use-authentication true\n"
                                             "org.gnome.system.proxy.http authentication-user ''\n"
                                             "org.gnome.system.proxy.http authentication-password 'pw'\n"));
  ASSERT_EQ(emptyUser.proxies.size(), 1u);
  EXPECT_FALSE(emptyUser.proxies[0].username);
  EXPECT_FALSE(emptyUser.proxies[0].password);

  // A port of 0 and an empty host give nothing; a later line replaces an earlier one.
  auto none = GnomeProxySettings::parse(gnomeListing("manual",
                                                     "org.gnome.system.proxy.http host 'h'\n"
                                                     "org.gnome.system.proxy.http port 0\n"
                                                     "org.gnome.system.proxy.https host ''\n"
                                                     "org.gnome.system.proxy.https port 443\n"
                                                     "org.gnome.system.proxy.http port 0\n"));
  EXPECT_TRUE(none.proxies.empty());
}

TEST(GnomeSettings, ModesAndLines) {
  // In auto mode a script URL takes the place of discovery: pacUrl is set and wpad stays false.
  // Without a usable URL the same mode means wpad.
  auto pac = GnomeProxySettings::parse(
      "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url 'http://pac.test/p.js'\n");
  EXPECT_EQ(pac.pacUrl, "http://pac.test/p.js");
  EXPECT_FALSE(pac.wpad);
  auto wpad = GnomeProxySettings::parse(gnomeListing("auto", ""));
  EXPECT_TRUE(wpad.wpad);
  EXPECT_FALSE(wpad.pacUrl);
  // Schema names must match whole and in case, so "proxyx", "http-x" and "ORG" are ignored, as are
  // unknown modes, a key with no value and binary bytes.
  for (const char* text :
       {"", "org.gnome.system.proxy mode 'none'\n", "org.gnome.system.proxy mode 'weird'\n",
        "org.gnome.system.proxyx mode 'auto'\n", "org.gnome.system.proxy.http-x mode 'auto'\n",
        "  ORG.gnome.system.proxy mode 'auto'", "org.gnome.system.proxy mode\n", "\x01\xff binary \n\n\n"}) {
    auto h = GnomeProxySettings::parse(text);
    EXPECT_TRUE(h.proxies.empty() && !h.pacUrl && !h.wpad) << text;
  }
  // Blanks and a CR around a line do not matter.
  EXPECT_TRUE(GnomeProxySettings::parse("   org.gnome.system.proxy\tmode   'auto'  \r\n").wpad);
}

TEST(KdeSettings, SectionsTypesAndBlankPorts) {
  auto manual = KdeProxySettings::parse(
      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy 8080\nhttpsProxy=socks://s 1080\n"
      "[Other]\nhttpsProxy=http://outside:1\n");
  EXPECT_EQ(manual.proxyType, 1);
  EXPECT_EQ(settingKeys(manual), (std::vector<std::string>{"http://proxy:8080 kde"}));

  // Blanks around keys and values are trimmed, the https scheme is kept, and "h" without a port
  // gets 80. A line with an empty key or no equals sign is skipped without ending the section.
  auto both = KdeProxySettings::parse(
      "[Proxy Settings]\nProxyType = 1\n httpsProxy = https://s:8443 \nhttpProxy=h\n=ignored\nnot an "
      "entry\n");
  EXPECT_EQ(settingKeys(both), (std::vector<std::string>{"https://s:8443 kde", "http://h:80 kde"}));

  auto pac =
      KdeProxySettings::parse("[Proxy Settings]\nProxyType=2\nProxy Config Script=http://pac.test/x.pac\n");
  EXPECT_EQ(pac.pacUrl, "http://pac.test/x.pac");
  EXPECT_TRUE(KdeProxySettings::parse("[Proxy Settings]\nProxyType=3\n").wpad);
  // Type 4 is reported as it is, but the httpProxy entry beside it is not used: proxies are taken
  // for type 1.
  auto env = KdeProxySettings::parse("[Proxy Settings]\nProxyType=4\nhttpProxy=h 1\n");
  EXPECT_EQ(env.proxyType, 4);
  EXPECT_TRUE(env.proxies.empty());
  // Outside the section nothing counts, a later entry replaces an earlier one,
  // and a type that is no number reads as 0.
  EXPECT_EQ(KdeProxySettings::parse("ProxyType=1\nhttpProxy=h 1\n").proxyType, 0);
  // Two rules meet here: the second ProxyType wins over the 3, and its hexadecimal text 0x1 reads
  // as 1.
  EXPECT_EQ(KdeProxySettings::parse("[Proxy Settings]\nProxyType=3\nProxyType=0x1\n").proxyType, 1);
  EXPECT_EQ(KdeProxySettings::parse("[Proxy Settings]\nProxyType=one\n").proxyType, 0);
  // The section header has to match exactly; the blank before the bracket makes it another
  // section, so the 3 is not seen and the type stays 0.
  EXPECT_EQ(KdeProxySettings::parse("[Proxy Settings ]\nProxyType=3\n").proxyType, 0);
}

TEST(FirefoxSettings, PreferencesAndTypes) {
  // Type 1 is the manual mode. The text names separate hosts for ssl and http, so the sharing flag
  // added below decides between two candidates and one.
  const std::string split =
      "// Mozilla User Preferences\n"
      "user_pref(\"network.proxy.type\", 1);\n"
      "user_pref(\"network.proxy.ssl\", \"a\");\n"
      "user_pref(\"network.proxy.ssl_port\", 443);\n"
      "user_pref(\"network.proxy.http\", \"b\");\n"
      "user_pref(\"network.proxy.http_port\", 80);\n";
  EXPECT_EQ(settingKeys(FirefoxProxySettings::parse(
                split + "user_pref(\"network.proxy.share_proxy_settings\", false);")),
            (std::vector<std::string>{"http://a:443 firefox", "http://b:80 firefox"}));
  // With sharing on, the http host serves both protocols: host a is dropped and the two equal b:80
  // entries become one.
  EXPECT_EQ(settingKeys(FirefoxProxySettings::parse(
                split + "user_pref(\"network.proxy.share_proxy_settings\", true);")),
            (std::vector<std::string>{"http://b:80 firefox"}));
  // The flag must be the flag true, not the text "true".
  EXPECT_EQ(
      FirefoxProxySettings::parse(split + "user_pref(\"network.proxy.share_proxy_settings\", \"true\");")
          .proxies.size(),
      2u);
  // A port given as text is no port; the type defaults to 5 (nothing).
  EXPECT_TRUE(FirefoxProxySettings::parse("user_pref(\"network.proxy.type\", 1);\n"
                                          "user_pref(\"network.proxy.http\", \"b\");\n"
                                          "user_pref(\"network.proxy.http_port\", \"80\");\n")
                  .proxies.empty());
  EXPECT_TRUE(FirefoxProxySettings::parse("user_pref(\"network.proxy.http\", \"b\");\n"
                                          "user_pref(\"network.proxy.http_port\", 80);\n")
                  .proxies.empty());

  // Blanks are allowed inside the parentheses and before the semicolon, so this second preference
  // counts like one written tightly.
  auto pac = FirefoxProxySettings::parse(
      "user_pref(\"network.proxy.type\", 2);\nuser_pref( \"network.proxy.autoconfig_url\" , "
      "\"http://p/x.pac\" ) ;\n");
  EXPECT_EQ(pac.pacUrl, "http://p/x.pac");
  EXPECT_TRUE(FirefoxProxySettings::parse("user_pref(\"network.proxy.type\", 4);").wpad);
  // A later preference replaces an earlier one; a value does not cross lines.
  EXPECT_FALSE(FirefoxProxySettings::parse("user_pref(\"network.proxy.type\", 4);\n"
                                           "user_pref(\"network.proxy.type\", 0);")
                   .wpad);
  // The line break splits the URL, so neither half forms a complete preference and type 2 is left
  // without a script.
  EXPECT_FALSE(FirefoxProxySettings::parse("user_pref(\"network.proxy.type\", 2);\n"
                                           "user_pref(\"network.proxy.autoconfig_url\", \"http://a\nb\");")
                   .pacUrl);
  // A raw value that is no flag and no integer is a text, quotes or not; one
  // double quote is that one-character text, which no host may hold.
  EXPECT_EQ(settingKeys(FirefoxProxySettings::parse("user_pref(\"network.proxy.type\", 1);\n"
                                                    "user_pref(\"network.proxy.http\", bare.host);\n"
                                                    "user_pref(\"network.proxy.http_port\", 0x50);\n")),
            (std::vector<std::string>{"http://bare.host:80 firefox"}));
  EXPECT_TRUE(FirefoxProxySettings::parse("user_pref(\"network.proxy.type\", 1);\n"
                                          "user_pref(\"network.proxy.http\", \");\n"
                                          "user_pref(\"network.proxy.http_port\", 80);\n")
                  .proxies.empty());
}

// Lines that cost the full-text pattern a scan to the line end per opening.
std::string craftedPrefs(std::size_t bytes) {
  // Each opening is 15 characters, so a line near 64 KiB holds over four thousand of them, and a
  // parser that rescans to the line end from each one does quadratic work.
  const std::string opening = "user_pref(\"a\", ";
  const std::string shapes[] = {
      "",                    // openings and no terminator
      ");",                  // the terminator before every opening
      "user_pref(\"a\", x",  // one value, then a run of blanks to a terminator
      "",                    // openings and a terminator at the end: one long value
  };
  std::string text;
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    std::string line = shapes[n % 4];
    if (n % 4 == 2) {
      line.append(60'000, ' ');
      line += "y);";
    }
    while (line.size() + opening.size() < 64 * 1024 - 2) line += opening;
    text += line + (n % 4 == 3 ? ");\n" : "\n");
  }
  // This closing preference sets wpad, so a true result shows that the parser got through all the
  // crafted lines and was not misled by them.
  return text + "user_pref(\"network.proxy.type\", 4);\n";
}

TEST(FirefoxSettings, ACraftedFileParsesInLinearTime) {
  // 4 << 20 is 4,194,304 bytes, about 64 lines of nearly 64 KiB, so each of the four shapes occurs
  // some sixteen times.
  const std::string text = craftedPrefs(4 << 20);
  // The best of three runs, so that a busy machine does not decide. The
  // sanitizers slow every byte tenfold or more: there the bound is wider.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kBound = std::chrono::milliseconds(2000);
#else
  constexpr auto kBound = std::chrono::milliseconds(100);
#endif
  // Starting from the largest duration lets the first run always replace it.
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(FirefoxProxySettings::parse(text).wpad);
    best = std::min(best, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(best, kBound);
}

TEST(FirefoxSettings, LinesOverSixtyFourKibibytesAreSkipped) {
  // Pads after the semicolon with blanks, so that the line has exactly the given length without
  // its newline. The length must not be below the 35 characters of the preference, or the unsigned
  // subtraction would wrap.
  auto typeLine = [](std::size_t length) {
    std::string line = "user_pref(\"network.proxy.type\", 4);";
    line.append(length - line.size(), ' ');
    return line + "\n";
  };
  // The limit is inclusive and does not count the newline: 65,536 characters are read and 65,537
  // are skipped.
  EXPECT_TRUE(FirefoxProxySettings::parse(typeLine(64 * 1024)).wpad);
  EXPECT_FALSE(FirefoxProxySettings::parse(typeLine(64 * 1024 + 1)).wpad);
  // Lines after a skipped one still count, also with CRLF ends.
  EXPECT_TRUE(
      FirefoxProxySettings::parse(typeLine(70'000) + "user_pref(\"network.proxy.type\", 4);\r\n").wpad);
}

TEST(ChromePolicy, ModesAndForms) {
  // The server text may hold entries per scheme and a bare one, split by semicolons;
  // "https=a:443;b:80" gives a first and then b.
  auto fixed = ChromeProxyPolicy::fromJsonText(
      R"({"ProxySettings": {"ProxyMode": "fixed_servers", "ProxyServer": "https=a:443;b:80"}})");
  EXPECT_EQ(settingKeys(fixed), (std::vector<std::string>{"http://a:443 policy", "http://b:80 policy"}));
  // The numeric mode may come as text, also in hexadecimal: "0x2" selects fixed servers. Blanks
  // around the server are trimmed.
  auto registry = ChromeProxyPolicy::fromJsonText(R"({"ProxyServerMode": "0x2", "ProxyServer": " p:3128 "})");
  EXPECT_EQ(settingKeys(registry), (std::vector<std::string>{"http://p:3128 policy"}));
  // Mode 1 is automatic detection, and the JSON number 1.0 counts as the same integer.
  EXPECT_TRUE(ChromeProxyPolicy::fromJsonText(R"({"ProxyServerMode": 1})").wpad);
  EXPECT_TRUE(ChromeProxyPolicy::fromJsonText(R"({"ProxyServerMode": 1.0})").wpad);
  // Only a server: fixed servers; mode 0 (direct) wins over a server.
  EXPECT_EQ(ChromeProxyPolicy::fromJsonText(R"({"ProxyServer": "p:1"})").proxies.size(), 1u);
  EXPECT_TRUE(
      ChromeProxyPolicy::fromJsonText(R"({"ProxyServerMode": 0, "ProxyServer": "p:1"})").proxies.empty());
  EXPECT_EQ(
      ChromeProxyPolicy::fromJsonText(R"({"ProxyMode": "pac_script", "ProxyPacUrl": "http://x/p"})").pacUrl,
      "http://x/p");
  // The nested object alone counts when present; names are exact.
  EXPECT_FALSE(ChromeProxyPolicy::fromJsonText(R"({"ProxySettings": {}, "ProxyMode": "auto_detect"})").wpad);
  EXPECT_FALSE(ChromeProxyPolicy::fromJsonText(R"({"ProxyMode": "Auto_Detect"})").wpad);
  // A ProxySettings value that is not an object does not count as present, so the names at the top
  // level apply again.
  EXPECT_TRUE(ChromeProxyPolicy::fromJsonText(R"({"ProxySettings": 3, "ProxyMode": "auto_detect"})").wpad);
  // Arrays, bare values, broken or empty text and members of the wrong type must all end in empty
  // hints; an exception would fail the test.
  for (const char* text : {"[1,2]", "\"text\"", "{", "", "null", "{\"ProxyMode\": 5, \"ProxyServer\": 7}"}) {
    auto p = ChromeProxyPolicy::fromJsonText(text);
    EXPECT_TRUE(p.proxies.empty() && !p.pacUrl && !p.wpad) << text;
  }
}

}  // namespace
}  // namespace qb
