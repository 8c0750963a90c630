/*
 * Sends a CONNECT through an HTTP proxy and reports whether it opened a tunnel. Each attempt uses
 * a connection of its own: the socket is opened, the request written, and the answer head
 * collected and reduced to a status number. Network failures become text in an Attempt instead of
 * exceptions, so the deciding step only compares statuses: 200 makes the candidate valid, 407
 * leads to the one retry, and anything else is passed on as it came.
 */
#include "qb_core/proxy/proxy_validator.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/base64.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// One CONNECT's outcome: a status once an answer head was judged (-1 when it had no status line),
// otherwise an error text. attemptConnect sets exactly one of the two.
struct Attempt {
  std::optional<int> status;
  std::optional<std::string> error;
};

asio::awaitable<Attempt> attemptConnect(const ProxyCandidate& candidate, const std::string& target,
                                        bool withCredentials) {
  Attempt attempt;
  std::optional<asio::ip::tcp::socket> socket;
  try {
    socket.emplace(co_await connectTcp(candidate.host, candidate.port, std::nullopt, kValidateConnectLimit));
  } catch (const std::exception& e) {
    // The prefix tells a proxy that could not be reached from one that failed later, during the
    // exchange.
    attempt.error = "tcp: " + rt::errorText(e);
    co_return attempt;
  }
  std::string authority = target + ":443";
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (withCredentials)
    request += "Proxy-Authorization: " +
               basicProxyAuth(candidate.username.value_or(""), candidate.password.value_or("")) + "\r\n";
  request += "\r\n";
  try {
    // The request is taken by value so that the coroutine's own frame keeps the bytes alive while
    // the write is suspended. The time limit covers writing and reading together.
    auto exchange = [](asio::ip::tcp::socket& s, std::string r) -> asio::awaitable<int> {
      co_await asio::async_write(s, asio::buffer(r), asio::use_awaitable);
      co_return co_await readHttpStatus(s);
    };
    auto status = co_await rt::tryWithTimeout(exchange(*socket, std::move(request)), kValidateAnswerLimit);
    if (status)
      attempt.status = *status;
    else
      attempt.error = "no answer to CONNECT";
  } catch (const std::exception& e) {
    attempt.error = rt::errorText(e);
  }
  // Reached after an answer, a timeout and a failed exchange alike. The error_code overload keeps
  // a failing close from throwing and losing the outcome.
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return attempt;
}

}  // namespace

int httpStatusOfHead(std::string_view head) noexcept {
  if (!head.starts_with("HTTP/") || head.size() < 6 || !isDigit(head[5])) return -1;
  std::size_t i = 6;
  // Steps over an optional minor version: in "HTTP/1.1 200" i moves from 6 to 8, the space, while
  // in "HTTP/2 407" it already stands on the space. The next check needs that space and three
  // digits within the head.
  if (i + 1 < head.size() && head[i] == '.' && isDigit(head[i + 1])) i += 2;
  if (i + 4 > head.size() || head[i] != ' ' || !isDigit(head[i + 1]) || !isDigit(head[i + 2]) ||
      !isDigit(head[i + 3]))
    return -1;
  return (head[i + 1] - '0') * 100 + (head[i + 2] - '0') * 10 + (head[i + 3] - '0');
}

asio::awaitable<int> readHttpStatus(asio::ip::tcp::socket& socket) {
  std::string buffer;
  std::array<char, 4096> chunk;
  while (buffer.find("\r\n\r\n") == std::string::npos && buffer.size() < kValidateHeadLimit) {
    // Caps the read so that the buffer never grows past kValidateHeadLimit: with 16000 bytes held,
    // at most 384 more are read.
    std::size_t room = std::min(chunk.size(), kValidateHeadLimit - buffer.size());
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.append(chunk.data(), n);
    if (ec == asio::error::eof) throw ProxyAnswerClosed();
    if (ec) throw boost::system::system_error(ec);
  }
  co_return httpStatusOfHead(buffer);
}

asio::awaitable<ProxyValidation> validateProxy(ProxyCandidate candidate) {
  ProxyValidation result;
  if (candidate.scheme != "http") {
    result.error = "unsupported " + candidate.scheme;
    co_return result;
  }
  const std::string target = buildSettings().server1Host;
  const auto start = rt::LoopClock::now();
  ProxyAuth auth = ProxyAuth::none;
  Attempt attempt = co_await attemptConnect(candidate, target, false);
  if (attempt.status == 407) {
    result.status = 407;
    // Stays the answer when there are no credentials to try or when the proxy refuses them with a
    // second 407.
    result.auth = ProxyAuth::unknown;
    if (!candidate.hasCredentials()) co_return result;
    attempt = co_await attemptConnect(candidate, target, true);
    if (attempt.status == 407) co_return result;
    auth = ProxyAuth::basic;
    result.auth = ProxyAuth::none;
  }
  if (attempt.status == 200) {
    result.valid = true;
    result.auth = auth;
    result.status = 200;
    // Counted from before the first attempt, so a proxy that needed credentials carries the time
    // of both connections.
    result.latency = rt::LoopClock::now() - start;
    co_return result;
  }
  result.status = attempt.status;
  result.error = attempt.error;
  co_return result;
}

}  // namespace qb
