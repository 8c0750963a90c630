#pragma once

// TLS on a connected TCP socket for the HTTP client, with OpenSSL reading
// the socket itself: one read takes every record that has arrived (OpenSSL
// reads ahead), with no second buffer in between. Sealed records gather
// until there are kSendAt bytes, which go to the kernel in one send: a
// large body costs half the calls and segments of a send per 16 KiB
// record. A write completes only once its records have all been sent.
// Private to qb_core/net: only http_client.cpp includes it.
//
// The stream keeps the errors of Asio's own TLS stream: the peer's end
// without a closing alert is ssl::error::stream_truncated, its closing alert
// asio::error::eof, a failure of OpenSSL a code of the ssl category, a
// socket failure its system code. One read and one write may be in flight,
// not two of either.

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace qb {

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using VerifyFn = std::function<bool(bool preverified, boost::asio::ssl::verify_context&)>;

  // A client's stream over `socket`, which must outlive it (closing the
  // socket ends whatever is in flight).
  TlsStream(boost::asio::ip::tcp::socket& socket, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() noexcept { return _ssl; }
  executor_type get_executor() noexcept { return _socket.get_executor(); }

  // The peer's certificate is verified, each step of the chain judged by
  // `verify` (given OpenSSL's verdict).
  void verifyPeer(VerifyFn verify);
  // The client's side of the handshake; a default code when it succeeded.
  boost::asio::awaitable<boost::system::error_code> handshake();
  // Reads off, without blocking and up to a bound, what has come in and
  // nobody will read: a socket closed with unread input answers with a
  // reset, and the kernel throws away what was written and not yet
  // delivered. Called before the socket closes.
  void discardInput() noexcept;
  // Whether bytes have come in that no read has taken yet.
  bool hasPending() const noexcept;
  // Nothing came in since the last read, and no failure waits for the
  // next: a kept connection fit for another request.
  bool quiet() const noexcept { return !_readError && !hasPending(); }

  // Reads into the first non-empty buffer: at least one byte, or a failure.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<true>{this, firstOf<boost::asio::mutable_buffer>(buffers)}, token, _socket);
  }
  // Writes from the buffers: at least one byte, or a failure. Small
  // buffers in a row go out as one record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<false>{this, gathered(buffers)}, token, _socket);
  }

  // The socket's side of OpenSSL's input and output (the BIO's state).
  struct SocketIo {
    boost::asio::ip::tcp::socket* socket = nullptr;
    int error = 0;  // the errno of the last failed send or recv
    bool eof = false;
    // Sealed records not yet sent, from `sent` on.
    std::vector<char> out;
    std::size_t sent = 0;
  };
  // Sealed bytes gathered before they are sent. Twice this went out as
  // 64 KiB segments that a qdisc with a 64 KiB burst (the lab's tbf)
  // splits again in software, on the sender's CPU.
  static constexpr std::size_t kSendAt = 32768;

 private:
  enum class Step { done, wantRead, wantWrite };
  // One try without blocking: bytes moved, a failure, or what to wait for.
  Step tryRead(boost::asio::mutable_buffer b, std::size_t& n, boost::system::error_code& ec);
  Step tryWrite(boost::asio::const_buffer b, std::size_t& n, boost::system::error_code& ec);
  Step classify(int result, boost::system::error_code& ec);

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto i = boost::asio::buffer_sequence_begin(buffers); i != boost::asio::buffer_sequence_end(buffers);
         ++i) {
      const Buffer b(*i);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  // The first buffer, or up to one record's worth of the first ones copied
  // together when the first is short.
  template <class ConstBuffers>
  boost::asio::const_buffer gathered(const ConstBuffers& buffers) {
    const auto first = firstOf<boost::asio::const_buffer>(buffers);
    if (first.size() >= kGather || boost::asio::buffer_size(buffers) == first.size()) return first;
    if (!_gather) _gather = std::make_unique<char[]>(kGather);
    const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(_gather.get(), kGather), buffers);
    return boost::asio::const_buffer(_gather.get(), n);
  }

  template <bool Reading>
  struct Op {
    using Buffer = std::conditional_t<Reading, boost::asio::mutable_buffer, boost::asio::const_buffer>;
    TlsStream* stream;
    Buffer buffer;
    bool settled = false;
    bool waited = false;
    boost::system::error_code ec{};
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waitEc = {}) {
      if (settled) return self.complete(ec, n);
      if (waitEc) return self.complete(waitEc, 0);
      Step step;
      if (buffer.size() == 0)
        step = Step::done;
      else if constexpr (Reading)
        step = stream->tryRead(buffer, n, ec);
      else
        step = stream->tryWrite(buffer, n, ec);
      if (step == Step::done) {
        if (waited) return self.complete(ec, n);
        // Never inside the call that started the operation.
        settled = true;
        return boost::asio::post(stream->get_executor(), std::move(self));
      }
      waited = true;
      stream->_socket.async_wait(step == Step::wantRead ? boost::asio::ip::tcp::socket::wait_read
                                                        : boost::asio::ip::tcp::socket::wait_write,
                                 std::move(self));
    }
  };

  // One TLS record's plain bytes at most.
  static constexpr std::size_t kGather = 16384;

  boost::asio::ip::tcp::socket& _socket;
  SocketIo _io;
  SSL* _ssl = nullptr;
  VerifyFn _verify;
  std::unique_ptr<char[]> _gather;
  // A read's failure that came after bytes it returned: given by the next.
  boost::system::error_code _readError;
};

}  // namespace qb
