#include "qb_core/net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <stdexcept>

namespace qb {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// OpenSSL reads ahead into a buffer this large: several records per recv.
constexpr long kReadAhead = 65536 + SSL3_RT_MAX_ENCRYPTED_OVERHEAD + SSL3_RT_HEADER_LENGTH;

TlsStream::SocketIo& ioOf(BIO* b) { return *static_cast<TlsStream::SocketIo*>(BIO_get_data(b)); }

bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Sends what is sealed: true once all of it is out; false when the socket
// is full (the BIO's retry flag set) or failed (io.error set).
bool flushOut(BIO* b, TlsStream::SocketIo& io) {
  BIO_clear_retry_flags(b);
  while (io.sent < io.out.size()) {
    if (!io.socket->is_open()) {
      io.error = EBADF;
      return false;
    }
    // MSG_NOSIGNAL: a peer that has gone is an error, not a SIGPIPE.
    const ssize_t n =
        ::send(io.socket->native_handle(), io.out.data() + io.sent, io.out.size() - io.sent, MSG_NOSIGNAL);
    if (n >= 0) {
      io.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (transient(errno))
      BIO_set_retry_write(b);
    else
      io.error = errno;
    return false;
  }
  io.out.clear();
  io.sent = 0;
  return true;
}

// Records are gathered, never refused: the stream sends them (flushOut)
// before the write that sealed them completes.
int bioWrite(BIO* b, const char* data, int length) {
  auto& io = ioOf(b);
  BIO_clear_retry_flags(b);
  io.out.insert(io.out.end(), data, data + length);
  return length;
}

int bioRead(BIO* b, char* data, int length) {
  auto& io = ioOf(b);
  BIO_clear_retry_flags(b);
  if (!io.socket->is_open()) {
    io.error = EBADF;
    return -1;
  }
  const ssize_t n = ::recv(io.socket->native_handle(), data, static_cast<std::size_t>(length), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    io.eof = true;
    return 0;
  }
  if (transient(errno))
    BIO_set_retry_read(b);
  else
    io.error = errno;
  return -1;
}

long bioCtrl(BIO* b, int command, long, void*) {
  auto& io = ioOf(b);
  // The handshake's flights go out at OpenSSL's flush.
  if (command == BIO_CTRL_FLUSH) return flushOut(b, io) ? 1 : -1;
  if (command == BIO_CTRL_WPENDING) return static_cast<long>(io.out.size() - io.sent);
  if (command == BIO_CTRL_EOF) return io.eof ? 1 : 0;
  return 0;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qb tls socket");
    if (!m || !BIO_meth_set_write(m, bioWrite) || !BIO_meth_set_read(m, bioRead) ||
        !BIO_meth_set_ctrl(m, bioCtrl))
      throw std::runtime_error("TLS socket method refused");
    return m;
  }();
  return method;
}

// OpenSSL's verdict on each certificate, handed to the stream's judge.
int verifyThunk(int preverified, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verify = ssl ? static_cast<TlsStream::VerifyFn*>(SSL_get_app_data(ssl)) : nullptr;
  if (!verify || !*verify) return preverified;
  ssl::verify_context context(store);
  return (*verify)(preverified != 0, context) ? 1 : 0;
}

}  // namespace

