#pragma once

// The HTTP client of the account service calls, the speed tests and the
// uploads: HTTP/1.1 over TLS (or plain, for local test origins) on the
// caller's loop, directly or through an HTTP proxy. One time limit bounds
// connect, TLS, write and read together. Answers are read up to stated
// limits. A client may keep connections open for its next requests (the
// speed tests' clients do); every client of the process shares one TLS
// context (the system's trust store is read once, on a thread of its own, and
// a request's time limit starts once it is there). The protocol code lives
// in the source file only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb {

// Answer heads and bodies beyond these sizes are refused, not read.
inline constexpr std::size_t kHttpHeadLimit = 16384;
inline constexpr std::size_t kHttpBodyLimit = 4 * 1024 * 1024;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request body made piece by piece while it is sent, so that a large one
// is never held whole: its length goes out as the Content-Length first.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // The whole body's length in bytes.
  virtual std::uint64_t size() const = 0;
  // The next piece, valid until the next call; empty at the end. Called
  // only once the previous piece has reached the connection. An exception
  // ends the send with that exception.
  virtual std::string_view next() = 0;
  // After each piece has reached the connection: the bytes sent so far.
  virtual void written(std::uint64_t sentSoFar) { (void)sentSoFar; }
  // True for a body of unknown length: it goes out in chunked form, `size`
  // is not asked, and the first empty piece ends it.
  virtual bool chunked() const { return false; }
  // Starts the body again from its first piece, for a request that goes
  // once more on a new connection; false when it cannot, and the request
  // fails instead.
  virtual bool rewind() { return false; }
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "https://host[:port]/path?query" or "http://..."
  HttpHeaders headers;
  std::string body;
  // When set, the body comes from here instead (and `body` must be empty);
  // a source that gives another length than it said fails the send.
  std::shared_ptr<HttpBodySource> bodySource;
  // Called once the answer's head has arrived, before its body is read, so
  // that a caller knows the status even when reading the body fails.
  std::function<void(int status)> onStatus;
  // Called once the request, head and body, has been written.
  std::function<void()> onSent;
  // Called with the answer's status and head fields (no body yet), just
  // after `onStatus`.
  std::function<void(const HttpResponse& head)> onHead;
  // When set, the connection goes to this address, never through a proxy;
  // the URL's host stays the TLS server name and the Host header.
  std::optional<std::string> dialAddress;
  // When set, the answer's body is counted, not kept: each piece read is
  // reported as it arrives (one reused buffer, no copy); returning false
  // stops reading. Reading also stops, without failure, once `bodyWindow`
  // has passed since the head arrived.
  std::function<bool(std::size_t bytes)> onBodyBytes;
  std::optional<rt::LoopClock::duration> bodyWindow;
  // Keys the server may prove itself with instead of a certificate that
  // verifies: "sha256/" and the base64 SHA-256 of the leaf's public key
  // (SubjectPublicKeyInfo). A chain that verifies is always accepted; one
  // that does not is accepted only when its leaf carries one of these keys.
  std::vector<std::string> pinnedKeys;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;

  // The first header of that name, whatever its letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The answer broke the protocol (not HTTP, cut short, over a limit), or the
// proxy refused the tunnel.
class HttpException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The TLS handshake failed (the server's certificate did not verify, ...).
// `certificateRefused` says whether a certificate was refused, as opposed to
// the peer breaking off the handshake.
class TlsException : public std::runtime_error {
 public:
  explicit TlsException(const std::string& message, bool certificateRefused = false)
      : std::runtime_error(message), _certificateRefused(certificateRefused) {}
  bool certificateRefused() const noexcept { return _certificateRefused; }

 private:
  bool _certificateRefused = false;
};

// The request's time limit passed before the answer was complete (or the
// trust store was not read within kTrustStoreWait).
class HttpTimeoutException : public std::runtime_error {
 public:
  HttpTimeoutException() : std::runtime_error("HTTP request timed out") {}
};

struct HttpClientOptions {
  // PEM roots trusted besides the system's (tests give their own CA).
  std::vector<std::string> extraRootsPem;
  std::size_t bodyLimit = kHttpBodyLimit;
};

// How long an https request waits for the trust store of its roots: the
// system's bundle is parsed whole (over a hundred roots), which a loaded
// machine takes seconds for. The wait comes before the request's own time
// limit, which bounds the exchange with the peer.
inline constexpr std::chrono::seconds kTrustStoreWait{60};

// Starts reading the trust store of clients with these options on a thread
// of its own, unless it is read or being read, so that a first request finds
// it ready. Never blocks the caller; the future is ready once the read has
// ended (a test on the manual clock waits for it before its timers run).
std::shared_future<void> prepareTlsContext(const HttpClientOptions& options);

class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // From now on keeps up to `perHost` connections per host open after
  // answers that allow it, for the next requests to that host. 0, the
  // default: each request has a connection of its own, closed after it
  // ("Connection: close").
  void keepConnections(std::size_t perHost);

  // Sends every request through this proxy from now on: a CONNECT tunnel for
  // https, the absolute URL to the proxy for http.
  void useProxy(std::string host, int port);
  // Basic credentials sent to that proxy from the first request on, whatever
  // realm it names (an empty realm matches every realm).
  void addProxyCredentials(std::string host, int port, std::string realm, std::string username,
                           std::string password);
  // "PROXY host:port", or "DIRECT" without a proxy.
  std::string proxyChoice() const;
  // The credentials that requests carry to the proxy, if any.
  std::optional<std::pair<std::string, std::string>> proxyCredentials() const;

  // One exchange, on a connection kept from an earlier answer to the same
  // host when there is one (see keepConnections): an answer read to its end
  // without "Connection: close" leaves its connection for the next request.
  // A kept connection that the server had closed before it answered is given
  // up and the request goes again on a new one. `timeout` starts once the
  // trust store is there (https). Throws HttpTimeoutException,
  // HttpException, TlsException, or boost::system::system_error for socket
  // failures (a proxy that cannot be reached among them).
  boost::asio::awaitable<HttpResponse> send(HttpRequest request, rt::LoopClock::duration timeout);

  // Abandons every connection, kept or in use; a pending send ends at once.
  void close();
  // A handle that closes this client for good from elsewhere (a cancel of
  // many clients): the pending sends end at once, the kept connections
  // close, and later sends fail. It
  // does nothing once the client is gone.
  std::function<void()> closer() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace qb
