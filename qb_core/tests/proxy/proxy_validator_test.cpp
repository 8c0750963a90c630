#include "qb_core/proxy/proxy_validator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/loopback_server.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/tinyproxy.hpp"
#include "qb_core/util/base64.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Tinyproxy;

ProxyCandidate httpCandidate(int port, std::optional<std::string> user = std::nullopt,
                             std::optional<std::string> password = std::nullopt) {
  return ProxyCandidate{"127.0.0.1", port, "http", "env", std::move(user), std::move(password)};
}

// A proxy of the test that answers each CONNECT with the next scripted
// answer (the last one repeats) and keeps the requests it read.
struct ScriptedProxy {
  ScriptedProxy(asio::io_context& io, std::vector<std::string> answers)
      : answers(std::move(answers)), server(io, [this](tcp::socket sock) -> asio::awaitable<void> {
          std::string head;
          char b[1024];
          while (head.find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] =
                co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            head.append(b, n);
          }
          requests.push_back(head);
          std::string answer = this->answers[std::min(requests.size(), this->answers.size()) - 1];
          if (answer == "silent") {
            co_await rt::sleepFor(1h);
            co_return;
          }
          co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        }) {}
  std::vector<std::string> answers;
  std::vector<std::string> requests;
  LoopbackServer server;
};

ProxyValidation validate(asio::io_context& io, ProxyCandidate c) {
  return testing::runFor(io, validateProxy(std::move(c)), 30s, {std::chrono::milliseconds(20), 20s});
}

struct TargetHost {
  TargetHost() {
    std::random_device r;
    address = "127.32." + std::to_string(r() % 250 + 1) + "." + std::to_string(r() % 250 + 1);
    auto s = buildSettings();
    s.server1Host = address;
    settings.emplace(std::move(s));
  }
  std::string address;
  std::optional<BuildSettingsOverride> settings;
};

TEST(ValidateProxy, AnswersOfAScriptedProxy) {
  struct Case {
    std::vector<std::string> answers;
    bool withUser;
    bool valid;
    ProxyAuth auth;
    std::optional<int> status;
    std::size_t attempts;
    const char* text;
  };
  const std::string longHead = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'a');
  const Case cases[] = {
      {{"HTTP/1.1 200 Connection established\r\n\r\n"}, false, true, ProxyAuth::none, 200, 1, "valid (none,"},
      {{"HTTP/2 200\r\n\r\n"}, false, true, ProxyAuth::none, 200, 1, "valid (none,"},
      {{"HTTP/1.1 403 Forbidden\r\n\r\n"}, true, false, ProxyAuth::none, 403, 1, "invalid (403)"},
      {{"SSH-2.0-OpenSSH\r\n\r\n"}, false, false, ProxyAuth::none, -1, 1, "invalid (-1)"},
      {{"HTTP/1.1 407 Auth\r\n\r\n"},
       false,
       false,
       ProxyAuth::unknown,
       407,
       1,
       "invalid (407, auth unknown)"},
      {{"HTTP/1.1 407 Auth\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"},
       true,
       true,
       ProxyAuth::basic,
       200,
       2,
       "valid (basic,"},
      {{"HTTP/1.1 407 Auth\r\n\r\n"}, true, false, ProxyAuth::unknown, 407, 2, "invalid (407, auth unknown)"},
      {{"HTTP/1.1 407 Auth\r\n\r\n", "HTTP/1.1 502 Bad\r\n\r\n"},
       true,
       false,
       ProxyAuth::none,
       502,
       2,
       "invalid (502)"},
      // Judged on the first 16384 bytes when the head never ends.
      {{longHead}, false, true, ProxyAuth::none, 200, 1, "valid (none,"},
  };
  TargetHost target;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.front().substr(0, 40));
    asio::io_context io;
    ScriptedProxy proxy(io, c.answers);
    auto result = validate(io, c.withUser ? httpCandidate(proxy.server.port(), "alice", "s3cret")
                                          : httpCandidate(proxy.server.port()));
    EXPECT_EQ(result.valid, c.valid);
    EXPECT_EQ(result.auth, c.auth);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.latency.has_value(), c.valid);
    EXPECT_EQ(result.toString().rfind(c.text, 0), 0u) << result.toString();
    ASSERT_EQ(proxy.requests.size(), c.attempts);
    std::string authority = target.address + ":443";
    EXPECT_EQ(proxy.requests[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    if (c.attempts == 2) {
      EXPECT_EQ(proxy.requests[1], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                       "\r\nProxy-Authorization: " + basicProxyAuth("alice", "s3cret") +
                                       "\r\n\r\n");
    }
  }
}

