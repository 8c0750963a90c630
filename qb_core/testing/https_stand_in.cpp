/*
 * Plays an HTTPS server for one request per connection. The constructor starts a LoopbackServer
 * whose handler runs serve() as a coroutine: TLS handshake, head, body (chunked or by
 * Content-Length), then the responder's bytes, then a wait until the client goes. All connections
 * and the accessors share one Impl without a lock, so the accessors and resume() belong on the
 * thread that runs the loop. A connection that breaks a limit or fails early is dropped and leaves
 * no captured request, though it still counts as closed.
 */
#include "qb_core/testing/https_stand_in.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

#include "qb_core/runtime/notifier.hpp"
#include "qb_core/testing/loopback_server.hpp"

namespace qb::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Names match whatever their case, and the first of several equal headers wins. The sizes are
// compared first because std::equal takes its length from `k` alone and would read past a shorter
// `name`.
std::optional<std::string> CapturedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

struct HttpsStandIn::Impl {
  explicit Impl(const TestCa& ca) : context(ssl::context::tls_server) {
    context.use_certificate_chain_file(ca.serverCertFile());
    context.use_private_key_file(ca.serverKeyFile(), ssl::context::pem);
  }
  ssl::context context;
  Responder responder;
  HttpsStandInOptions options;
  std::vector<CapturedRequest> requests;
  int closed = 0;
  std::size_t bodyBytes = 0;
  std::size_t streamed = 0;
  // A latch for every connection: it is not set back, so a stall that begins after resume() calls
  // `onStall` and goes straight on.
  bool resumed = false;
  rt::Notifier resumeSignal;
  std::unique_ptr<LoopbackServer> server;
};

namespace {

// Takes the head without its closing blank line. For "GET /a HTTP/1.1" the spaces are at 3 and 6,
// so the target is the 2 characters from 4, "/a". Fewer than two spaces in the request line gives
// nullopt.
std::optional<CapturedRequest> parseHead(const std::string& head) {
  CapturedRequest r;
  auto lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (auto at = lineEnd + 2; at < head.size();) {
    auto next = head.find("\r\n", at);
    // The last header has no line end left, as the caller cut it off with the blank line.
    if (next == std::string::npos) next = head.size();
    auto line = head.substr(at, next - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    at = next + 2;
  }
  return r;
}

asio::awaitable<void> serve(std::shared_ptr<HttpsStandIn::Impl> impl, tcp::socket sock) {
  if (impl->options.receiveBuffer) {
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::receive_buffer_size(*impl->options.receiveBuffer), ignored);
  }
  // Counts in its destructor, so that each co_return below, and an exception too, adds exactly one
  // to `closed`.
  struct Count {
    HttpsStandIn::Impl* impl;
    ~Count() { ++impl->closed; }
  } count{impl.get()};
  // Comes before the TLS stream is made, so the client sees a bare TCP close and no TLS alert.
  if (impl->options.closeAfterClientHello) {
    std::array<char, 4096> hello;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(sock), impl->context);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  std::string data;
  std::vector<char> chunk(65536);
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so a head may pass the limit by up to one chunk before the
    // connection is dropped.
    if (data.size() > 65536) co_return;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    data.append(chunk.data(), n);
  }
  auto request = parseHead(data.substr(0, headEnd));
  if (!request) co_return;
  // What remains after the blank line is the start of the body, which came in the same reads as
  // the head.
  data.erase(0, headEnd + 4);
  if (auto te = request->header("Transfer-Encoding"); te && te->find("chunked") != std::string::npos) {
    // A chunked body: counted (and kept when asked) piece by piece.
    std::string body;
    std::size_t got = 0;
    bool stalled = false;
    // Reads more bytes into `data`, stalling first if it is time. `got` grows by whole chunks, so
    // with stallAfter 100 and chunks of 64 the stall comes at the first read needed after 128.
    // False means that the client is gone.
    auto fill = [&]() -> asio::awaitable<bool> {
      if (!stalled && impl->options.stallAfter && got >= *impl->options.stallAfter) {
        stalled = true;
        if (impl->options.onStall) impl->options.onStall();
        while (!impl->resumed) co_await impl->resumeSignal.wait();
      }
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      data.append(chunk.data(), n);
      co_return true;
    };
    for (;;) {
      std::size_t lineEnd;
      // A size line is short: more than 64 bytes without a line end drop the connection.
      while ((lineEnd = data.find("\r\n")) == std::string::npos)
        if (data.size() > 64 || !co_await fill()) co_return;
      // Hexadecimal, and stoul stops at the first other character, so "1a;x" gives 26 and the
      // extension is ignored.
      const std::size_t size = std::stoul(data.substr(0, lineEnd), nullptr, 16);
      data.erase(0, lineEnd + 2);
      if (size == 0) {
        while (data.size() < 2)
          if (!co_await fill()) co_return;
        break;
      }
      if (got + size > impl->options.bodyLimit) co_return;
      // The chunk's bytes are followed by their own line end: for "4\r\nabcd\r\n" it waits for 6
      // bytes, counts 4 and erases 6.
      while (data.size() < size + 2)
        if (!co_await fill()) co_return;
      got += size;
      impl->bodyBytes += size;
      if (impl->options.keepBodies) body.append(data, 0, size);
      data.erase(0, size + 2);
    }
    request->body = std::move(body);
    request->bodyLength = got;
    // Recorded before the responder runs, so a responder that looks at requests() finds its own
    // request there.
    impl->requests.push_back(*request);
    if (auto reply = impl->responder(*request)) {
      co_await asio::async_write(stream, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
      // Closes only the sending side of the TCP socket: the client sees the end of the answer,
      // while the reads below still notice when it leaves.
      stream.lowest_layer().shutdown(tcp::socket::shutdown_send);
    }
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  }
  std::size_t length = 0;
  if (auto cl = request->header("Content-Length")) length = std::stoul(*cl);
  if (length > impl->options.bodyLimit) co_return;
  // Bytes beyond Content-Length are ignored; without that header the length is 0 and the body
  // empty.
  std::string body = data.substr(0, length);
  std::size_t got = body.size();
  impl->bodyBytes += got;
  if (!impl->options.keepBodies) body.clear();
  bool stalled = false;
  while (got < length) {
    if (!stalled && impl->options.stallAfter && got >= *impl->options.stallAfter) {
      stalled = true;
      if (impl->options.onStall) impl->options.onStall();
      while (!impl->resumed) co_await impl->resumeSignal.wait();
    }
    auto want = std::min(chunk.size(), length - got);
    // Cuts the read so that the stall falls on the exact byte. With length 1000, stallAfter 300
    // and 120 bytes read, `want` goes from 880 to 180. Bytes that came with the head can already
    // be past the mark, and a body no longer than stallAfter does not stall.
    if (impl->options.stallAfter && !stalled && got < *impl->options.stallAfter)
      want = std::min(want, *impl->options.stallAfter - got);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.data(), want),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    got += n;
    impl->bodyBytes += n;
    if (impl->options.keepBodies) body.append(chunk.data(), n);
  }
  request->body = std::move(body);
  request->bodyLength = length;

