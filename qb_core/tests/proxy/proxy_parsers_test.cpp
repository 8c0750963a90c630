#include "qb_core/proxy/proxy_parsers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

// "scheme://hostPort" of each candidate, for compact expectations.
std::vector<std::string> keysOf(const std::vector<ProxyCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.scheme + "://" + c.hostPort());
  return out;
}

struct UrlCase {
  const char* text;
  const char* host;  // nullptr: none expected
  int port;
  const char* scheme;
};

TEST(ProxyUrl, HostPortAndScheme) {
  const UrlCase cases[] = {
      {"proxy", "proxy", 80, "http"},
      {"  https://proxy  ", "proxy", 443, "https"},
      {"socks5h://proxy", "proxy", 1080, "socks"},
      {"SOCKS4A://proxy:9", "proxy", 9, "socks"},
      {"ftp://proxy:21", nullptr, 0, ""},
      {"http://proxy:3128/some/path", "proxy", 3128, "http"},
      {"proxy:", nullptr, 0, ""},
      {"proxy:abc", nullptr, 0, ""},
      {"proxy:0", nullptr, 0, ""},
      {"proxy:65536", nullptr, 0, ""},
      {"proxy:65535", "proxy", 65535, "http"},
      {"proxy:-80", nullptr, 0, ""},
      {"proxy:0x50", "proxy", 80, "http"},
      {"proxy:99999999999999999999", nullptr, 0, ""},
      {"[2001:db8::1]:3128", "2001:db8::1", 3128, "http"},
      {"[2001:db8::1]", "2001:db8::1", 80, "http"},
      {"2001:db8::1", nullptr, 0, ""},
      {"[2001:db8::1", nullptr, 0, ""},
      {"[2001:db8::1]x", nullptr, 0, ""},
      {"[]:80", nullptr, 0, ""},
      {"pro xy:80", nullptr, 0, ""},
      {"pro\"xy:80", nullptr, 0, ""},
      {"<proxy>:80", nullptr, 0, ""},
      {"", nullptr, 0, ""},
      {"   ", nullptr, 0, ""},
      {"://proxy", nullptr, 0, ""},
      {"@proxy:8080", "proxy", 8080, "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseProxyUrl(c.text, "env");
    if (!c.host) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->source, "env");
  }
  // The default scheme counts only without a scheme word.
  EXPECT_EQ(parseProxyUrl("b:443", "pac", "https")->scheme, "https");
  EXPECT_EQ(parseProxyUrl("b", "pac", "https")->port, 443);
  EXPECT_EQ(parseProxyUrl("http://b", "pac", "https")->scheme, "http");
}

TEST(ProxyUrl, UserInformation) {
  struct Case {
    const char* text;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"http://alice:p%40ss@proxy:8080", "alice", "p@ss"},
      {"http://alice@proxy", "alice", std::nullopt},
      {"http://alice:@proxy", "alice", ""},
      {"http://:secret@proxy", std::nullopt, std::nullopt},
      {"http://al%zzice:pw@proxy", "al%zzice", "pw"},
      {"http://a@b:c@d@proxy", "a@b", "c@d"},          // the last "@" ends the user information
      {"http://%C3%A9:%FF@proxy", "\xC3\xA9", "%FF"},  // not UTF-8 once decoded: kept as written
      {"http://alice:a+b@proxy", "alice", "a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseProxyUrl(c.text, "env");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->host, "proxy");
    EXPECT_EQ(got->username, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

TEST(PacScript, EntriesInTextOrder) {
  auto got = extractPacProxies("PROXY a:8080; HTTPS b:443; SOCKS c:1080; DIRECT", "pac");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].host, "a");
  EXPECT_EQ(got[0].port, 8080);
  EXPECT_EQ(got[0].scheme, "http");
  EXPECT_EQ(got[1].host, "b");
  EXPECT_EQ(got[1].scheme, "https");
  EXPECT_EQ(got[1].source, "pac");

  const std::string script = R"(function FindProxyForURL(url, host) {
  // fallback: proxy x:8080
  if (isPlainHostName(host)) return "DIRECT";
  var p = "PROXY [2001:db8::2]:3128";
  return "PROXY a:8080; PROXY a:8080; https B:8443; PROXY big:99999; PROXY nope:123456";
})";
  EXPECT_EQ(keysOf(extractPacProxies(script, "wpad")),
            (std::vector<std::string>{"http://x:8080", "http://[2001:db8::2]:3128", "http://a:8080",
                                      "https://B:8443"}));
  EXPECT_TRUE(extractPacProxies("", "pac").empty());
  EXPECT_TRUE(extractPacProxies("XPROXY a:80 PROXYa:80 PROXY a:b", "pac").empty());
}

