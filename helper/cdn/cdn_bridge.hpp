#pragma once

// The local HTTP CONNECT proxy that the VPN client uses for a session through
// the CDN: listens on 127.0.0.1, requires the Basic credentials made for this
// bridge, and pipes every CONNECT through a lane from the server's dialer
// (the CONNECT target itself is only logged).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "helper/cdn/cdn_dialer.hpp"
#include "helper/cdn/lane_target.hpp"
#include "helper/cdn/ws_lane.hpp"

namespace qb::helper {

class CdnBridge : public std::enable_shared_from_this<CdnBridge> {
 public:
  static constexpr int kMaxLanes = 6;
  static constexpr std::size_t kMaxClients = 16;
  static constexpr auto kLaneWait = std::chrono::seconds(3);
  static constexpr auto kHeadTimeout = std::chrono::seconds(10);

  using RouteSink = std::function<void(const LaneTarget&)>;

  static std::shared_ptr<CdnBridge> create(boost::asio::any_io_executor ex, std::shared_ptr<CdnDialer> dialer,
                                           Log log = {}, RouteSink onRoute = {});

  // Listens on 127.0.0.1 with a port the system chooses; throws when the
  // bind fails.
  boost::asio::awaitable<void> start();
  // Stops accepting, ends every client and pipe, and returns when every pipe
  // has finished.
  boost::asio::awaitable<void> stop();

  std::uint16_t port() const noexcept { return _port; }
  const std::string& user() const noexcept { return _user; }
  const std::string& password() const noexcept { return _password; }
  const std::shared_ptr<CdnDialer>& dialer() const noexcept { return _dialer; }
  // The last error the dialer gave any CONNECT of this bridge.
  const std::optional<LaneError>& lastError() const noexcept { return _lastError; }

  // Counts, for tests and status.
  std::size_t clients() const noexcept { return _clients.size(); }
  std::size_t pipes() const noexcept { return _pipes.size(); }
  int lanes() const noexcept { return _lanes; }
  // Bytes from the node every pipe holds for its client; each pipe stays
  // under WsLane::kHeldCap however slowly its client reads.
  std::size_t held() const noexcept;

  struct Private {};
  CdnBridge(Private, boost::asio::any_io_executor ex, std::shared_ptr<CdnDialer> dialer, Log log,
            RouteSink onRoute);

  class Pipe;

 private:
  using Socket = boost::asio::ip::tcp::socket;

  boost::asio::awaitable<void> _acceptLoop();
  void _serve(Socket socket);
  boost::asio::awaitable<void> _serveClient(std::shared_ptr<Socket> conn);
  boost::asio::awaitable<void> _open(std::shared_ptr<Socket> conn, rt::Bytes rest);
  void _log(const std::string& line) const { _logSink.info(line); }

  boost::asio::any_io_executor _ex;
  std::shared_ptr<CdnDialer> _dialer;
  Log _logSink;
  RouteSink _onRoute;
  std::string _user;
  std::string _password;
  std::string _expectedAuth;
  std::optional<boost::asio::ip::tcp::acceptor> _server;
  std::uint16_t _port = 0;
  bool _stopped = false;
  std::optional<LaneError> _lastError;
  std::set<std::shared_ptr<Pipe>> _pipes;
  std::set<std::shared_ptr<Socket>> _clients;
  int _lanes = 0;
};

}  // namespace qb::helper
