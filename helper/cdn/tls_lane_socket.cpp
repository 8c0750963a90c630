/*
 * Runs a TLS client over a TCP socket by giving OpenSSL a BIO of its own. When OpenSSL wants
 * input, the BIO calls recv on the non-blocking socket; what OpenSSL emits lands in _out, and
 * _send moves it to the network by way of _sending. The handshake, readSome and writeAll each loop
 * over an OpenSSL call, wait for the socket when more input is wanted and send what has collected.
 * The handshake comes first, as it sets the client role and the name to verify. Reads and writes
 * may interleave as coroutines, but no lock guards the state they share.
 */
#include "helper/cdn/tls_lane_socket.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>

namespace qb::helper {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// OpenSSL reads more than one record per socket read.
constexpr int kTlsReadBuffer = 65536;

// Turns bioRead's -2 into OpenSSL's convention for "try again": -1 with the read-retry flag set,
// which SSL_get_error reports as SSL_ERROR_WANT_READ. Old flags are cleared first, or a real
// failure could pass for a retry.
int bioReadCallback(BIO* b, char* into, int n) {
  BIO_clear_retry_flags(b);
  const int r = static_cast<TlsLaneSocket*>(BIO_get_data(b))->bioRead(into, n);
  if (r == -2) {
    BIO_set_retry_read(b);
    return -1;
  }
  return r;
}

// Reports all n bytes as written because they only go into memory, so OpenSSL meets neither a
// short write nor a write retry.
int bioWriteCallback(BIO* b, const char* from, int n) {
  BIO_clear_retry_flags(b);
  static_cast<TlsLaneSocket*>(BIO_get_data(b))->bioWrite(from, n);
  return n;
}

// OpenSSL flushes during the handshake and takes a failed flush as an error. There is nothing to
// do at this level, since the bytes leave later through _send.
long bioCtrlCallback(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreateCallback(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* laneBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qb lane socket");
    if (!m || !BIO_meth_set_read(m, bioReadCallback) || !BIO_meth_set_write(m, bioWriteCallback) ||
        !BIO_meth_set_ctrl(m, bioCtrlCallback) || !BIO_meth_set_create(m, bioCreateCallback))
      throw std::runtime_error("TLS lane BIO could not be made");
    return m;
  }();
  return method;
}

// What a failed SSL call means, read at once: another coroutine may use the
// thread's error queue before this one resumes. The codes are those Asio's
// TLS stream gives, so the messages stay the same.
error_code tlsError(SSL* ssl, int result, int socketErrno) {
  // SSL_get_error looks into the error queue as well, so it has to come before ERR_get_error
  // removes the oldest entry.
  const int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long e = ERR_get_error();
  if (kind == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  // With no queue entry the cause lies in the socket: an errno saved by bioRead, such as
  // ECONNRESET, is passed on, and without one the stream ended with no closing alert.
  if (kind == SSL_ERROR_SYSCALL && e == 0) {
    if (socketErrno != 0) return error_code(socketErrno, boost::system::system_category());
    return asio::ssl::error::stream_truncated;
  }
  if (e != 0) return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

bool endOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

TlsLaneSocket::TlsLaneSocket(asio::ip::tcp::socket socket, SSL_CTX* ctx) : _s(std::move(socket)) {
  // bioRead calls recv directly, which must return at once when nothing is there instead of
  // blocking the thread.
  _s.native_non_blocking(true);
  _ssl = SSL_new(ctx);
  BIO* bio = _ssl ? BIO_new(laneBioMethod()) : nullptr;
  if (!bio) {
    // The destructor does not run when a constructor throws, so the SSL object is freed here;
    // SSL_free accepts null.
    SSL_free(_ssl);
    throw std::runtime_error("TLS lane: out of memory");
  }
  // The BIO keeps a raw pointer to this object, so the object must stay at one address for as long
  // as the SSL lives.
  BIO_set_data(bio, this);
  // One BIO serves both directions. SSL_set_bio takes over its reference, so SSL_free releases it
  // too.
  SSL_set_bio(_ssl, bio, bio);
  // Without read-ahead OpenSSL fetches a record's header and its body with separate reads of the
  // socket.
  SSL_set_read_ahead(_ssl, 1);
  SSL_set_default_read_buffer_len(_ssl, kTlsReadBuffer);
}

TlsLaneSocket::~TlsLaneSocket() { SSL_free(_ssl); }

int TlsLaneSocket::bioRead(char* into, int n) {
  _socketErrno = 0;
  const ssize_t r = ::recv(_s.native_handle(), into, static_cast<std::size_t>(n), 0);
  if (r >= 0) return static_cast<int>(r);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -2;
  // Saved at once, because errno may be overwritten before tlsError needs it.
  _socketErrno = errno;
  return -1;
}

asio::awaitable<void> TlsLaneSocket::handshake(const std::string& host) {
  // The parse is only a test: no error means the host is a literal address, which has to match an
  // address entry of the certificate and not a DNS name.
  error_code notAddress;
  asio::ip::make_address(host, notAddress);
  if (!notAddress)
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), host.c_str());
  else
    SSL_set1_host(_ssl, host.c_str());
  SSL_set_verify(_ssl, SSL_VERIFY_PEER, nullptr);
  SSL_set_connect_state(_ssl);
  while (true) {
    // SSL_get_error relies on the queue being empty before the call; an entry left by another
    // connection on this thread would be taken for this one's.
    ERR_clear_error();
    const int r = SSL_do_handshake(_ssl);
    const bool wantRead = r != 1 && SSL_get_error(_ssl, r) == SSL_ERROR_WANT_READ;
    const error_code failure = r == 1 || wantRead ? error_code() : tlsError(_ssl, r, _socketErrno);
    // Sent before the result is acted on: after success this carries the client's last handshake
    // message, after a failure the alert that tells the peer. The failure was read beforehand
    // because the thread's error queue may change while this suspends.
    co_await _send(true);
    if (r == 1) co_return;
    if (failure) throw boost::system::system_error(failure);
    auto [ec] = co_await _s.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<std::size_t> TlsLaneSocket::readSome(std::span<std::uint8_t> into) {
  // An earlier call met this end or error after it had bytes to give; it is reported now and on
  // each later call.
  if (_ended) {
    if (endOfStream(*_ended)) co_return 0;
    throw boost::system::system_error(*_ended);
  }
  std::size_t got = 0;
  // Every record already here, up to the room given: one wake-up moves them all.
  while (got < into.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(_ssl, into.data() + got, into.size() - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    if (SSL_get_error(_ssl, r) == SSL_ERROR_WANT_READ) {
      if (got > 0) break;
      if (!_out.empty()) co_await _send(false);  // what reading made OpenSSL answer
      auto [ec] = co_await _s.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
      continue;
    }
    const error_code failure = tlsError(_ssl, r, _socketErrno);
    // The bytes already decrypted are given first and the failure waits for the next call. With
    // two records followed by a close, this call returns both records' bytes and the next one
    // returns 0.
    if (got > 0) {
      _ended = failure;
      break;
    }
    if (endOfStream(failure)) co_return 0;
    throw boost::system::system_error(failure);
  }
  if (!_out.empty()) co_await _send(false);
  co_return got;
}

asio::awaitable<void> TlsLaneSocket::writeAll(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    // After a want for reading, the next round passes the same pointer and length, as OpenSSL asks
    // of a retried write, because done has not moved.
    const int r = SSL_write_ex(_ssl, bytes.data() + done, bytes.size() - done, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    if (SSL_get_error(_ssl, r) != SSL_ERROR_WANT_READ)
      throw boost::system::system_error(tlsError(_ssl, r, _socketErrno));
    // A renegotiation the node began (TLS 1.2) wants the node's answer
    // first: read here or by the reads, whichever comes first.
    co_await _send(true);
    auto [ec] = co_await _s.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
  co_await _send(true);
}

// One send at a time. A writer waits for one under way, then sends until
// nothing is left; a read sends one round, or leaves its bytes to the send
// under way.
asio::awaitable<void> TlsLaneSocket::_send(bool untilEmpty) {
  if (_sendingNow && !untilEmpty) co_return;
  while (_sendingNow) co_await _sent.wait();
  // Tested after the wait, since the send waited for may have set it. The error stays for good:
  // after a failed send the peer lacks part of the record stream, so nothing sent later could be
  // understood.
  if (_sendError) throw boost::system::system_error(_sendError);
  _sendingNow = true;
  error_code ec;
  do {
    if (_out.empty()) break;
    // OpenSSL may append to _out while the send is suspended. Swapping leaves the bytes under way
    // in a buffer that nobody touches until the send ends.
    _sending.swap(_out);
    auto [wec, n] = co_await asio::async_write(_s, asio::buffer(_sending.data(), _sending.size()),
                                               asio::as_tuple(asio::use_awaitable));
    (void)n;
    ec = wec;
    _sending.clear();
  } while (untilEmpty && !ec);
  // Cleared, and the waiters woken, after a failure as well; they would otherwise wait for ever.
  _sendingNow = false;
  if (ec) _sendError = ec;
  _sent.notifyAll();
  if (ec) throw boost::system::system_error(ec);
}

void TlsLaneSocket::destroy() noexcept {
  error_code ignored;
  // Only the socket is closed. The SSL object lives until the destructor, so a coroutine that
  // wakes with an error can still use it.
  _s.close(ignored);
}

}  // namespace qb::helper