  impl->requests.push_back(*request);
  auto reply = impl->responder(*request);
  // Without a reply the code goes straight to the final read loop, and the client waits on an open
  // connection.
  if (reply) {
    co_await asio::async_write(stream, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
    static const std::string kFiller(65536, 'x');
    // Sent in pieces of at most 65536 bytes: 100000 goes out as 65536 and 34464.
    for (std::size_t left = impl->options.streamAfterAnswer; left > 0;) {
      const std::size_t n = std::min(left, kFiller.size());
      auto [ec, wrote] = co_await asio::async_write(stream, asio::buffer(kFiller.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
      // Added before the error check, so that the part of a failed write that did go out is
      // counted.
      impl->streamed += wrote;
      if (ec) co_return;
      left -= n;
    }
    if (!impl->options.keepOpenAfterAnswer) stream.lowest_layer().shutdown(tcp::socket::shutdown_send);
  }
  // Hold the connection until the client goes.
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

}  // namespace

HttpsStandIn::HttpsStandIn(asio::io_context& io, const TestCa& ca, Responder responder,
                           HttpsStandInOptions options)
    : _impl(std::make_shared<Impl>(ca)) {
  _impl->responder = std::move(responder);
  _impl->options = std::move(options);
  // Impl owns the server and the server owns this handler, so a shared_ptr here would be a cycle
  // and Impl would never be freed.
  std::weak_ptr<Impl> weak = _impl;
  _impl->server = std::make_unique<LoopbackServer>(
      io,
      [weak](tcp::socket sock) -> asio::awaitable<void> {
        auto impl = weak.lock();
        if (!impl) co_return;
        co_await serve(impl, std::move(sock));
      },
      _impl->options.address, _impl->options.port);
}

// Ends accepting only. Open connections run on with their share of Impl, so what the responder and
// `onStall` capture must outlive them.
HttpsStandIn::~HttpsStandIn() { _impl->server->stop(); }

unsigned short HttpsStandIn::port() const { return _impl->server->port(); }

std::string HttpsStandIn::origin() const {
  return "https://" + _impl->options.address + ":" + std::to_string(port());
}

// The live vector: a later request may reallocate it, so references to its elements do not last
// while the loop runs.
const std::vector<CapturedRequest>& HttpsStandIn::requests() const { return _impl->requests; }

int HttpsStandIn::closedConnections() const { return _impl->closed; }

std::size_t HttpsStandIn::bodyBytesRead() const { return _impl->bodyBytes; }

std::size_t HttpsStandIn::bytesStreamed() const { return _impl->streamed; }

void HttpsStandIn::resume() {
  // Set before the wake-up, because a woken connection checks the flag again and would otherwise
  // go back to waiting.
  _impl->resumed = true;
  _impl->resumeSignal.notifyAll();
}

std::string HttpsStandIn::answer(int status, const std::string& reason, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : extra) r += k + ": " + v + "\r\n";
  return r + "Connection: close\r\n\r\n" + body;
}

}  // namespace qb::testing