TEST(ResolvConf, SearchDomainsToWpadUrls) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"search Corp.Lan. office home.local corp.lan # x.test", {"http://wpad.corp.lan/wpad.dat"}},
      {"nameserver 10.0.0.1\n", {}},
      {"  domain a.example\nsearch b.example a.example\r\n#search c.example\n",
       {"http://wpad.a.example/wpad.dat", "http://wpad.b.example/wpad.dat"}},
      // "#" inside a word starts no comment, but no host name holds it.
      {"search\ta.example\t\tb.example#x c.example",
       {"http://wpad.a.example/wpad.dat", "http://wpad.c.example/wpad.dat"}},
      {"searchx a.example\nSEARCH b.example", {}},
      {"search evil.example/x@y.test ok.example", {"http://wpad.ok.example/wpad.dat"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wpadUrlsFromResolvConf(c.text), c.urls);
  }
}

TEST(WindowsServerList, OrderByKeyThenKeyless) {
  auto got = parseWindowsProxyServer("http=a:80;https=b:443 c:8080;socks=d:1080;ftp=e:21", "policy");
  EXPECT_EQ(keysOf(got), (std::vector<std::string>{"http://b:443", "http://a:80", "http://c:8080"}));
  for (const auto& c : got) EXPECT_EQ(c.source, "policy");
  // The key picks the list; the value picks the scheme; socks values drop.
  EXPECT_EQ(keysOf(parseWindowsProxyServer("HTTP=https://s:8443 ;; socks5://k:1 http=a:80 a:80", "p")),
            (std::vector<std::string>{"https://s:8443", "http://a:80"}));
  EXPECT_TRUE(parseWindowsProxyServer(" ; ; ", "p").empty());
}

TEST(ProxyEnvironment, OrderAndSkips) {
  EXPECT_EQ(keysOf(proxiesFromEnv({{"https_proxy", "http://p:3128"}, {"HTTP_PROXY", "p:3128"}})),
            (std::vector<std::string>{"http://p:3128"}));
  EXPECT_TRUE(proxiesFromEnv({{"all_proxy", "socks5://s:1080"}, {"no_proxy", "x:1"}}).empty());
  EXPECT_EQ(keysOf(proxiesFromEnv({{"ALL_PROXY", "z:1"},
                                   {"http_proxy", "b:2"},
                                   {"HTTPS_PROXY", "garbage value"},
                                   {"https_proxy", "a:3"}})),
            (std::vector<std::string>{"http://a:3", "http://b:2", "http://z:1"}));
  auto withUser = proxiesFromEnv({{"http_proxy", "http://u:pw@p:1"}});
  ASSERT_EQ(withUser.size(), 1u);
  EXPECT_EQ(withUser[0].source, "env");
  EXPECT_EQ(withUser[0].password, "pw");
}

