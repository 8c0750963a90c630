#pragma once

// The client end of one link to the helper service's socket: numbers the
// requests, matches the answers by id, puts a time limit on each, turns the
// helper's "status" events into statuses on a stream, and ends the whole link
// cleanly when the socket closes or the helper refuses the client. The desktop
// app, the command-line client and the control tool all use it.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/client/ipc_channel.hpp"
#include "helper/client/ipc_error.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/broadcast.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

inline constexpr std::string_view kDefaultHelperSocketPath = "/run/quillbarrow/helper.sock";

// A call or a connect that ran out of time: "<method> timed out".
class IpcTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The socket is not the helper's: its file or the process serving it does
// not belong to the expected user (root). Nothing was sent over it.
class UntrustedHelperError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Connects to the helper socket at `path` (by default the system helper's)
// and checks, before anything is sent, that the socket file is owned by
// `expectedHelperUid` and that the process serving it runs as that user:
// connect requests carry the account password, so they go to root only.
// A refused or missing socket fails with the socket's error; a foreign one
// with UntrustedHelperError. The uid differs from root only in tests.
boost::asio::awaitable<std::shared_ptr<IpcChannel>> connectIpc(std::optional<std::string> path = std::nullopt,
                                                               uid_t expectedHelperUid = 0);

class HelperClient {
 public:
  static constexpr std::chrono::seconds kConnectLimit{3};
  static constexpr std::chrono::seconds kDefaultCallLimit{60};

  // `connectIpc` within 3 s (else IpcTimeoutError), then `over` the channel.
  static boost::asio::awaitable<std::shared_ptr<HelperClient>> connect(
      std::optional<std::string> socketPath = std::nullopt, uid_t expectedHelperUid = 0);
  // A client on a channel that is already open; starts reading at once.
  static std::shared_ptr<HelperClient> over(boost::asio::any_io_executor ex,
                                            std::shared_ptr<IpcChannel> channel);

  // Ends the link ("closed by client") when it is still open.
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // Sends one request and gives the response's "result" (null included).
  // Throws the helper's IpcError, the link's error once it has ended
  // ("closed" / "connection closed" when none was recorded), or
  // IpcTimeoutError "<method> timed out"; an answer after the limit is
  // dropped.
  boost::asio::awaitable<boost::json::value> call(std::string method, boost::json::object params = {},
                                                  rt::LoopClock::duration limit = kDefaultCallLimit);

  // The statuses of the helper's "status" events; no replay. Nothing is
  // delivered once the link has ended.
  rt::Broadcast<VpnStatus>& status();
  // The status of the last "status" event received on the link, set before
  // that status is broadcast; none before the first.
  const std::optional<VpnStatus>& lastStatus() const noexcept;
  bool isClosed() const noexcept;
  // Completes when the link ends.
  boost::asio::awaitable<void> done() const;
  // The error that ended the link, once it has ended.
  std::optional<IpcError> error() const;
  // Ends the link from this side and waits until the socket is closed.
  boost::asio::awaitable<void> close();
  boost::asio::any_io_executor executor() const;

 private:
  struct State;
  explicit HelperClient(std::shared_ptr<State> s) : _s(std::move(s)) {}
  static boost::asio::awaitable<void> readLoop(std::shared_ptr<State> s);
  static void onLine(const std::shared_ptr<State>& s, const std::string& line);
  static void failLink(const std::shared_ptr<State>& s, const IpcError& error);
  static boost::asio::awaitable<boost::json::value> callOn(std::shared_ptr<State> s, std::string method,
                                                           boost::json::object params,
                                                           rt::LoopClock::duration limit);
  static boost::asio::awaitable<void> closeOn(std::shared_ptr<State> s);

  std::shared_ptr<State> _s;
};

}  // namespace qb::helper
