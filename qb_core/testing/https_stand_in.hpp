#pragma once

// A stand-in of an HTTPS service on a loopback address, on the test's loop:
// it records each request (head and body) and answers with the bytes the
// test's responder gives, or stays silent while the client waits.

#include <boost/asio/io_context.hpp>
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
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

class HttpsStandIn {
 public:
  // The answer's bytes, or none to say nothing and hold the connection.
  using Responder = std::function<std::optional<std::string>(const CapturedRequest&)>;

  HttpsStandIn(boost::asio::io_context& io, const TestCa& ca, Responder responder);
  ~HttpsStandIn();

  unsigned short port() const;
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
  const std::vector<CapturedRequest>& requests() const;
  // Connections whose client has gone (closed, or the stand-in saw an error).
  int closedConnections() const;

  // "HTTP/1.1 <status> <reason>" with Content-Length, the extra headers and
  // the body.
  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& extra = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> _impl;
};

}  // namespace qb::testing