TEST(ProxyParserPieces, GvalueAndRegInt) {
  const std::pair<const char*, const char*> gvalues[] = {
      {"'manual'", "manual"},  {"uint32 8080", "8080"}, {"''", ""},           {"'", "'"},
      {"\"x\"", "x"},          {"  'a b'  ", "a b"},    {"@as []", "@as []"}, {"'it\\'s'", "it\\'s"},
      {"'mixed\"", "'mixed\""}};
  for (const auto& [in, out] : gvalues) EXPECT_EQ(proxy_detail::gvalue(in), out) << in;

  EXPECT_EQ(proxy_detail::regInt(std::string(" 0x2 ")), 2);
  EXPECT_EQ(proxy_detail::regInt(std::string("2")), 2);
  EXPECT_EQ(proxy_detail::regInt(std::string("0X1f")), 31);
  EXPECT_EQ(proxy_detail::regInt(std::string("+7")), 7);
  EXPECT_EQ(proxy_detail::regInt(std::string("-0x2")), -2);
  EXPECT_FALSE(proxy_detail::regInt(std::string("two")));
  EXPECT_FALSE(proxy_detail::regInt(std::string("0x")));
  EXPECT_FALSE(proxy_detail::regInt(std::nullopt));

  EXPECT_EQ(proxy_detail::scheme("HTTPS"), "https");
  EXPECT_FALSE(proxy_detail::scheme("socks6"));
  EXPECT_EQ(proxy_detail::decode("a%2"), "a%2");
  EXPECT_EQ(proxy_detail::decode("%41%42"), "AB");
}

TEST(ProxyCandidate, KeysTextFormsAndConfig) {
  ProxyCandidate v6{"2001:db8::1", 3128, "http", "pac", "alice", "secret"};
  EXPECT_EQ(v6.hostPort(), "[2001:db8::1]:3128");
  EXPECT_EQ(v6.toString(), "ProxyCandidate(http://[2001:db8::1]:3128, pac, credentials <set>)");
  EXPECT_EQ(v6.toString().find("secret"), std::string::npos);
  EXPECT_EQ(candidateKey(ProxyCandidate{"Proxy.Example", 80, "HTTP", "env", std::nullopt, std::nullopt}),
            "http://proxy.example:80");

  ProxyCandidate passwordOnly{"p", 1, "http", "env", std::nullopt, "pw"};
  ProxyConfig config = passwordOnly.toConfig();
  EXPECT_FALSE(config.username());
  EXPECT_FALSE(config.password());
  EXPECT_EQ(passwordOnly.toString(), "ProxyCandidate(http://p:1, env)");

  // Same proxy, different labels and credentials: the first one stays;
  // another scheme is another candidate.
  std::vector<ProxyCandidate> list{{"P", 1, "http", "env", std::nullopt, std::nullopt},
                                   {"p", 1, "http", "kde", "u", "pw"},
                                   {"p", 1, "socks", "kde", std::nullopt, std::nullopt},
                                   {"p", 2, "http", "kde", std::nullopt, std::nullopt}};
  auto kept = dedupeCandidates(list);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].source, "env");
  EXPECT_EQ(kept[1].scheme, "socks");
  EXPECT_NE(ProxyCandidateHash{}(list[0]), ProxyCandidateHash{}(list[1]));
  EXPECT_FALSE(list[0] == list[1]);

  ProxyHints hints{{ProxyCandidate{"a", 1, "http", "kde", std::nullopt, std::nullopt}}, std::nullopt, true};
  EXPECT_EQ(hints.toString(), "ProxyHints([ProxyCandidate(http://a:1, kde)], pac null, wpad true)");
  EXPECT_EQ(ProxyHints::empty().toString(), "ProxyHints([], pac null, wpad false)");

  ProxyValidation valid{true, ProxyAuth::basic, 200, std::nullopt, std::chrono::microseconds(12999)};
  EXPECT_EQ(valid.toString(), "valid (basic, 12 ms)");
  EXPECT_EQ((ProxyValidation{false, ProxyAuth::unknown, 407, std::nullopt, std::nullopt}).toString(),
            "invalid (407, auth unknown)");
  EXPECT_EQ((ProxyValidation{false, ProxyAuth::none, std::nullopt, "no answer to CONNECT", std::nullopt})
                .toString(),
            "invalid (no answer to CONNECT)");
  EXPECT_EQ(toString(ProxyAuth::unknown), "ProxyAuth.unknown");
}

}  // namespace
}  // namespace qb
