/*
 * Checks how proxy candidates are gathered on Linux from environment variables, KDE and GNOME
 * settings, Firefox profiles, Chrome-family policies and PAC or WPAD answers, and the file and
 * HTTP access underneath. The tests work on a private root folder, real child processes and
 * loopback servers. FakeDesktop holds the settings, and its sources() and host() copy them at the
 * time of the call, so a test changes files, environment or options first and then asks. runOn
 * drives the resulting awaitables on the test's own io_context.
 */
#include "qb_core/proxy/linux_proxy_sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process/program_call.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/proxy/proxy_discovery.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb {

namespace testing {
// The WPAD URLs, which only the sources themselves read.
struct LinuxProxySourcesTestView {
  static boost::asio::awaitable<std::vector<std::string>> wpadUrls(const LinuxProxySources& sources) {
    return sources._wpadUrls();
  }
};
}  // namespace testing

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::runFor;
using testing::TempDir;

// Puts scheme, host, port and source into one string, so a single comparison covers the entries,
// their order and their origin. User name and password are left out, and tests that care check
// them apart.
std::vector<std::string> sourceKeys(const std::vector<ProxyCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.scheme + "://" + c.hostPort() + " " + c.source);
  return out;
}

void writeAt(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // code under test opens the file. An existing file is truncated and keeps its mode bits.
  std::ofstream(path, std::ios::binary) << text;
}

// A private desktop: files under a root of its own, HOME=/home/u inside it,
// and a gsettings that keeps its settings in a keyfile there.
struct FakeDesktop {
  // Declared first because root is built from its path; being destroyed last, the folder also
  // outlives the other members.
  TempDir dir{"qb-proxy-desktop"};
  std::string root = dir.path() + "/root";
  // host() passes this map on as the environment, so tests add their proxy variables here and not
  // to the real process.
  ProxyEnvironment env{{"HOME", "/home/u"}};
  std::shared_ptr<SystemCommandRunner> runner = std::make_shared<SystemCommandRunner>();
  ProgramCall gsettings;
  HostAccessOptions options;

  FakeDesktop() {
    fs::create_directories(root);
    ProgramCallOptions run;
    // The child process gets its own HOME, config folder and keyfile backend, so `gsettings set`
    // writes below the temporary folder and leaves the settings of the user running the tests
    // alone. XDG_DATA_DIRS still points at /usr/share, where the installed schemas are.
    run.environment = std::map<std::string, std::string>{{"HOME", dir.path() + "/gs-home"},
                                                         {"XDG_CONFIG_HOME", dir.path() + "/gs-config"},
                                                         {"XDG_DATA_DIRS", "/usr/share"},
                                                         {"GSETTINGS_BACKEND", "keyfile"}};
    gsettings = programCall(runner, "gsettings", run);
    // Paths such as /home/u/.config/kioslaverc are looked up below this folder.
    options.root = root;
    options.gsettings = gsettings;
    options.fetchLimit = 2s;
  }
  void write(const std::string& path, const std::string& text) { writeAt(root + path, text); }
  // Works on a copy, so a host that was handed out does not see later changes to env or options;
  // call this again after changing them.
  std::shared_ptr<const HostAccess> host() {
    HostAccessOptions o = options;
    o.environment = env;
    return std::make_shared<const HostAccess>(o);
  }
  LinuxProxySources sources() { return LinuxProxySources(host()); }
  // `gsettings set schema key value` against the private keyfile.
  void set(asio::io_context& io, const std::string& schema, const std::string& key,
           const std::string& value) {
    std::vector<std::string> args{"set", schema, key, value};
    // The inner 5 s bounds the program and the outer 10 s the whole run, so a stuck gsettings is
    // cut by its own limit first.
    auto outcome = runFor(io, gsettings(args, 5s), 10s);
    // In a helper, ASSERT_TRUE returns from the helper alone; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(outcome.has_value()) << schema << " " << key;
  }
};

// The program by itself is not enough: gsettings fails on a schema that is not installed.
bool haveGsettings() {
  return ::access("/usr/bin/gsettings", X_OK) == 0 &&
         fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml");
}

