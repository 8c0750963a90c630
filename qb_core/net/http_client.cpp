// The only source file that compiles Beast: everything else sees the plain
// interface of http_client.hpp.

#include "qb_core/net/http_client.hpp"

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <system_error>

#include "qb_core/net/proxy_tunnel.hpp"
#include "qb_core/net/tls_stream.hpp"
#include "qb_core/net/trust_store.hpp"
#include "qb_core/runtime/deadline.hpp"
#include "qb_core/util/base64.hpp"

namespace qb {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

bool sameName(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Target {
  bool tls = true;
  std::string host;  // as in the URL; IPv6 literals keep their brackets
  int port = 443;
  std::string hostHeader;
  std::string pathAndQuery;
};

Target parseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw HttpException("Invalid URL");
  const auto& u = *parsed;
  Target t;
  if (u.scheme() == "https") {
    t.tls = true;
    t.port = 443;
  } else if (u.scheme() == "http") {
    t.tls = false;
    t.port = 80;
  } else {
    throw HttpException("Unsupported URL scheme");
  }
  t.host = std::string(u.encoded_host_and_port().substr(0, u.encoded_host().size()));
  if (t.host.empty() || u.has_userinfo()) throw HttpException("Invalid URL");
  if (u.has_port()) {
    if (u.port_number() == 0) throw HttpException("Invalid URL");
    t.port = u.port_number();
  }
  t.hostHeader = std::string(u.encoded_host_and_port());
  t.pathAndQuery = std::string(u.encoded_path());
  if (t.pathAndQuery.empty()) t.pathAndQuery = "/";
  if (u.has_query()) t.pathAndQuery += "?" + std::string(u.encoded_query());
  return t;
}

std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool isAddressLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(bareHost(host), ec);
  return !ec;
}

bool isTlsError(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated;
}

// Whether the peer's leaf certificate carries one of the pinned keys.
bool leafKeyPinned(SSL* ssl, const std::vector<std::string>& pins) {
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (!leaf) return false;
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  X509_free(leaf);
  if (length <= 0) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  const std::string pin = "sha256/" + base64Encode(std::span<const std::uint8_t>(digest, sizeof digest));
  return std::find(pins.begin(), pins.end(), pin) != pins.end();
}

