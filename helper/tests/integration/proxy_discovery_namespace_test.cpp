// Desktop proxy discovery against real servers inside a network namespace of
// the test: the child has private mounts with its own /etc/resolv.conf
// (search domains) and /etc/hosts (the WPAD hosts and the VPN target), a
// local HTTP server that answers as each WPAD host, and a real tinyproxy
// with Basic authentication in front of a TLS listener on the target's port
// 443.
// Nothing of the machine's DNS, hosts file or settings is read or changed.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "helper/tests/integration/namespace_support.hpp"
#include "process/program_call.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/proxy/linux_proxy_sources.hpp"
#include "qb_core/proxy/proxy_discovery.hpp"
#include "qb_core/proxy/proxy_validator.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/test_ca.hpp"
#include "qb_core/testing/tinyproxy.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace qb::helper::testing;

const std::string kTargetHost = "vpn.target.test";

void bindOver(const std::string& file, const std::string& text, const char* target) {
  std::ofstream(file) << text;
  if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("cannot bind-mount over ") + target);
}

std::string headerOf(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

asio::awaitable<boost::system::error_code> sendBytes(tcp::socket& sock, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

// One HTTP server on port 80 of every address; it answers after the Host
// header: a script naming the proxy, an endless body, a header line that
// never ends, or binary bytes around an entry.
std::unique_ptr<qb::testing::LoopbackServer> wpadServer(asio::io_context& io, int proxyPort) {
  return std::make_unique<qb::testing::LoopbackServer>(
      io,
      [proxyPort](tcp::socket sock) -> asio::awaitable<void> {
        std::string head;
        char b[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          head.append(b, n);
        }
        std::string host = headerOf(head, "Host");
        std::string entry = "PROXY 127.0.0.1:" + std::to_string(proxyPort);
        if (host == "wpad.endless.test" || host == "wpad.hugeline.test") {
          std::string start =
              host == "wpad.endless.test" ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.1 200 OK\r\nX: ";
          co_await sendBytes(sock, start);
          std::string chunk(65536, 'P');
          for (;;) {
            if (co_await sendBytes(sock, chunk)) co_return;
          }
        }
        std::string body = "function FindProxyForURL(url, host) { return \"" + entry + "; DIRECT\"; }";
        if (host == "wpad.binary.test")
          body = std::string("\x00\xff\xfe", 3) + entry + std::string("\xc3\x28", 2);
        co_await sendBytes(sock, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body);
      },
      "0.0.0.0", 80);
}

struct NamespaceDesktop {
  TempDir dir{"qb-proxy-ns"};
  std::unique_ptr<qb::testing::Tinyproxy> proxy;
  std::unique_ptr<qb::testing::LoopbackServer> target;
  std::unique_ptr<qb::testing::LoopbackServer> wpad;
  std::optional<BuildSettingsOverride> settings;
  qb::testing::TestCa ca;
  std::shared_ptr<asio::ssl::context> tls =
      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  int reached = 0;
  int handshakes = 0;

  // Inside the child: files, servers and the proxy.
  void start(asio::io_context& io, const std::string& searchLine) {
    bindOver(dir.path() + "/resolv.conf", searchLine + "\nnameserver 127.0.0.1\n", "/etc/resolv.conf");
    bindOver(dir.path() + "/hosts",
             "127.0.0.1 localhost\n127.0.0.10 wpad.corp.test\n127.0.0.11 wpad.endless.test\n"
             "127.0.0.12 wpad.hugeline.test\n127.0.0.13 wpad.binary.test\n127.0.0.20 " +
                 kTargetHost + "\n",
             "/etc/hosts");
    auto s = buildSettings();
    s.server1Host = kTargetHost;
    settings.emplace(std::move(s));
    tls->use_certificate_chain_file(ca.serverCertFile());
    tls->use_private_key_file(ca.serverKeyFile(), asio::ssl::context::pem);
    // The VPN target speaks TLS: a tunnel that validated must carry it.
    target = std::make_unique<qb::testing::LoopbackServer>(
        io,
        [this](tcp::socket sock) -> asio::awaitable<void> {
          ++reached;
          asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
          auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                      asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ++handshakes;
          std::string hello = "hello over TLS";
          co_await asio::async_write(stream, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
        },
        "127.0.0.20", 443);
    proxy = std::make_unique<qb::testing::Tinyproxy>(qb::testing::TinyproxyOptions{"alice", "s3cret", {443}});
    wpad = wpadServer(io, proxy->port());
  }

  // The real gsettings with its settings in a keyfile of the test.
  ProgramCall gsettings() const {
    ProgramCallOptions run;
    run.environment = std::map<std::string, std::string>{{"HOME", dir.path()},
                                                         {"XDG_CONFIG_HOME", dir.path() + "/gs-config"},
                                                         {"XDG_DATA_DIRS", "/usr/share"},
                                                         {"GSETTINGS_BACKEND", "keyfile"}};
    return programCall(std::make_shared<SystemCommandRunner>(), "gsettings", run);
  }

  std::shared_ptr<const HostAccess> host(ProxyEnvironment env, ProgramCall gsettings = nullptr) {
    HostAccessOptions options;
    options.environment = std::move(env);
    ProgramCallOptions nowhere;
    nowhere.searchPath = {dir.path() + "/no-programs"};
    options.gsettings = gsettings
                            ? std::move(gsettings)
                            : programCall(std::make_shared<SystemCommandRunner>(), "gsettings", nowhere);
    return std::make_shared<const HostAccess>(options);
  }
};

// Opens a tunnel through the found proxy to the target and speaks TLS in it.
asio::awaitable<std::string> tlsThroughTunnel(ProxyConfig proxy, std::string caPem) {
  auto sock = co_await connectTcp(kTargetHost, 443, std::move(proxy), std::chrono::seconds(5));
  asio::ssl::context client(asio::ssl::context::tls_client);
  client.add_certificate_authority(asio::buffer(caPem));
  client.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(std::move(sock), client);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  std::string got(14, '\0');
  co_await asio::async_read(stream, asio::buffer(got), asio::use_awaitable);
  co_return got;
}

class ProxyDiscoveryNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!qb::testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  }
};

TEST_F(ProxyDiscoveryNamespace, WpadCandidateValidatesThroughTinyproxy) {
  Netns ns(runPrefix("qbpxd"));
  inNamespace(ns, [] {
    asio::io_context io;
    NamespaceDesktop desk;
    desk.start(io, "search corp.test");
    std::string withUser = "http://alice:s3cret@127.0.0.1:" + std::to_string(desk.proxy->port());
    LinuxProxySources sources(desk.host({{"HOME", desk.dir.path()}}));

    auto wpad = qb::testing::runFor(io, sources.wpad(), 20s);
    ASSERT_EQ(wpad.size(), 1u);
    EXPECT_EQ(wpad[0].source, "wpad");
    EXPECT_EQ(wpad[0].port, desk.proxy->port());

    // Found by WPAD only, without credentials: the proxy asks for them.
    auto anonymous =
        qb::testing::runFor(io, discoverProxy(sources.stage1(""), sources.stage2(), validateProxy), 60s);
    EXPECT_FALSE(anonymous.best);
    ASSERT_EQ(anonymous.tried.size(), 1u);
    EXPECT_EQ(anonymous.tried[0].second.auth, ProxyAuth::unknown);
    EXPECT_EQ(anonymous.tried[0].second.status, 407);

    // The environment names the same proxy with credentials, ahead of WPAD:
    // it validates with Basic authentication and WPAD's repeat is not tried.
    LinuxProxySources withEnv(desk.host({{"HOME", desk.dir.path()}, {"http_proxy", withUser}}));
    auto found =
        qb::testing::runFor(io, discoverProxy(withEnv.stage1(""), withEnv.stage2(), validateProxy), 60s);
    ASSERT_TRUE(found.best);
    EXPECT_EQ(found.best->source, "env");
    EXPECT_TRUE(found.validation->valid);
    EXPECT_EQ(found.validation->auth, ProxyAuth::basic);
    EXPECT_EQ(found.tried.size(), 1u);
    EXPECT_TRUE(found.skipped.empty());
    qb::testing::driveUntil(
        io, [&] { return desk.reached >= 1; }, 5s);
    EXPECT_EQ(desk.reached, 1);
    // What discovery offers carries TLS to the target.
    EXPECT_EQ(qb::testing::runFor(io, tlsThroughTunnel(found.best->toConfig(), desk.ca.caPem()), 20s),
              "hello over TLS");
    EXPECT_EQ(desk.handshakes, 1);
  });
}

TEST_F(ProxyDiscoveryNamespace, BadWpadAnswersAreCutAndTheNextUrlAnswers) {
  Netns ns(runPrefix("qbpxb"));
  inNamespace(ns, [] {
    asio::io_context io;
    NamespaceDesktop desk;
    desk.start(io, "search endless.test hugeline.test binary.test corp.test");
    LinuxProxySources sources(desk.host({{"HOME", desk.dir.path()}}));
    auto started = std::chrono::steady_clock::now();
    auto got = qb::testing::runFor(io, sources.wpad(), 30s);
    // The endless body stops at the size limit and the endless header at the
    // head limit, both long before the time limit; the binary answer is text
    // with its bad bytes replaced, and its entry ends the search.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kHostFetchLimit));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].host, "127.0.0.1");
    EXPECT_EQ(got[0].port, desk.proxy->port());
    EXPECT_EQ(got[0].source, "wpad");
  });
}

TEST_F(ProxyDiscoveryNamespace, DesktopSettingsThatAskForAutoDetection) {
  if (!std::filesystem::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"))
    GTEST_SKIP() << "the GNOME proxy schema is missing";
  Netns ns(runPrefix("qbpxg"));
  inNamespace(ns, [] {
    asio::io_context io;
    NamespaceDesktop desk;
    desk.start(io, "search nowhere.test corp.test");
    auto gsettings = desk.gsettings();
    std::vector<std::string> args{"set", "org.gnome.system.proxy", "mode", "auto"};
    ASSERT_TRUE(qb::testing::runFor(io, gsettings(args, 5s), 10s).has_value());
    std::ofstream(desk.dir.path() + "/kioslaverc") << "[Proxy Settings]\nProxyType=3\n";
    std::filesystem::create_directories(desk.dir.path() + "/.mozilla/firefox/p.default");
    std::ofstream(desk.dir.path() + "/.mozilla/firefox/p.default/prefs.js")
        << "user_pref(\"network.proxy.type\", 4);\n";
    LinuxProxySources sources(
        desk.host({{"HOME", desk.dir.path()}, {"XDG_CONFIG_HOME", desk.dir.path()}}, gsettings));
    // Mode auto without a PAC URL, KDE's auto-detect and Firefox's type 4 all
    // go to WPAD; "nowhere.test" has no host, so corp.test answers; the
    // entries keep the label "wpad".
    using SourceFn = boost::asio::awaitable<std::vector<ProxyCandidate>> (LinuxProxySources::*)() const;
    for (SourceFn source : {SourceFn(&LinuxProxySources::gnome), SourceFn(&LinuxProxySources::kde),
                            SourceFn(&LinuxProxySources::firefox)}) {
      auto got = qb::testing::runFor(io, (sources.*source)(), 30s);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].source, "wpad");
      EXPECT_EQ(got[0].port, desk.proxy->port());
    }
  });
}

}  // namespace
}  // namespace qb::helper