TEST(ValidateProxy, FailuresWithoutAStatus) {
  TargetHost target;
  {
    rt::ManualClock::Scope manual;
    asio::io_context io;
    ScriptedProxy silent(io, {"silent"});
    auto start = rt::LoopClock::now();
    auto result = validate(io, httpCandidate(silent.server.port()));
    EXPECT_EQ(result.error, "no answer to CONNECT");
    EXPECT_FALSE(result.status);
    EXPECT_GE(rt::LoopClock::now() - start, kValidateAnswerLimit);
    EXPECT_EQ(result.toString(), "invalid (no answer to CONNECT)");
  }
  asio::io_context io;
  LoopbackServer closing(io, [](tcp::socket sock) -> asio::awaitable<void> {
    char b[512];
    co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    co_await asio::async_write(sock, asio::buffer(std::string("HTTP/1.1 20")),
                               asio::as_tuple(asio::use_awaitable));
  });
  auto closed = validate(io, httpCandidate(closing.port()));
  EXPECT_EQ(closed.error, "closed before a status");
  EXPECT_EQ(closed.auth, ProxyAuth::none);

  int freePort = 0;
  {
    LoopbackServer gone(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
    freePort = gone.port();
  }
  auto refused = validate(io, httpCandidate(freePort));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->rfind("tcp: ", 0), 0u) << *refused.error;

  for (const char* scheme : {"socks", "https"}) {
    auto other = validate(io, ProxyCandidate{"127.0.0.1", 1, scheme, "kde", std::nullopt, std::nullopt});
    EXPECT_EQ(other.error, std::string("unsupported ") + scheme);
    EXPECT_FALSE(other.valid);
  }
}

TEST(ValidateProxy, AgainstTinyproxyWithBasicAuthentication) {
  if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  TargetHost target;
  asio::io_context io;
  std::unique_ptr<LoopbackServer> web;
  int reached = 0;
  try {
    web = std::make_unique<LoopbackServer>(
        io,
        [&reached](tcp::socket) -> asio::awaitable<void> {
          ++reached;
          co_return;
        },
        target.address, 443);
  } catch (const std::exception&) {
    GTEST_SKIP() << "cannot listen on port 443 (not root)";
  }
  Tinyproxy proxy({"alice", "s3cret", {443}});
  auto good = validate(io, httpCandidate(proxy.port(), "alice", "s3cret"));
  EXPECT_TRUE(good.valid) << good.toString();
  EXPECT_EQ(good.auth, ProxyAuth::basic);
  EXPECT_EQ(good.status, 200);
  EXPECT_GT(*good.latency, 0ns);

  auto anonymous = validate(io, httpCandidate(proxy.port()));
  EXPECT_EQ(anonymous.auth, ProxyAuth::unknown);
  EXPECT_EQ(anonymous.status, 407);
  // tinyproxy answers wrong credentials with 401: not a 407, so no auth.
  auto wrong = validate(io, httpCandidate(proxy.port(), "alice", "wrong"));
  EXPECT_FALSE(wrong.valid);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.auth, ProxyAuth::none);
  testing::driveUntil(
      io, [&] { return reached >= 1; }, 5s);
  EXPECT_EQ(reached, 1);
}

TEST(ReadHttpStatus, StatusLines) {
  const std::pair<const char*, int> heads[] = {{"HTTP/1.1 200 OK\r\n\r\n", 200},
                                               {"HTTP/1.0 407 x", 407},
                                               {"HTTP/2 503", 503},
                                               {"HTTP/1.1 2000", 200},
                                               {"HTTP/1.1  200", -1},
                                               {"HTTP/a 200", -1},
                                               {"http/1.1 200", -1},
                                               {"", -1},
                                               {"HTTP/1.1 20", -1},
                                               {"HTTP/1. 200", -1},
                                               {" HTTP/1.1 200", -1}};
  for (const auto& [head, status] : heads) EXPECT_EQ(httpStatusOfHead(head), status) << head;
}

}  // namespace
}  // namespace qb
