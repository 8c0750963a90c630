#pragma once

// Trying one candidate: a CONNECT to the first built-in VPN server's host on
// port 443, again with Basic credentials after a 407.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qb_core/proxy/proxy_candidate.hpp"

namespace qb {

inline constexpr std::chrono::milliseconds kValidateConnectLimit{1500};
inline constexpr std::chrono::milliseconds kValidateAnswerLimit{2500};
// The answer head is judged on what arrived by this size.
inline constexpr std::size_t kValidateHeadLimit = 16384;

// The stream ended before an answer head could be judged.
class ProxyAnswerClosed : public std::runtime_error {
 public:
  ProxyAnswerClosed() : std::runtime_error("closed before a status") {}
};

// The status of an answer head ("HTTP/1.1 200 ..."; "HTTP/2 407" too), -1
// when it does not start with a status line.
int httpStatusOfHead(std::string_view head) noexcept;

// Reads until the head's blank line or kValidateHeadLimit bytes, then gives
// its status. Throws ProxyAnswerClosed at the end of the stream, and the
// socket's error when it fails first.
boost::asio::awaitable<int> readHttpStatus(boost::asio::ip::tcp::socket& socket);

// Never throws.
boost::asio::awaitable<ProxyValidation> validateProxy(ProxyCandidate candidate);

}  // namespace qb
