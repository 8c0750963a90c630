#pragma once

// What the tunnel engine uses of the VPN client driver: readying the client,
// the one connection setting's connect, status, session facts and
// disconnect, the adapter's MAC, the end of a leftover session, shutdown,
// and the facts of the installed client build.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "helper/platform/virtual_mac.hpp"
#include "helper/softether/account_spec.hpp"
#include "helper/softether/adapter_mac_result.hpp"
#include "helper/softether/session_info.hpp"
#include "helper/softether/tunnel_status.hpp"

namespace qb::helper {

class TunnelBackend {
 public:
  virtual ~TunnelBackend() = default;

  // Makes the client ready for an account operation; concurrent callers
  // share one preparation. Throws TunnelException.
  virtual boost::asio::awaitable<void> prepare() = 0;
  // Puts the connection setting in place and connects it within `window`.
  // Throws ClientRefusedException, TunnelTimeoutException or TunnelException.
  virtual boost::asio::awaitable<void> connectAccount(AccountSpec account,
                                                      std::optional<std::chrono::nanoseconds> window) = 0;
  // One status read; never throws for a failed command.
  virtual boost::asio::awaitable<TunnelStatus> poll() = 0;
  // The live session's facts; none when the client does not run or does not answer.
  virtual boost::asio::awaitable<std::optional<SessionInfo>> sessionInfo() = 0;
  // Disconnects and deletes the connection setting within `timeout` (at most
  // 20 s); `background` waits its turn behind the queued commands instead of
  // going first.
  virtual boost::asio::awaitable<void> disconnectAccount(std::optional<std::chrono::nanoseconds> timeout,
                                                         bool background) = 0;
  virtual boost::asio::awaitable<AdapterMacResult> ensureAdapterMac(
      Mac mac, std::optional<std::chrono::nanoseconds> timeout) = 0;
  // 0: the client can negotiate sizes; 37: the client does not run; -1: no
  // number; else the client's error number.
  virtual boost::asio::awaitable<int> qbSizeProbe() = 0;
  // Drops every queued client command and cancels the running one.
  virtual void interrupt() = 0;
  virtual boost::asio::awaitable<void> endLeftoverSession() = 0;
  virtual boost::asio::awaitable<void> shutdown() = 0;

  // The installed client build.
  virtual bool supportsServerName() = 0;
  virtual bool supportsNoSoftEtherCloud() = 0;
  virtual bool managementPortProtected() const = 0;
  virtual bool transportSelect() const = 0;
  virtual bool sniName() const = 0;
  virtual bool sniFallback() const = 0;
  virtual bool sizeNegotiation() const = 0;
  // The lost-client mark: the client was found not running or stopped
  // answering, and has not answered since.
  virtual bool clientLost() const = 0;
};

}  // namespace qb::helper