// The 20 s bound lies well above the 3 s and 5 s that the timing tests assert, so a slow operation
// fails their own check before it reaches this one.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> op) {
  return runFor(io, std::move(op), 20s);
}

// An HTTP server of the test: each request gets `answer(path)` written as it
// is; a handler may also write forever or stay silent.
using HttpAnswer = std::function<asio::awaitable<void>(tcp::socket&, std::string path)>;

// With `heads`, every request's head is kept there.
std::unique_ptr<LoopbackServer> httpServer(asio::io_context& io, HttpAnswer answer,
                                           std::vector<std::string>* heads = nullptr) {
  // The handler owns a copy of `answer` but just a pointer to `heads`, so that vector must outlive
  // the server; callers declare it first.
  return std::make_unique<LoopbackServer>(io, [answer, heads](tcp::socket sock) -> asio::awaitable<void> {
    std::string head;
    char b[2048];
    // The head may arrive in several pieces, so reading goes on until the blank line that ends it.
    // A GET has no body, so nothing more is read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      // as_tuple hands the error back as a value, so a client that hangs up early ends the handler
      // quietly.
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      head.append(b, n);
    }
    if (heads) heads->push_back(head);
    auto sp = head.find(' ');
    // Takes the text between the first two spaces. In "GET /ok HTTP/1.1" they are at 3 and 7,
    // which gives substr(4, 3), "/ok".
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    // A client that gives up in the middle of an answer makes the write throw. That is the normal
    // end for the answers that run forever, so it is swallowed here.
    try {
      co_await answer(sock, path);
    } catch (...) {
    }
  });
}

// The text is taken by value because asio::buffer just refers to it; the coroutine frame keeps the
// bytes alive until the write is done.
asio::awaitable<void> writeAll(tcp::socket& sock, std::string text) {
  co_await asio::async_write(sock, asio::buffer(text), asio::use_awaitable);
}

// The length comes from the string's size, so bodies with NUL bytes are counted in full. The
// handler serves one request per connection, hence "Connection: close".
std::string ok200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(LinuxProxySources, NothingPresentGivesEmptyStages) {
  asio::io_context io;
  FakeDesktop desk;
  desk.env = {};  // no HOME, no proxy variables
  ProgramCallOptions nowhere;
  // This folder is not created, so the search for gsettings finds no program.
  nowhere.searchPath = {desk.dir.path() + "/no-bin"};
  desk.options.gsettings = programCall(desk.runner, "gsettings", nowhere);
  auto sources = desk.sources();
  for (auto& source : sources.stage1("https://vpn.test/")) EXPECT_TRUE(runOn(io, source()).empty());
  for (auto& source : sources.stage2()) EXPECT_TRUE(runOn(io, source()).empty());
  // The stages have four and two sources even on a bare system; that nothing is there shows when
  // they run.
  EXPECT_EQ(sources.stage1("x").size(), 4u);
  EXPECT_EQ(sources.stage2().size(), 2u);
}

