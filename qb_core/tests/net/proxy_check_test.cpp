/*
 * Runs checkProxy against a real tinyproxy and against small loopback servers, and pins which
 * ProxyCheck value each kind of answer gives. A WebHost points the build settings at a loopback
 * address owned by the test, so the tunnel that checkProxy asks for can be counted when it arrives
 * and when it ends. Both sides of a connection share one io_context, which the tests drive through
 * runFor and driveUntil. The last two tests leave the proxies aside: one injects its own connect
 * function, the other looks at how HTTP clients take up a proxy setting.
 */
#include "qb_core/net/proxy_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <random>
#include <stdexcept>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/net/proxied_http.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/tinyproxy.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Tinyproxy;

// The service's web host on a loopback address of its own (port 443 is
// fixed, so each test takes a different address).
struct WebHost {
  WebHost() {
    std::random_device r;
    address = "127.31." + std::to_string(r() % 250 + 1) + "." + std::to_string(r() % 250 + 1);
    auto s = buildSettings();
    s.webHost = address;
    settings.emplace(std::move(s));
  }
  // A listener on address:443 that counts connections and sees them end.
  bool listen(asio::io_context& io) {
    try {
      // The handler captures this, so a WebHost must stay where it is once it listens. It must
      // also be destroyed before the io_context, which is why the tests declare io first.
      server = std::make_unique<LoopbackServer>(
          io,
          [this](tcp::socket sock) -> asio::awaitable<void> {
            char b[64];
            auto [ec, n] =
                co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
            (void)n;
            // Only a failed read counts. A client that sent a byte would make this read succeed
            // and leave the counter alone, so ended == 1 also shows that nothing was sent through
            // the tunnel.
            if (ec) ++ended;
          },
          address, 443);
      return true;
    } catch (const std::exception&) {
      // Any failure to bind ends here, and the caller skips its test instead of failing it.
      return false;  // port 443 needs root
    }
  }
  std::string address;
  std::optional<BuildSettingsOverride> settings;
  std::unique_ptr<LoopbackServer> server;
  int ended = 0;
};

// The outer limit of 20 s is longer than the timeouts given to the check, so the check's own
// timeout decides first.
ProxyCheck check(asio::io_context& io, ProxyConfig proxy, rt::LoopClock::duration timeout = 5s) {
  return testing::runFor(io, checkProxy(std::move(proxy), connectTcp, timeout), 20s);
}

TEST(ProxyCheck, ValueNames) {
  EXPECT_EQ(toString(ProxyCheck::ok), "ProxyCheck.ok");
  EXPECT_EQ(toString(ProxyCheck::authRequired), "ProxyCheck.authRequired");
  EXPECT_EQ(proxyCheckName(ProxyCheck::noInternet), "noInternet");
  EXPECT_EQ(proxyCheckName(ProxyCheck::unreachable), "unreachable");
}

TEST(ProxyCheck, AgainstTinyproxyWithBasicAuthentication) {
  if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  asio::io_context io;
  WebHost web;
  if (!web.listen(io)) GTEST_SKIP() << "cannot listen on port 443 (not root)";
  // The last value lists the ports to which the proxy allows a CONNECT.
  Tinyproxy proxy({"alice", "s3cret", {443}});

  EXPECT_EQ(check(io, ProxyConfig("127.0.0.1", proxy.port(), "alice", "s3cret")), ProxyCheck::ok);
  // The tunnel reached the web host and was closed right away.
  testing::driveUntil(
      io, [&] { return web.ended == 1; }, 5s);
  EXPECT_EQ(web.server->accepted(), 1);
  EXPECT_EQ(web.ended, 1);

  EXPECT_EQ(check(io, ProxyConfig("127.0.0.1", proxy.port())), ProxyCheck::authRequired);
  // tinyproxy answers refused credentials with 401, which is no 407: to the
  // check, a proxy that does not lead on.
  EXPECT_EQ(check(io, ProxyConfig("127.0.0.1", proxy.port(), "alice", "wrong")), ProxyCheck::noInternet);
  // Still the one connection of the first check: neither refused request got past the proxy.
  EXPECT_EQ(web.server->accepted(), 1);
}