// One connection: its socket and, for https, the TLS stream over it. The
// client keeps it for the next request to the same place when the answer
// allows that.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  tcp::socket socket;
  std::shared_ptr<ssl::context> context;
  std::optional<TlsStream> tls;
  // Set by the handshake's verify callback.
  bool certificateRefused = false;

  void close() noexcept {
    if (tls) tls->discardInput();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  // A kept connection has nothing to say between answers: anything to read
  // (the server's close among it) makes it unusable.
  bool idle() {
    if (!socket.is_open() || (tls && !tls->quiet())) return false;
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

struct HttpClient::Impl {
  asio::any_io_executor executor;
  HttpClientOptions options;
  std::optional<std::pair<std::string, int>> proxy;
  struct Credentials {
    std::string host;
    int port;
    std::string realm;
    std::string username;
    std::string password;
  };
  std::vector<Credentials> credentials;
  // Every exchange in flight: a client may carry several at once.
  std::vector<std::shared_ptr<RequestAbort>> inFlight;
  bool closedForGood = false;

  struct Kept {
    std::string place;
    std::unique_ptr<Connection> connection;
  };
  std::vector<Kept> kept;
  // Per place (scheme, host, port, dial address or proxy, pins); 0: none.
  std::size_t keptPerPlace = 0;

  void abortAll() {
    const auto all = inFlight;
    for (const auto& a : all) (*a)();
    dropKept();
  }
  void dropKept() {
    const auto all = std::move(kept);
    kept.clear();
    for (const auto& k : all) k.connection->close();
  }
  // The newest kept connection to the place that is still usable.
  std::unique_ptr<Connection> takeKept(const std::string& place) {
    for (auto i = kept.size(); i-- > 0;) {
      if (kept[i].place != place) continue;
      auto c = std::move(kept[i].connection);
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
      if (c->idle()) return c;
      c->close();
    }
    return nullptr;
  }
  void keep(const std::string& place, std::unique_ptr<Connection> c) {
    const auto same =
        std::count_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.place == place; });
    if (closedForGood || static_cast<std::size_t>(same) >= keptPerPlace) {
      c->close();
      return;
    }
    kept.push_back({place, std::move(c)});
  }

  // What every attempt of one request shares.
  struct Plan {
    Target target;
    std::optional<ProxyConfig> proxy;
    bool viaForwardingProxy = false;
    rt::LoopClock::time_point end;
    // Where a connection for the request may be kept; empty: it is not.
    std::string place;
    // The TLS context of an https request.
    std::shared_ptr<ssl::context> tls;
  };
  asio::awaitable<HttpResponse> attempt(const Plan& plan, http::request<http::string_body>& message,
                                        const HttpRequest& request, RequestAbort& abort,
                                        Connection*& current);
  asio::awaitable<std::unique_ptr<Connection>> open(const Plan& plan, const HttpRequest& request,
                                                    RequestAbort& abort, Connection*& current);
  asio::awaitable<void> secure(Connection& c, const Plan& plan, const HttpRequest& request,
                               RequestAbort& abort);

  std::optional<ProxyConfig> proxyConfig() const {
    if (!proxy) return std::nullopt;
    for (const auto& c : credentials)
      if (c.host == proxy->first && c.port == proxy->second && !c.username.empty())
        return ProxyConfig(proxy->first, proxy->second, c.username, c.password);
    return ProxyConfig(proxy->first, proxy->second);
  }
};

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : _impl(std::make_shared<Impl>()) {
  _impl->executor = std::move(executor);
  _impl->options = std::move(options);
}

HttpClient::~HttpClient() { close(); }

void HttpClient::keepConnections(std::size_t perHost) {
  _impl->keptPerPlace = perHost;
  if (perHost == 0) _impl->dropKept();
}

void HttpClient::useProxy(std::string host, int port) { _impl->proxy.emplace(std::move(host), port); }

void HttpClient::addProxyCredentials(std::string host, int port, std::string realm, std::string username,
                                     std::string password) {
  _impl->credentials.push_back(
      {std::move(host), port, std::move(realm), std::move(username), std::move(password)});
}

std::string HttpClient::proxyChoice() const {
  if (!_impl->proxy) return "DIRECT";
  return "PROXY " + _impl->proxy->first + ":" + std::to_string(_impl->proxy->second);
}

std::optional<std::pair<std::string, std::string>> HttpClient::proxyCredentials() const {
  auto p = _impl->proxyConfig();
  if (!p || !p->hasCredentials()) return std::nullopt;
  return std::make_pair(*p->username(), p->password().value_or(""));
}

void HttpClient::close() { _impl->abortAll(); }

std::function<void()> HttpClient::closer() const {
  return [weak = std::weak_ptr<Impl>(_impl)] {
    auto impl = weak.lock();
    if (!impl) return;
    impl->closedForGood = true;
    impl->abortAll();
  };
}