TlsStream::TlsStream(tcp::socket& socket, ssl::context& context) : _socket(socket) {
  _io.socket = &_socket;
  _ssl = SSL_new(context.native_handle());
  BIO* bio = _ssl ? BIO_new(socketMethod()) : nullptr;
  if (!bio) {
    SSL_free(_ssl);
    throw boost::system::system_error(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  }
  BIO_set_data(bio, &_io);
  BIO_set_init(bio, 1);
  SSL_set_bio(_ssl, bio, bio);
  // As Asio's stream: a write returns after each record sent, and a retry
  // may present the same bytes from another address.
  SSL_set_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(_ssl, 1);
  SSL_set_default_read_buffer_len(_ssl, kReadAhead);
  _socket.non_blocking(true);
}

TlsStream::~TlsStream() { SSL_free(_ssl); }

void TlsStream::verifyPeer(VerifyFn verify) {
  _verify = std::move(verify);
  SSL_set_app_data(_ssl, &_verify);
  SSL_set_verify(_ssl, SSL_VERIFY_PEER, verifyThunk);
}

void TlsStream::discardInput() noexcept {
  if (!_socket.is_open()) return;
  // The peer's session tickets, mostly; a peer still sending more than this
  // is reset.
  constexpr int kReads = 16;
  char scratch[16384];
  for (int i = 0; i < kReads; ++i)
    if (::recv(_socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
}

bool TlsStream::hasPending() const noexcept { return SSL_pending(_ssl) > 0 || SSL_has_pending(_ssl) == 1; }

TlsStream::Step TlsStream::classify(int result, boost::system::error_code& ec) {
  const int error = SSL_get_error(_ssl, result);
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Step::wantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return Step::done;
    case SSL_ERROR_SSL:
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = ssl::error::stream_truncated;
      else
        ec = boost::system::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      return Step::done;
    case SSL_ERROR_SYSCALL:
      if (_io.error != 0)
        ec = boost::system::error_code(_io.error, boost::system::system_category());
      else if (_io.eof)
        ec = ssl::error::stream_truncated;
      else if (queued != 0)
        ec = boost::system::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      else
        ec = ssl::error::unspecified_system_error;
      _io.error = 0;
      return Step::done;
    default:
      ec = ssl::error::unexpected_result;
      return Step::done;
  }
}

asio::awaitable<boost::system::error_code> TlsStream::handshake() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(_ssl);
    if (result == 1) co_return boost::system::error_code();
    boost::system::error_code ec;
    const Step step = classify(result, ec);
    if (step == Step::done) {
      // The alert that says why goes out if the socket takes it now.
      flushOut(SSL_get_wbio(_ssl), _io);
      _io.error = 0;
      co_return ec ? ec : make_error_code(ssl::error::unexpected_result);
    }
    auto [wec] =
        co_await _socket.async_wait(step == Step::wantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                                    asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
  }
}

TlsStream::Step TlsStream::tryRead(asio::mutable_buffer b, std::size_t& n, boost::system::error_code& ec) {
  n = 0;
  if (_readError) {
    ec = std::exchange(_readError, {});
    return Step::done;
  }
  auto* data = static_cast<char*>(b.data());
  // What OpenSSL wrote while reading (an answer to the peer's key update)
  // goes out now, or with the next write.
  if (!_io.out.empty()) flushOut(SSL_get_wbio(_ssl), _io);
  // Every record already in: decrypting what was read ahead costs no call
  // to the kernel; a record only partly in asks the socket once more.
  while (n < b.size()) {
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(_ssl, data + n, b.size() - n, &got);
    if (result == 1) {
      n += got;
      if (!hasPending()) break;
      continue;
    }
    boost::system::error_code failure;
    const Step step = classify(result, failure);
    if (n == 0) {
      ec = failure;
      return step;
    }
    if (step == Step::done) _readError = failure;
    break;
  }
  return Step::done;
}

TlsStream::Step TlsStream::tryWrite(asio::const_buffer b, std::size_t& n, boost::system::error_code& ec) {
  // `n` counts the bytes this write has sealed so far, across its waits.
  const auto* data = static_cast<const char*>(b.data());
  BIO* bio = SSL_get_wbio(_ssl);
  for (;;) {
    if (!flushOut(bio, _io)) {
      if (BIO_should_retry(bio)) return Step::wantWrite;
      ec = boost::system::error_code(std::exchange(_io.error, 0), boost::system::system_category());
      return Step::done;
    }
    if (n == b.size()) return Step::done;
    // Each call seals one record.
    while (n < b.size() && _io.out.size() < kSendAt) {
      std::size_t put = 0;
      ERR_clear_error();
      const int result = SSL_write_ex(_ssl, data + n, b.size() - n, &put);
      if (result == 1) {
        n += put;
        continue;
      }
      boost::system::error_code failure;
      const Step step = classify(result, failure);
      // What was sealed goes out first; the failure comes again to the
      // next write.
      if (n > 0) break;
      ec = failure;
      return step;
    }
    if (_io.out.empty()) return Step::done;
  }
}

}  // namespace qb