TEST(LinuxProxySources, EnvironmentAndKde) {
  asio::io_context io;
  FakeDesktop desk;
  desk.env["https_proxy"] = "http://e:3128";
  desk.env["HTTP_PROXY"] = "e:3128";
  EXPECT_EQ(sourceKeys(runOn(io, desk.sources().env())), (std::vector<std::string>{"http://e:3128 env"}));

  // KDE separates host and port with a space here, and the scheme in front is accepted. The entry
  // under [Other] is ignored because just the [Proxy Settings] group counts.
  desk.write("/home/u/.config/kioslaverc",
             "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy 8080\n[Other]\nhttpsProxy=x:1\n");
  EXPECT_EQ(sourceKeys(runOn(io, desk.sources().kde())), (std::vector<std::string>{"http://proxy:8080 kde"}));
  // XDG_CONFIG_HOME wins over HOME when set and not empty.
  desk.write("/xdg/kioslaverc", "[Proxy Settings]\nProxyType=4\n");
  desk.env["XDG_CONFIG_HOME"] = "/xdg";
  // With ProxyType=4 the KDE source reads the environment variables, so the entry is marked env
  // and not kde.
  EXPECT_EQ(sourceKeys(runOn(io, desk.sources().kde())), (std::vector<std::string>{"http://e:3128 env"}));
  desk.env["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(runOn(io, desk.sources().kde()).size(), 1u);
  EXPECT_EQ(runOn(io, desk.sources().kde())[0].source, "kde");
}

TEST(LinuxProxySources, GnomeThroughRealGsettings) {
  if (!haveGsettings()) GTEST_SKIP() << "gsettings or the GNOME proxy schema is missing";
  asio::io_context io;
  FakeDesktop desk;
  desk.set(io, "org.gnome.system.proxy", "mode", "manual");
  desk.set(io, "org.gnome.system.proxy.http", "host", "proxy");
  desk.set(io, "org.gnome.system.proxy.http", "port", "3128");
  // HTTP and HTTPS name the same proxy on purpose: gnome() must merge them into one entry.
  desk.set(io, "org.gnome.system.proxy.https", "host", "proxy");
  desk.set(io, "org.gnome.system.proxy.https", "port", "3128");
  desk.set(io, "org.gnome.system.proxy.http", "use-authentication", "true");
  desk.set(io, "org.gnome.system.proxy.http", "authentication-user", "bob");
  desk.set(io, "org.gnome.system.proxy.http", "authentication-password", "it's");
  auto same = runOn(io, desk.sources().gnome());
  EXPECT_EQ(sourceKeys(same), (std::vector<std::string>{"http://proxy:3128 gsettings"}));
  ASSERT_EQ(same.size(), 1u);
  EXPECT_FALSE(same[0].username);  // the HTTPS entry, without credentials

  // Port 0 makes the HTTPS proxy unusable, so the HTTP entry with its credentials is no longer
  // hidden behind it.
  desk.set(io, "org.gnome.system.proxy.https", "port", "0");
  auto httpOnly = runOn(io, desk.sources().gnome());
  ASSERT_EQ(httpOnly.size(), 1u);
  EXPECT_EQ(httpOnly[0].username, "bob");
  // gsettings prints a text with a single quote in double quotes.
  EXPECT_EQ(httpOnly[0].password, "it's");

  // Auto with a PAC URL: the script is fetched and its entries are "pac".
  auto server = httpServer(io, [](tcp::socket& s, std::string) -> asio::awaitable<void> {
    co_await writeAll(s, ok200("function FindProxyForURL(u,h){return \"PROXY pac1:8080; DIRECT\";}"));
  });
  desk.set(io, "org.gnome.system.proxy", "mode", "auto");
  // The port is known once the server is up, so the URL is set after starting it.
  desk.set(io, "org.gnome.system.proxy", "autoconfig-url",
           "http://127.0.0.1:" + std::to_string(server->port()) + "/proxy.pac");
  EXPECT_EQ(sourceKeys(runOn(io, desk.sources().gnome())),
            (std::vector<std::string>{"http://pac1:8080 pac"}));
}

TEST(LinuxProxySources, GsettingsThatHangsOrFailsGivesNothing) {
  asio::io_context io;
  FakeDesktop desk;
  std::string bin = desk.dir.path() + "/bin";
  // exec replaces the shell with sleep, so stopping that one process leaves no sleep running
  // behind it.
  writeAt(bin + "/gsettings", "#!/bin/sh\nexec sleep 30\n");
  ::chmod((bin + "/gsettings").c_str(), 0755);
  ProgramCallOptions run;
  // The search path holds just this folder, so the script stands in for the installed gsettings.
  run.searchPath = {bin};
  desk.options.gsettings = programCall(desk.runner, "gsettings", run);
  desk.options.runLimit = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runOn(io, desk.sources().gnome()).empty());
  // The limit is 300 ms and the script sleeps 30 s; 5 s tells a cut call from one that waited and
  // leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The output looks usable but the exit code is 1, and the code decides. The file is rewritten in
  // place, so it stays executable without another chmod.
  writeAt(bin + "/gsettings", "#!/bin/sh\necho \"org.gnome.system.proxy mode 'auto'\"\nexit 1\n");
  EXPECT_TRUE(runOn(io, desk.sources().gnome()).empty());
  // The runner reports the exit code as it is; the ProgramCall below turns the same failure into
  // nullopt, as it does for a program that cannot be found.
  auto outcome = runOn(io, desk.runner->run(bin + "/gsettings", {}));
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(runOn(io, desk.options.gsettings({}, 2s)), std::nullopt);
  EXPECT_EQ(runOn(io, programCall(desk.runner, "no-such-program", run)({}, 2s)), std::nullopt);
  EXPECT_EQ(runOn(io, programCall(desk.runner, "/bin/sh", run)({}, 2s)), std::nullopt);  // names only
}

