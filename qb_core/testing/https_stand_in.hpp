#pragma once

// A stand-in of an HTTPS service on a loopback address, on the test's loop:
// it records each request (head and body) and answers with the bytes the
// test's responder gives, or stays silent while the client waits. It can
// take large bodies without keeping them, and stop reading a body part-way
// (a slow peer) until the test lets it go on.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qb_core/testing/test_ca.hpp"

namespace qb::testing {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // empty when bodies are not kept
  std::size_t bodyLength = 0;  // the body's bytes as read
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpsStandInOptions {
  // A longer body drops the connection unread.
  std::size_t bodyLimit = std::size_t{1} << 20;
  // False: bodies are counted, not kept (for bodies of many megabytes).
  bool keepBodies = true;
  // Stops reading a body once this many of its bytes were read, and calls
  // `onStall`, until `resume()`.
  std::optional<std::size_t> stallAfter;
  std::function<void()> onStall;
  // SO_RCVBUF of each connection, so that a stalled read holds the sender
  // back soon instead of after megabytes of kernel buffers.
  std::optional<int> receiveBuffer;
  // The address to listen on (the node-point tests use an in-lab address).
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0: any free port
  // Reads the client's first TLS bytes and closes without answering: a
  // point that hangs up right after the ClientHello.
  bool closeAfterClientHello = false;
  // Leaves the connection open after the answer's bytes (an answer that
  // stops part-way then stalls instead of ending).
  bool keepOpenAfterAnswer = false;
  // After the answer's bytes, this many more filler bytes, written as fast
  // as the client reads them until it goes (a point that sends far more
  // than it was asked for).
  std::size_t streamAfterAnswer = 0;
};

class HttpsStandIn {
 public:
  // The answer's bytes, or none to say nothing and hold the connection.
  using Responder = std::function<std::optional<std::string>(const CapturedRequest&)>;

  HttpsStandIn(boost::asio::io_context& io, const TestCa& ca, Responder responder,
               HttpsStandInOptions options = {});
  ~HttpsStandIn();

  unsigned short port() const;
  std::string origin() const;
  const std::vector<CapturedRequest>& requests() const;
  // Connections whose client has gone (closed, or the stand-in saw an error).
  int closedConnections() const;
  // Body bytes read so far, over every connection.
  std::size_t bodyBytesRead() const;
  // Filler bytes written after answers so far, over every connection.
  std::size_t bytesStreamed() const;
  // A stalled body is read on.
  void resume();

  // "HTTP/1.1 <status> <reason>" with Content-Length, the extra headers and
  // the body.
  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& extra = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> _impl;
};

}  // namespace qb::testing
