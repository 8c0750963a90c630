/*
 * Lets a test run real TLS handshakes and WebSocket upgrades while it controls the server side.
 * TestEdge serves the certificate from a TestPki, with one accept loop per address and one serve()
 * coroutine per connection. serve() reads the upgrade head, picks the EdgeAnswer for the local
 * address and, after a 101, wraps the stream in an EdgeConn. That connection's read loop passes
 * client bytes through ClientFrameReader into a queue, from which a test or echoNode takes frames
 * and replies with nodeFrame bytes. Set `answers` and `onUpgrade` before the client connects.
 */
#pragma once

// A CDN edge for tests: a test certificate authority made with OpenSSL, and a
// TLS WebSocket server on loopback addresses that answers upgrades the way a
// test asks and gives the test each upgraded connection.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/cdn/lane_target.hpp"
#include "helper/cdn/ws_frame.hpp"
#include "qb_core/runtime/async_queue.hpp"
#include "qb_core/runtime/byte_stream.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

inline std::string pemOfCert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer refers to memory inside the BIO, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pemOfKey(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key comes out as plain PEM, which the server
  // context loads without a password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return key;
}

// Has to run before the certificate is signed, because the signature covers the extensions. For a
// self-signed root, `issuer` and `cert` are the same object.
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns and frees. A null `issuer` means
// self-issued: the subject name then serves as the issuer name too.
inline X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// A certificate authority and one server certificate it signed.
struct TestPki {
  std::string caPem;
  std::string certPem;  // the server's certificate
  std::string keyPem;

  // `names`: "DNS:edge.test,IP:127.0.0.2"
  static TestPki make(const std::string& names, const char* caName = "Quillbarrow Test Root") {
    TestPki pki;
    EVP_PKEY* caKey = newKey();
    // Every authority gets a name of its own: a store holding two roots of
    // one name may check a chain against the wrong key.
    static int made = 0;
    const std::string uniqueName = std::string(caName) + " " + std::to_string(++made);
    X509* ca = newCert(caKey, uniqueName.c_str(), nullptr, 1);
    addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(ca, ca, NID_subject_key_identifier, "hash");
    check(X509_sign(ca, caKey, EVP_sha256()) > 0, "sign CA");
    EVP_PKEY* key = newKey();
    X509* leaf = newCert(key, "edge", ca, 2);
    addExt(leaf, ca, NID_basic_constraints, "CA:FALSE");
    addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
    addExt(leaf, ca, NID_subject_alt_name, names.c_str());
    check(X509_sign(leaf, caKey, EVP_sha256()) > 0, "sign leaf");
    // Only PEM text leaves this function. The authority's key is freed without being stored, so no
    // second certificate can be signed by the same root.
    pki.caPem = pemOfCert(ca);
    pki.certPem = pemOfCert(leaf);
    pki.keyPem = pemOfKey(key);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    return pki;
  }
};

// A frame the client sent, unmasked.
struct ClientFrame {
  int opcode = 0;
  bool masked = false;
  WsBytes payload;
};

// Parses masked client frames (no limits: a test peer).
class ClientFrameReader {
 public:
  // Bytes may arrive cut at any point: complete frames are returned, and an unfinished tail stays
  // in `_buf` for the next call. A masked 5-byte payload has a header of 2 + 4 bytes, so nothing
  // comes out until 11 bytes are there. The FIN bit is not reported, so each fragment appears as a
  // frame of its own.
  std::vector<ClientFrame> add(std::span<const std::uint8_t> bytes) {
    _buf.insert(_buf.end(), bytes.begin(), bytes.end());
    std::vector<ClientFrame> out;
    std::size_t at = 0;
    while (true) {
      const std::size_t have = _buf.size() - at;
      const std::uint8_t* b = _buf.data() + at;
      if (have < 2) break;
      std::uint64_t len = b[1] & 0x7F;
      std::size_t h = 2;
      // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes, high byte
      // first, so 0x01 0x00 means 256.
      if (len == 126) {
        if (have < 4) break;
        len = (b[2] << 8) | b[3];
        h = 4;
      } else if (len == 127) {
        if (have < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
        h = 10;
      }
      const bool masked = b[1] & 0x80;
      const std::size_t keyAt = h;
      if (masked) h += 4;
      if (have < h + len) break;
      ClientFrame f{b[0] & 0x0F, masked, WsBytes(b + h, b + h + len)};
      if (masked) wsMask(f.payload, b + keyAt);
      out.push_back(std::move(f));
      at += h + static_cast<std::size_t>(len);
    }
    _buf.erase(_buf.begin(), _buf.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  }

 private:
  WsBytes _buf;
};

// An unmasked frame as a node sends it.
inline WsBytes nodeFrame(int opcode, std::span<const std::uint8_t> payload, bool fin = true) {
  WsBytes out;
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  // Picks the shortest length form: 125 fits into the second byte, 300 becomes 126, 0x01, 0x2C,
  // and 65536 takes 127 and eight bytes. The mask bit stays clear in all three.
  if (n <= 125) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 65535) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int s = 56; s >= 0; s -= 8)
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> s));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline std::string headerValue(const std::string& head, const std::string& name) {
  // The leading line break keeps a match from starting inside another header's name or value. The
  // comparison is case-sensitive. The 4 below counts that break and the ": ".
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += 4 + name.size();
  // The last header in `head` has no closing line break; find() then gives npos and substr() takes
  // everything that is left.
  return head.substr(at, head.find("\r\n", at) - at);
}