TEST(LinuxProxySources, FirefoxProfiles) {
  asio::io_context io;
  FakeDesktop desk;
  // The bare return statement is enough for an entry, so no complete FindProxyForURL is needed.
  auto pac = httpServer(io, [](tcp::socket& s, std::string) -> asio::awaitable<void> {
    co_await writeAll(s, ok200("return 'PROXY p:8080';"));
  });
  std::string pacUrl = "http://127.0.0.1:" + std::to_string(pac->port()) + "/x.pac";
  // This profile gives two entries, and the HTTPS proxy comes before the HTTP one.
  desk.write("/home/u/.mozilla/firefox/a.default/prefs.js",
             "user_pref(\"network.proxy.type\", 1);\n"
             "user_pref(\"network.proxy.share_proxy_settings\", false);\n"
             "user_pref(\"network.proxy.ssl\", \"a\");\nuser_pref(\"network.proxy.ssl_port\", 443);\n"
             "user_pref(\"network.proxy.http\", \"b\");\nuser_pref(\"network.proxy.http_port\", 80);\n");
  // The snap package keeps its profiles in another folder; this profile takes its proxy from a PAC
  // URL.
  desk.write("/home/u/snap/firefox/common/.mozilla/firefox/s.default/prefs.js",
             "user_pref(\"network.proxy.type\", 2);\nuser_pref(\"network.proxy.autoconfig_url\", \"" +
                 pacUrl + "\");\n");
  // A plain file beside the profile folders must not disturb the search.
  desk.write("/home/u/.mozilla/firefox/profiles.ini", "[General]\n");
  // Not UTF-8: a file read refuses it whole.
  desk.write("/home/u/.mozilla/firefox/bad.default/prefs.js",
             "user_pref(\"network.proxy.type\", 1);\xff\xfe\nuser_pref(\"network.proxy.http\", \"bad\");\n"
             "user_pref(\"network.proxy.http_port\", 1);\n");
  EXPECT_EQ(
      sourceKeys(runOn(io, desk.sources().firefox())),
      (std::vector<std::string>{"http://a:443 firefox", "http://b:80 firefox", "http://p:8080 firefox"}));
  // Both profile folders lie below HOME, so without it there is nowhere to look.
  desk.env.erase("HOME");
  EXPECT_TRUE(runOn(io, desk.sources().firefox()).empty());
}