namespace {

// A read of the answer that failed, as the callers see it.
void throwReadFailure(const boost::system::error_code& rec, std::size_t bodyLimit) {
  if (rec == http::error::header_limit)
    throw HttpException("Answer head exceeds " + std::to_string(kHttpHeadLimit) + " bytes");
  if (rec == http::error::body_limit)
    throw HttpException("Answer body exceeds " + std::to_string(bodyLimit) + " bytes");
  if (rec == http::error::end_of_stream || rec == asio::error::eof || rec == ssl::error::stream_truncated)
    throw HttpException("Connection closed before the answer was complete");
  if (rec.category() == http::make_error_code(http::error::bad_version).category())
    throw HttpException("Invalid HTTP answer: " + rec.message());
  throw boost::system::system_error(rec);
}

// The head, then the source's pieces one by one: each piece is written
// whole before the next is asked for, so at most one is in memory.
template <class Stream>
asio::awaitable<void> writeStreamed(Stream& stream, http::request<http::string_body>& request,
                                    HttpBodySource& source) {
  http::request_serializer<http::string_body> head(request);
  auto [hec, headBytes] =
      co_await http::async_write_header(stream, head, asio::as_tuple(asio::use_awaitable));
  (void)headBytes;
  if (hec) throw boost::system::system_error(hec);
  if (source.chunked()) {
    // Each piece framed in place: its size line, the piece, CRLF.
    std::uint64_t sentSoFar = 0;
    char sizeLine[24];
    for (;;) {
      const std::string_view piece = source.next();
      if (piece.empty()) break;
      const int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size());
      const std::array<asio::const_buffer, 3> framed{asio::buffer(sizeLine, static_cast<std::size_t>(n)),
                                                     asio::buffer(piece.data(), piece.size()),
                                                     asio::buffer("\r\n", 2)};
      auto [wec, written] = co_await asio::async_write(stream, framed, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (wec) throw boost::system::system_error(wec);
      sentSoFar += piece.size();
      source.written(sentSoFar);
    }
    auto [eec, ended] =
        co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::as_tuple(asio::use_awaitable));
    (void)ended;
    if (eec) throw boost::system::system_error(eec);
    co_return;
  }
  const std::uint64_t total = source.size();
  std::uint64_t sent = 0;
  for (;;) {
    const std::string_view piece = source.next();
    if (piece.empty()) break;
    if (piece.size() > total - sent) throw HttpException("Request body longer than its stated length");
    auto [wec, n] = co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) throw boost::system::system_error(wec);
    sent += n;
    source.written(sent);
  }
  if (sent != total) throw HttpException("Request body shorter than its stated length");
}

// Reads the body into one reused buffer and reports each piece's size,
// until the end, the caller's stop or the body window. True when the body
// was read to its end.
template <class Stream>
asio::awaitable<bool> countBody(Stream& stream, boost::beast::flat_buffer& buffer,
                                http::response_parser<http::buffer_body>& p, const HttpRequest& plain,
                                const std::function<void()>& closeConnection) {
  std::array<char, 65536> piece;
  bool windowClosed = false;
  std::optional<rt::Deadline> window;
  if (plain.bodyWindow) {
    window.emplace(co_await asio::this_coro::executor, *plain.bodyWindow, [&windowClosed, &closeConnection] {
      windowClosed = true;
      closeConnection();
    });
  }
  if (const auto length = p.content_length(); length && !p.chunked()) {
    // A body of stated length is read straight into the piece buffer, past
    // the parser: one copy fewer for every byte of a large download. Bytes
    // read together with the head come first.
    std::uint64_t left = *length;
    const std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    buffer.consume(early);
    if (early > 0) {
      left -= early;
      if (!plain.onBodyBytes(early)) co_return false;
    }
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(piece.data(), want),
                                                        asio::as_tuple(asio::use_awaitable));
      if (got > 0) {
        left -= got;
        if (!plain.onBodyBytes(got)) co_return false;
      }
      if (windowClosed) co_return false;
      if (rec && left > 0) throwReadFailure(rec, std::numeric_limits<std::size_t>::max());
    }
    co_return true;
  }
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    auto [rec, read] = co_await http::async_read(stream, buffer, p, asio::as_tuple(asio::use_awaitable));
    (void)read;
    const std::size_t got = piece.size() - p.get().body().size;
    if (got > 0 && !plain.onBodyBytes(got)) co_return false;
    if (windowClosed) co_return false;
    if (rec == http::error::need_buffer) continue;
    if (rec) throwReadFailure(rec, std::numeric_limits<std::size_t>::max());
  }
  co_return true;
}