// One upgraded connection at the edge.
class EdgeConn : public std::enable_shared_from_this<EdgeConn> {
 public:
  EdgeConn(std::unique_ptr<ssl::stream<tcp::socket>> s, std::string request, std::string local)
      : request(std::move(request)), localAddress(std::move(local)), _s(std::move(s)) {}

  const std::string request;
  const std::string localAddress;

  // Frames the client sent; ends when the connection ends.
  asio::awaitable<std::optional<ClientFrame>> nextFrame() { co_return co_await _frames.pop(); }
  // Taken by value so that the bytes live in this coroutine until the write ends. Wait for one
  // send before starting another, since Asio does not allow overlapping async_write calls on one
  // stream.
  asio::awaitable<void> sendRaw(WsBytes bytes) {
    co_await asio::async_write(*_s, asio::buffer(bytes), asio::use_awaitable);
  }
  // Bytes the caller keeps alive until the write ends.
  asio::awaitable<void> sendView(std::span<const std::uint8_t> bytes) {
    co_await asio::async_write(*_s, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
  // The client's raw bytes, for an edge answered with `noRead` that parses
  // them itself; 0 at the end.
  asio::awaitable<std::size_t> readRaw(std::span<std::uint8_t> into) {
    auto [ec, n] = co_await _s->async_read_some(asio::buffer(into.data(), into.size()),
                                                asio::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : n;
  }
  // Closes the TCP socket without a TLS shutdown. A read in progress then fails, which ends the
  // read loop and closes the frame queue.
  void destroy() {
    boost::system::error_code ec;
    _s->lowest_layer().close(ec);
  }
  // Only readLoop closes the queue, so this stays false on a connection set to `noRead`.
  bool ended() const noexcept { return _frames.closed(); }
  ssl::stream<tcp::socket>& stream() noexcept { return *_s; }

  asio::awaitable<void> readLoop(WsBytes rest) {
    // Keeps the connection alive while the loop runs, even after the test has let go of it.
    auto self = shared_from_this();
    ClientFrameReader reader;
    // `rest` holds what the client sent right behind its upgrade head; it is parsed first so that
    // the frames keep their order.
    for (auto& f : reader.add(rest)) _frames.tryPush(std::move(f));
    std::vector<std::uint8_t> buf(65536);
    while (true) {
      auto [ec, n] = co_await _s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      for (auto& f : reader.add(std::span<const std::uint8_t>(buf.data(), n))) _frames.tryPush(std::move(f));
    }
    _frames.close();
  }

 private:
  std::unique_ptr<ssl::stream<tcp::socket>> _s;
  rt::AsyncQueue<ClientFrame> _frames;
};

// How the edge answers an upgrade on one address.
struct EdgeAnswer {
  // `delay` runs first, then `silent` wins over the status; `wrongAccept` and `extraAfterHead`
  // matter only with 101.
  int status = 101;
  bool wrongAccept = false;
  bool silent = false;                 // never answer
  std::string extraAfterHead;          // bytes sent right after the answer head
  bool noRead = false;                 // never read the client's frames
  std::chrono::milliseconds delay{0};  // before the answer
};

class TestEdge {
 public:
  // Listens on every address with one port (the system picks it for the first).
  TestEdge(asio::io_context& io, const TestPki& pki, std::vector<std::string> addresses)
      : _io(io), _ctx(ssl::context::tls_server) {
    _ctx.use_certificate_chain(asio::buffer(pki.certPem));
    _ctx.use_private_key(asio::buffer(pki.keyPem), ssl::context::pem);
    for (const auto& a : addresses) {
      tcp::endpoint ep(asio::ip::make_address(a), port);
      auto acc = std::make_unique<tcp::acceptor>(io);
      acc->open(ep.protocol());
      acc->set_option(tcp::acceptor::reuse_address(true));
      acc->bind(ep);
      acc->listen();
      port = acc->local_endpoint().port();
      _acceptors.push_back(std::move(acc));
    }
    // The loops hold raw pointers, which stay valid as the vector grows because it owns the
    // acceptors through unique_ptr.
    for (auto& acc : _acceptors) {
      asio::co_spawn(io, acceptLoop(acc.get()), asio::detached);
    }
  }
  ~TestEdge() {
    // Closing makes a pending accept complete with an error, which ends its loop.
    for (auto& a : _acceptors) {
      boost::system::error_code ec;
      a->close(ec);
    }
  }

  std::uint16_t port = 0;
  std::map<std::string, EdgeAnswer> answers;  // by local address; 101 otherwise
  std::vector<std::string> requests;          // every upgrade request head
  int handshakes = 0;
  rt::AsyncQueue<std::shared_ptr<EdgeConn>> upgraded;
  // When set, each upgraded connection is handed here instead of `upgraded`.
  std::function<void(std::shared_ptr<EdgeConn>)> onUpgrade;

 private:
  asio::awaitable<void> acceptLoop(tcp::acceptor* acc) {
    while (true) {
      auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow handshake or a delayed answer does not
      // hold up the next accept.
      asio::co_spawn(_io, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    boost::system::error_code ec;
    std::string local = sock.local_endpoint(ec).address().to_string();
    auto s = std::make_unique<ssl::stream<tcp::socket>>(std::move(sock), _ctx);
    auto [hec] = co_await s->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    ++handshakes;
    WsBytes got;
    std::vector<std::uint8_t> buf(4096);
    std::optional<std::size_t> end;
    while (!(end = findHeadEnd(got))) {
      auto [rec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::string head(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(*end));
    WsBytes rest(got.begin() + static_cast<std::ptrdiff_t>(*end + 4), got.end());
    // Recorded before the answer is chosen, so refused and silent upgrades are in the list too.
    requests.push_back(head);
    EdgeAnswer answer = answers.count(local) ? answers[local] : EdgeAnswer{};
    if (answer.delay.count() > 0) co_await rt::sleepFor(answer.delay);
    if (answer.silent) {
      // Hold the connection open until the client gives up.
      co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    std::string reply;
    if (answer.status == 101) {
      std::string accept = wsAcceptOf(headerValue(head, "Sec-WebSocket-Key"));
      // Keeps the length and is sure to differ: 'A' becomes 'B', any other first character becomes
      // 'A'.
      if (answer.wrongAccept) accept[0] = accept[0] == 'A' ? 'B' : 'A';
      // Head and extra bytes go out in one write, so the client may find frame data in the same
      // read as the answer head.
      reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
          "Upgrade\r\nSec-WebSocket-Accept: " +
          accept + "\r\n\r\n" + answer.extraAfterHead;
    } else {
      reply = "HTTP/1.1 " + std::to_string(answer.status) + " Refused\r\nContent-Length: 0\r\n\r\n";
    }
    co_await asio::async_write(*s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (answer.status != 101) {
      s->lowest_layer().close(ec);
      co_return;
    }
    auto conn = std::make_shared<EdgeConn>(std::move(s), head, local);
    if (!answer.noRead) asio::co_spawn(_io, conn->readLoop(std::move(rest)), asio::detached);
    if (onUpgrade)
      onUpgrade(conn);
    else
      upgraded.tryPush(conn);
  }

  asio::io_context& _io;
  ssl::context _ctx;
  std::vector<std::unique_ptr<tcp::acceptor>> _acceptors;
};

// Echoes every data frame back as one node frame, answers pings, and ends
// with the client's close.
inline asio::awaitable<void> echoNode(std::shared_ptr<EdgeConn> conn) {
  while (auto f = co_await conn->nextFrame()) {
    if (f->opcode == wsop::kBinary || f->opcode == wsop::kContinuation) {
      // nodeFrame sets FIN by default, so each fragment comes back as a complete binary message
      // and not as part of a longer one.
      co_await conn->sendRaw(nodeFrame(wsop::kBinary, f->payload));
    } else if (f->opcode == wsop::kClose) {
      co_await conn->sendRaw(nodeFrame(wsop::kClose, f->payload));
      conn->destroy();
      co_return;
    }
  }
}

// One test CA and edge certificate per test program, trusted by the lanes.
inline const TestPki& edgePki() {
  // Runs once, on the first call, so call it before a lane has to verify the edge. The certificate
  // covers the name edge.test alone and lists no IP address.
  static const TestPki p = [] {
    auto made = TestPki::make("DNS:edge.test");
    addLaneTrustedRoot(made.caPem);
    return made;
  }();
  return p;
}

}  // namespace qb::helper::testing