TEST(LinuxProxySources, ACraftedPrefsFileEndsWellWithinTheStageLimit) {
  asio::io_context io;
  FakeDesktop desk;
  // Lines of openings without a terminator, up to the host's file limit.
  std::string line;
  while (line.size() < 60'000) line += "user_pref(\"a\", ";
  // One opening is 15 bytes, so a line holds 4000 of them in 60,000 bytes. A reader that searched
  // from each opening to the end of the line would do quadratic work here.
  std::string crafted;
  while (crafted.size() + line.size() + 1 < kHostFileLimit) crafted += line + "\n";
  desk.write("/home/u/.mozilla/firefox/a.default/prefs.js",
             crafted + "user_pref(\"network.proxy.type\", 1);\n");
  // A healthy profile beside the crafted one shows that the others are still read.
  desk.write("/home/u/.mozilla/firefox/b.default/prefs.js",
             "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"b\");\n"
             "user_pref(\"network.proxy.http_port\", 80);\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sourceKeys(runOn(io, desk.sources().firefox())),
            (std::vector<std::string>{"http://b:80 firefox"}));
  // A quarter of the stage limit, so that one bad file cannot use up the time the whole stage has.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDiscoveryStageLimit / 4);
}

TEST(LinuxProxySources, ChromeFamilyPolicies) {
  asio::io_context io;
  FakeDesktop desk;
  auto pac = httpServer(io, [](tcp::socket& s, std::string) -> asio::awaitable<void> {
    // This is no script at all, yet it gives an entry: the text is searched for PROXY entries and
    // not run.
    co_await writeAll(s, ok200("PROXY fromPac:3128"));
  });
  // The settings sit in a nested object, and the server text names one proxy for https and another
  // without a scheme; both are taken.
  desk.write("/etc/opt/chrome/policies/managed/proxy.json",
             R"({"ProxySettings": {"ProxyMode": "fixed_servers", "ProxyServer": "https=a:443;b:80"}})");
  // Neither this file nor UPPER.JSON shows up in the result: the name must end in ".json" in lower
  // case.
  desk.write("/etc/opt/chrome/policies/managed/notes.txt", R"({"ProxyServer": "txt:1"})");
  desk.write("/etc/opt/chrome/policies/managed/UPPER.JSON", R"({"ProxyServer": "upper:1"})");
  // A broken file is passed over by itself; registry.json in the same folder still counts.
  desk.write("/etc/chromium/policies/managed/broken.json", "[not an object");
  desk.write("/etc/opt/edge/policies/managed/edge.json",
             R"({"ProxyMode": "pac_script", "ProxyPacUrl": "http://127.0.0.1:)" +
                 std::to_string(pac->port()) + R"(/p.pac"})");
  // The mode may also stand under another key as hexadecimal text, and r:8 is still found.
  desk.write("/etc/chromium/policies/managed/registry.json",
             R"({"ProxyServerMode": "0x2", "ProxyServer": "r:8"})");
  // An entry fetched through a policy's PAC URL is marked policy, whereas GNOME's auto mode marks
  // its own as pac.
  EXPECT_EQ(sourceKeys(runOn(io, desk.sources().chromePolicy())),
            (std::vector<std::string>{"http://a:443 policy", "http://b:80 policy", "http://r:8 policy",
                                      "http://fromPac:3128 policy"}));
}