// What a kept connection gives when the server had closed it before it
// answered: the peer's end, or its reset.
bool closedUnanswered(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

// A kept connection that the server had closed before it answered: the
// request may go again on a new connection. `raise` gives the failure the
// caller would have seen otherwise.
class KeptConnectionLost : public std::exception {
 public:
  KeptConnectionLost(boost::system::error_code ec, bool reading, std::size_t bodyLimit)
      : _ec(ec), _reading(reading), _bodyLimit(bodyLimit) {}
  const char* what() const noexcept override { return "kept connection lost"; }
  [[noreturn]] void raise() const {
    if (_reading) throwReadFailure(_ec, _bodyLimit);
    throw boost::system::system_error(_ec);
  }

 private:
  boost::system::error_code _ec;
  bool _reading;
  std::size_t _bodyLimit;
};

template <class Stream>
asio::awaitable<void> writeRequest(Stream& stream, http::request<http::string_body>& request,
                                   const HttpRequest& plain, bool kept) {
  try {
    if (plain.bodySource) {
      co_await writeStreamed(stream, request, *plain.bodySource);
    } else {
      auto [wec, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (wec) throw boost::system::system_error(wec);
    }
  } catch (const boost::system::system_error& e) {
    if (kept && closedUnanswered(e.code())) throw KeptConnectionLost(e.code(), false, 0);
    throw;
  }
  if (plain.onSent) plain.onSent();
}

template <class Stream, class Parser>
asio::awaitable<void> readHead(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, bool kept,
                               std::size_t bodyLimit) {
  parser.header_limit(static_cast<std::uint32_t>(kHttpHeadLimit));
  auto [hec, headRead] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)headRead;
  if (!hec) co_return;
  if (kept && buffer.size() == 0 && closedUnanswered(hec)) throw KeptConnectionLost(hec, true, bodyLimit);
  throwReadFailure(hec, bodyLimit);
}

template <class Fields>
HttpResponse headOf(const http::response<Fields>& message) {
  HttpResponse head;
  head.status = static_cast<int>(message.result_int());
  head.reason = std::string(message.reason());
  for (const auto& field : message) head.headers.emplace_back(field.name_string(), field.value());
  return head;
}

// One request and its answer on a connection. `kept`: the connection
// served an earlier request. `reusable` says afterwards whether it may
// serve the next one: the answer read to its end, nothing more on the
// wire, and no close asked for.
template <class Stream>
asio::awaitable<HttpResponse> exchange(Stream& stream, http::request<http::string_body>& request,
                                       const HttpRequest& plain, std::size_t bodyLimit,
                                       const std::function<void()>& closeConnection, bool kept,
                                       bool& reusable) {
  reusable = false;
  co_await writeRequest(stream, request, plain, kept);
  boost::beast::flat_buffer buffer;
  if (plain.onBodyBytes) {
    http::response_parser<http::buffer_body> counting;
    counting.body_limit(boost::none);
    co_await readHead(stream, buffer, counting, kept, bodyLimit);
    if (plain.onStatus) plain.onStatus(static_cast<int>(counting.get().result_int()));
    HttpResponse response = headOf(counting.get());
    if (plain.onHead) plain.onHead(response);
    const bool whole = co_await countBody(stream, buffer, counting, plain, closeConnection);
    reusable = whole && counting.keep_alive() && buffer.size() == 0;
    co_return response;
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(bodyLimit);
  // An answer to HEAD has no body, whatever its Content-Length says.
  if (request.method() == http::verb::head) parser.skip(true);
  co_await readHead(stream, buffer, parser, kept, bodyLimit);
  if (plain.onStatus) plain.onStatus(static_cast<int>(parser.get().result_int()));
  if (plain.onHead) plain.onHead(headOf(parser.get()));
  if (!parser.is_done()) {
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (rec) throwReadFailure(rec, bodyLimit);
  }
  reusable = parser.keep_alive() && buffer.size() == 0;
  HttpResponse response = headOf(parser.get());
  response.body = std::move(parser.get().body());
  co_return response;
}

}  // namespace

namespace {

http::request<http::string_body> requestMessage(HttpRequest& request, const Target& target,
                                                const std::optional<ProxyConfig>& proxy,
                                                bool viaForwardingProxy, bool keeping) {
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.version(11);
  message.target(target.pathAndQuery);
  message.set(http::field::host, target.hostHeader);
  for (const auto& [k, v] : request.headers) message.set(k, v);
  // A connection that is not kept serves this request only.
  if (!keeping) message.set(http::field::connection, "close");
  if (request.bodySource) {
    if (!request.body.empty()) throw HttpException("A request has one body");
    if (request.bodySource->chunked())
      message.chunked(true);
    else
      message.content_length(request.bodySource->size());
  } else {
    message.body() = std::move(request.body);
    message.prepare_payload();
  }
  // Plain http through a proxy: the absolute URL to the proxy itself.
  if (viaForwardingProxy) {
    message.target(request.url);
    if (proxy->hasCredentials())
      message.set(http::field::proxy_authorization,
                  basicProxyAuth(*proxy->username(), proxy->password().value_or("")));
  }
  return message;
}

// A kept connection serves only requests that would have made the same one.
std::string placeOf(const Target& target, const HttpRequest& request, const std::string& proxyChoice) {
  std::string place = (target.tls ? "https://" : "http://") + target.host + ":" +
                      std::to_string(target.port) + " via " + request.dialAddress.value_or(proxyChoice);
  for (const auto& key : request.pinnedKeys) place += " " + key;
  return place;
}

}  // namespace

asio::awaitable<std::unique_ptr<Connection>> HttpClient::Impl::open(const Plan& plan,
                                                                    const HttpRequest& request,
                                                                    RequestAbort& abort,
                                                                    Connection*& current) {
  const auto left = plan.end - rt::LoopClock::now();
  if (left <= rt::LoopClock::duration::zero()) throw HttpTimeoutException();
  const auto overdue = [&] { return rt::LoopClock::now() >= plan.end || abort.aborted; };
  tcp::socket sock(executor);
  try {
    if (request.dialAddress)
      sock = co_await connectTcp(*request.dialAddress, plan.target.port, std::nullopt, left);
    else if (plan.viaForwardingProxy)
      sock = co_await connectTcp(plan.proxy->host(), plan.proxy->port(), std::nullopt, left);
    else
      sock = co_await connectTcp(plan.target.host, plan.target.port, plan.proxy, left);
  } catch (const ProxyTunnelException& e) {
    if (overdue()) throw HttpTimeoutException();
    // The proxy could not be reached: a socket error, as without a proxy.
    if (e.socketError()) throw boost::system::system_error(e.socketError());
    throw HttpException(e.what());
  } catch (const boost::system::system_error&) {
    if (overdue()) throw HttpTimeoutException();
    throw;
  }
  if (abort.aborted) throw HttpTimeoutException();
  // A request goes out in whole pieces: the last short segment of a body
  // must not wait for the peer's delayed acknowledgement.
  {
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
  }
  auto c = std::make_unique<Connection>(std::move(sock));
  current = c.get();
  if (plan.target.tls) co_await secure(*c, plan, request, abort);
  co_return c;
}

asio::awaitable<void> HttpClient::Impl::secure(Connection& c, const Plan& plan, const HttpRequest& request,
                                               RequestAbort& abort) {
  c.context = plan.tls;
  auto& stream = c.tls.emplace(c.socket, *c.context);
  const std::string name = bareHost(plan.target.host);
  if (!isAddressLiteral(plan.target.host) && !SSL_set_tlsext_host_name(stream.native_handle(), name.c_str()))
    throw TlsException("server name refused");
  const bool pinned = !request.pinnedKeys.empty();
  stream.verifyPeer([verify = ssl::host_name_verification(name), refused = &c.certificateRefused, pinned](
                        bool preverified, ssl::verify_context& vc) mutable {
    const bool ok = verify(preverified, vc);
    if (!ok) *refused = true;
    // With pins the chain's verdict is kept and the leaf's key decides
    // after the handshake.
    return ok || pinned;
  });
  const boost::system::error_code hec = co_await stream.handshake();
  if (abort.aborted) throw HttpTimeoutException();
  if (hec && (isTlsError(hec) || request.dialAddress))
    throw TlsException("TLS handshake failed: " + hec.message(), c.certificateRefused);
  if (hec) throw boost::system::system_error(hec);
  if (pinned && c.certificateRefused && !leafKeyPinned(stream.native_handle(), request.pinnedKeys))
    throw TlsException("TLS handshake failed: certificate not trusted and its key not pinned", true);
}

asio::awaitable<HttpResponse> HttpClient::Impl::attempt(const Plan& plan,
                                                        http::request<http::string_body>& message,
                                                        const HttpRequest& request, RequestAbort& abort,
                                                        Connection*& current) {
  std::unique_ptr<Connection> c = plan.place.empty() ? nullptr : takeKept(plan.place);
  struct Unset {
    Connection*& current;
    ~Unset() { current = nullptr; }
  } unset{current};
  const bool kept = c != nullptr;
  if (kept)
    current = c.get();
  else
    c = co_await open(plan, request, abort, current);
  const std::function<void()> closeConnection = [raw = c.get()] { raw->close(); };
  bool reusable = false;
  HttpResponse response;
  if (c->tls)
    response =
        co_await exchange(*c->tls, message, request, options.bodyLimit, closeConnection, kept, reusable);
  else
    response =
        co_await exchange(c->socket, message, request, options.bodyLimit, closeConnection, kept, reusable);
  if (reusable && !plan.place.empty() && !abort.aborted) keep(plan.place, std::move(c));
  co_return response;
}

asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request, rt::LoopClock::duration timeout) {
  auto impl = _impl;  // the frame keeps the state alive, whatever the caller does
  if (impl->closedForGood) throw HttpException("Client closed");
  Impl::Plan plan;
  plan.target = parseTarget(request.url);
  plan.proxy = impl->proxyConfig();
  plan.viaForwardingProxy = plan.proxy && !plan.target.tls && !request.dialAddress;
  const bool keeping = impl->keptPerPlace > 0 && !plan.viaForwardingProxy;
  auto message = requestMessage(request, plan.target, plan.proxy, plan.viaForwardingProxy, keeping);
  if (keeping && message.keep_alive()) plan.place = placeOf(plan.target, request, proxyChoice());

  auto abort = std::make_shared<RequestAbort>();
  impl->inFlight.push_back(abort);
  struct Clear {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<RequestAbort> abort;
    ~Clear() { std::erase(impl->inFlight, abort); }
  } clear{impl, abort};
  // The trust store first: its read is the process's, not the exchange's,
  // so the request's time starts once it is there.
  if (plan.target.tls) plan.tls = co_await trustedContext(impl->options.extraRootsPem, *abort);
  plan.end = rt::LoopClock::now() + timeout;
  Connection* current = nullptr;
  abort->close = [&current] {
    if (current) current->close();
  };
  struct Forget {
    std::shared_ptr<RequestAbort> abort;
    ~Forget() { abort->close = nullptr; }
  } forget{abort};
  rt::Deadline limit(impl->executor, timeout, [abort] { (*abort)(); });

  for (;;) {
    try {
      co_return co_await impl->attempt(plan, message, request, *abort, current);
    } catch (const KeptConnectionLost& lost) {
      // The server had closed the kept connection before it answered: once
      // more on another, when the body can go again.
      if (abort->aborted) throw HttpTimeoutException();
      if (request.bodySource && !request.bodySource->rewind()) lost.raise();
    } catch (const HttpTimeoutException&) {
      throw;
    } catch (...) {
      if (abort->aborted) throw HttpTimeoutException();
      throw;
    }
  }
}

}  // namespace qb