TEST(ProxyCheck, AProxyThatCannotReachTheWebHostMeansNoInternet) {
  if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  asio::io_context io;
  // Without listen() nothing accepts on the address, so a proxy that tries to reach it is refused.
  WebHost web;
  // Port 443 not allowed: tinyproxy refuses with 403.
  Tinyproxy refusing({"", "", {8443}});
  EXPECT_EQ(check(io, ProxyConfig("127.0.0.1", refusing.port())), ProxyCheck::noInternet);
  // Nothing on the web host: tinyproxy cannot connect (its 500).
  Tinyproxy open({"", "", {}});
  EXPECT_EQ(check(io, ProxyConfig("127.0.0.1", open.port())), ProxyCheck::noInternet);
}

TEST(ProxyCheck, BadGatewaySilenceAndNoProxy) {
  asio::io_context io;
  WebHost web;
  bool silentGone = false;
  // The request is read before the answer goes out, because closing a socket with unread bytes can
  // reset the connection and lose the answer.
  LoopbackServer badGateway(io, [](tcp::socket sock) -> asio::awaitable<void> {
    char b[512];
    co_await sock.async_read_some(asio::buffer(b), asio::use_awaitable);
    co_await asio::async_write(sock, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")),
                               asio::use_awaitable);
  });
  // Reads and never writes, so the client gets no answer, and the loop ends only once the client
  // has gone.
  LoopbackServer silent(io, [&silentGone](tcp::socket sock) -> asio::awaitable<void> {
    char b[512];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
    silentGone = true;
  });
  // The probe takes a free port and gives it up at the end of the block, so that a later connect
  // finds no listener there.
  int closedPort;
  {
    LoopbackServer probe(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
    closedPort = probe.port();
  }
  // An answer, even a 502, proves that the proxy is there, so the result is noInternet and not
  // unreachable.
  EXPECT_EQ(check(io, ProxyConfig("127.0.0.1", badGateway.port())), ProxyCheck::noInternet);
  EXPECT_EQ(check(io, ProxyConfig("127.0.0.1", silent.port()), 300ms), ProxyCheck::unreachable);
  // runFor returns with the check's result, which may be before the server has seen the close, so
  // the loop is driven on until it has.
  testing::driveUntil(
      io, [&] { return silentGone; }, 5s);
  EXPECT_TRUE(silentGone);
  EXPECT_EQ(check(io, ProxyConfig("127.0.0.1", closedPort)), ProxyCheck::unreachable);
}

TEST(ProxyCheck, FailuresOfAnotherKindReachTheCaller) {
  asio::io_context io;
  WebHost web;
  std::string askedHost;
  int askedPort = 0;
  ConnectFn failing = [&](std::string host, int port, std::optional<ProxyConfig> proxy,
                          rt::LoopClock::duration timeout) -> asio::awaitable<tcp::socket> {
    askedHost = host;
    askedPort = port;
    EXPECT_TRUE(proxy);
    // checkProxy was called without a timeout, so its default has to arrive here.
    EXPECT_EQ(timeout, kProxyCheckTimeout);
    throw std::logic_error("not a network failure");
    // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
    // would leave the call itself and not the co_await.
    co_return tcp::socket(io);
  };
  EXPECT_THROW(testing::runFor(io, checkProxy(ProxyConfig("p", 1), failing), 5s), std::logic_error);
  // The target comes from the overridden build settings, not from the proxy's own host and port.
  EXPECT_EQ(askedHost, web.address);
  EXPECT_EQ(askedPort, 443);
}

TEST(ProxiedHttp, ProxyChoiceAndCredentials) {
  asio::io_context io;
  bool factoryUsed = false;
  HttpClientFactory factory = [&](asio::any_io_executor ex) {
    factoryUsed = true;
    return std::make_unique<HttpClient>(ex);
  };
  auto direct = proxiedHttpClient(io.get_executor(), std::nullopt, factory);
  EXPECT_TRUE(factoryUsed);
  EXPECT_EQ(direct->proxyChoice(), "DIRECT");
  EXPECT_EQ(defaultHttpClient(io.get_executor())->proxyChoice(), "DIRECT");

  auto plain = proxiedHttpClient(io.get_executor(), ProxyConfig("proxy.lan", 3128));
  EXPECT_EQ(plain->proxyChoice(), "PROXY proxy.lan:3128");
  EXPECT_FALSE(plain->proxyCredentials());

  auto userOnly = proxiedHttpClient(io.get_executor(), ProxyConfig("proxy.lan", 3128, "bob"));
  auto creds = userOnly->proxyCredentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->first, "bob");
  // A user name alone still gives credentials, with an empty password in place of a missing one.
  EXPECT_EQ(creds->second, "");
}

}  // namespace
}  // namespace qb