TEST(HostAccess, FetchLimitsAndOutcomes) {
  asio::io_context io;
  FakeDesktop desk;
  desk.options.fetchLimit = 700ms;
  auto server = httpServer(io, [](tcp::socket& s, std::string path) -> asio::awaitable<void> {
    if (path == "/ok") co_await writeAll(s, ok200("PROXY a:1"));
    // The body would give an entry, so this shows that the status is checked before the text is
    // used.
    if (path == "/404") co_await writeAll(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nPROXY a:1");
    // The limit is inclusive: a body of exactly that size passes and one byte more is refused.
    if (path == "/exact") co_await writeAll(s, ok200(std::string(kHostFetchBodyLimit, 'x')));
    if (path == "/over") co_await writeAll(s, ok200(std::string(kHostFetchBodyLimit + 1, 'x')));
    // Nine characters and four raw bytes make 13. The length is spelled out because the text holds
    // a NUL, where a plain C string would end.
    if (path == "/binary") co_await writeAll(s, ok200(std::string("PROXY b:2\xff\xfe\x00\x01", 13)));
    if (path == "/endless" || path == "/hugeline") {
      // No length: the body runs until the server closes, which it never does.
      co_await writeAll(s, path == "/endless" ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.1 200 OK\r\nX-Long: ");
      std::string chunk(65536, 'A');
      // Ends when the client hangs up: the write then throws and httpServer catches it.
      for (;;) co_await writeAll(s, chunk);
    }
    if (path == "/slow") {
      // Promises 100 bytes, sends 5 and then holds the connection open well past the fetch limit
      // of 700 ms.
      co_await writeAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nPROXY");
      co_await rt::sleepFor(5s);
    }
  });
  auto host = desk.host();
  std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  auto fetch = [&](const std::string& url) { return runOn(io, host->fetch(url)); };
  EXPECT_EQ(fetch(base + "/ok"), "PROXY a:1");
  EXPECT_EQ(fetch(base + "/exact")->size(), kHostFetchBodyLimit);
  auto binary = fetch(base + "/binary");
  ASSERT_TRUE(binary);
  // Each of the two invalid bytes becomes U+FFFD, three bytes in UTF-8: 9 + 6 + 2 = 17. NUL and
  // 0x01 are valid and stay.
  EXPECT_EQ(*binary, std::string("PROXY b:2\xEF\xBF\xBD\xEF\xBF\xBD\x00\x01", 17));
  for (const char* bad : {"/404", "/over", "/endless", "/hugeline", "/slow"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(base + bad)) << bad;
    // 3 s lies between the 700 ms limit and the 5 s that /slow sleeps, so a fetch that waited for
    // the server would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << bad;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url", ""})
    EXPECT_FALSE(fetch(url)) << url;
  // Nothing listens there.
  server->stop();
  EXPECT_FALSE(fetch(base + "/ok"));
}

TEST(HostAccess, AnyCaseOfTheSchemeAndAUserInTheUrlAreFetched) {
  asio::io_context io;
  FakeDesktop desk;
  auto log = std::make_shared<testing::RecordingAppLog>();
  // Must be set before desk.host(), which copies the options.
  desk.options.log = log;
  std::vector<std::string> heads;
  auto server = httpServer(
      io,
      [](tcp::socket& s, std::string) -> asio::awaitable<void> { co_await writeAll(s, ok200("PROXY a:1")); },
      &heads);
  auto host = desk.host();
  const std::string at = "127.0.0.1:" + std::to_string(server->port()) + "/p.pac";
  for (const std::string& url : {"HTTP://" + at, "Http://" + at, "http://u:s3cret@" + at})
    EXPECT_EQ(runOn(io, host->fetch(url)), "PROXY a:1") << url;
  // The user information goes nowhere: neither to the server nor into the log.
  ASSERT_EQ(heads.size(), 3u);
  // Heads are kept in the order of the requests, so index 2 is the URL with the user and password.
  EXPECT_THAT(heads[2], ::testing::StartsWith("GET /p.pac "));
  EXPECT_THAT(heads[2], ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_THAT(heads[2], ::testing::Not(::testing::HasSubstr("Authorization")));
  // Three fetches leave one line: the two URLs without a user log nothing, and the line itself
  // repeats neither name nor password.
  EXPECT_THAT(log->lines, ::testing::ElementsAre("proxy: the user and password of a PAC URL were dropped"));
}

TEST(HostAccess, HttpsFetchVerifiesTheServer) {
  asio::io_context io;
  testing::TestCa ca;
  testing::HttpsStandIn pacHost{io, ca, [](const testing::CapturedRequest&) {
                                  return testing::HttpsStandIn::answer(200, "OK", "PROXY tls:3128");
                                }};
  FakeDesktop trusting;
  // The test's CA reaches the host through this option, so the same URL is answered here and
  // refused for `plain` below.
  trusting.options.extraRootsPem = {ca.caPem()};
  EXPECT_EQ(runOn(io, trusting.host()->fetch(pacHost.origin() + "/p.pac")), "PROXY tls:3128");
  // Without the test's CA the server is not trusted: nothing.
  FakeDesktop plain;
  EXPECT_FALSE(runOn(io, plain.host()->fetch(pacHost.origin() + "/p.pac")));
}

TEST(LinuxProxySources, ThePlatformFactoryGivesTheLinuxStages) {
  auto sources = ProxySources::forPlatform();
  ASSERT_TRUE(sources);
  // Repeated calls hand out the same shared object.
  EXPECT_EQ(sources, ProxySources::forPlatform());
  EXPECT_NE(dynamic_cast<const LinuxProxySources*>(sources.get()), nullptr);
  EXPECT_EQ(sources->stage1("https://vpn.test/").size(), 4u);
  EXPECT_EQ(sources->stage2().size(), 2u);
}

TEST(HostAccess, FilesAndFolders) {
  asio::io_context io;
  FakeDesktop desk;
  desk.write("/etc/resolv.conf", "search corp.test\n");
  desk.write("/d/a", "x");
  desk.write("/d/sub/b", "y");
  // 0xC3 opens a two-byte UTF-8 sequence that is cut off, so the file is refused whole and not
  // returned as "ok".
  desk.write("/bad", "ok\xc3");
  ::mkfifo((desk.root + "/fifo").c_str(), 0600);
  auto host = desk.host();
  EXPECT_EQ(runOn(io, host->readFile("/etc/resolv.conf")), "search corp.test\n");
  EXPECT_FALSE(runOn(io, host->readFile("/bad")));
  EXPECT_FALSE(runOn(io, host->readFile("/missing")));
  EXPECT_FALSE(runOn(io, host->readFile("/d")));
  EXPECT_FALSE(runOn(io, host->readFile("/fifo")));  // never blocks on a FIFO
  auto entries = runOn(io, host->list("/d"));
  // A folder listing has no fixed order, so it is sorted before comparing. The paths come back
  // without the private root, and /d/sub/b is absent because subfolders are not entered.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"/d/a", "/d/sub"}));
  EXPECT_TRUE(runOn(io, host->list("/missing")).empty());
  EXPECT_TRUE(runOn(io, host->list("/d/a")).empty());
  // The host name is built from the search domain in /etc/resolv.conf: corp.test gives
  // wpad.corp.test. The temporary sources object lives until the end of this statement, so it
  // outlasts the run.
  EXPECT_EQ(runOn(io, testing::LinuxProxySourcesTestView::wpadUrls(desk.sources())),
            (std::vector<std::string>{"http://wpad.corp.test/wpad.dat"}));
  EXPECT_EQ(host->home(), "/home/u");
  // Without HOME, USERPROFILE is used, and it comes before HOMEPATH.
  desk.env = {{"USERPROFILE", "/up"}, {"HOMEPATH", "/hp"}};
  EXPECT_EQ(desk.host()->home(), "/up");
}

TEST(ResolveHints, PacThenFirstAnsweringWpadUrl) {
  asio::io_context io;
  FakeDesktop desk;
  // Captured by reference in the handler, so it is declared before the server.
  int fetched = 0;
  auto server = httpServer(io, [&fetched](tcp::socket& s, std::string path) -> asio::awaitable<void> {
    ++fetched;
    // The entry repeated within one PAC answer comes out once.
    if (path == "/pac") co_await writeAll(s, ok200("PROXY p:1; PROXY p:1"));
    if (path == "/empty") co_await writeAll(s, ok200("function FindProxyForURL(){return 'DIRECT';}"));
    if (path == "/wpad") co_await writeAll(s, ok200("PROXY w:2"));
    if (path == "/missing") co_await writeAll(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  // Carries a ready entry, a PAC URL and the flag that asks for WPAD as well; the result keeps
  // that order.
  ProxyHints hints{
      {ProxyCandidate{"own", 3, "http", "kde", std::nullopt, std::nullopt}}, base + "/pac", true};
  auto got = runOn(io, resolveHints(desk.host(), hints, {base + "/missing", base + "/wpad", base + "/pac"}));
  // Duplicates across the lists stay: discovery skips repeats.
  EXPECT_EQ(sourceKeys(got),
            (std::vector<std::string>{"http://own:3 kde", "http://p:1 pac", "http://w:2 wpad"}));
  // The three are /pac from the hints, /missing, which fails, and /wpad, which answers. The last
  // WPAD URL is then not asked.
  EXPECT_EQ(fetched, 3);
  // A first answer without entries ends the search.
  fetched = 0;
  EXPECT_TRUE(
      runOn(io, resolveHints(desk.host(), ProxyHints::autoDetect(), {base + "/empty", base + "/wpad"}))
          .empty());
  // /empty answers with DIRECT alone; that still counts as an answer, so /wpad is not asked.
  EXPECT_EQ(fetched, 1);
}

}  // namespace
}  // namespace qb
