#pragma once

// The VPN client's life: starting it (with a fresh management password, or
// behind the management-port guard), readying it for an account operation
// (it answers, trusts the shipped CAs, has its adapter), ending a session an
// earlier helper left, and stopping it at shutdown.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "helper/platform/linux/net/port_owner.hpp"
#include "helper/softether/account_ops.hpp"
#include "helper/softether/adapter_and_cas.hpp"
#include "helper/softether/client_health.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/client_service.hpp"
#include "helper/softether/command_files.hpp"
#include "helper/softether/vpncmd_queue.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"

namespace qb::helper {

class ClientReadiness {
 public:
  // Whether the tunnel interface "vpn_vpn" exists on the host.
  using TunnelInterfaceExists = std::function<boost::asio::awaitable<bool>()>;
  // Puts the management-port guard in place; throws when it cannot.
  using EnsureRpcGuard = std::function<boost::asio::awaitable<void>()>;

  // Who listens on the client's management port, given the pid of the
  // client the driver started (-1: none).
  using CheckManagementPort = std::function<PortCheck(int clientPid)>;

  struct HostOps {
    TunnelInterfaceExists tunnelInterfaceExists;
    // Missing: no client is started (there would be no guard).
    EnsureRpcGuard ensureRpcGuard;
    // Missing: the port never counts as the client's.
    CheckManagementPort checkManagementPort;
  };

  // The management port's holder as the driver sees it: the check of
  // `hostOps`, or a refusal of everything when the driver was built without one.
  static CheckManagementPort portCheckOrRefusal(CheckManagementPort check);
  // The text a refusal carries: none when the client holds the port.
  static std::optional<std::string> portRefusal(const PortCheck& check);

  // `rpcAuth` is none when the client build cannot take a management password.
  ClientReadiness(VpncmdQueue& queue, ClientHealth& health, AccountOps& accounts, AdapterAndCas& adapter,
                  CommandFiles& files, std::shared_ptr<ClientService> clientService,
                  std::shared_ptr<ClientRpcAuth> rpcAuth, HostOps hostOps, Log log);
  ClientReadiness(const ClientReadiness&) = delete;
  ClientReadiness& operator=(const ClientReadiness&) = delete;

  // Makes the client ready for an account operation; concurrent callers
  // share one preparation. Throws TunnelException.
  boost::asio::awaitable<void> prepare();
  // Disconnects, then stops the client; failures are only logged.
  boost::asio::awaitable<void> shutdown();
  // Ends the session of a client left running before the helper took over.
  boost::asio::awaitable<void> endLeftoverSession();
  // The last preparation succeeded and the client has not been lost since.
  bool ready() const noexcept { return _ready && _readyLosses == _health.losses(); }

 private:
  boost::asio::awaitable<void> _prepare();
  // Runs _prepare as the shared preparation number `run`, forgetting it at the end.
  boost::asio::awaitable<void> _preparation(std::uint64_t run);
  boost::asio::awaitable<void> _startClient();
  boost::asio::awaitable<void> _startGuardedClient();
  // Waits for the started client to listen on its management port; stops it
  // and throws when someone else holds the port or it never listens there.
  boost::asio::awaitable<void> _awaitClientPort();
  // After a client was ended, waits (bounded) until nothing listens on the
  // management port, so its replacement does not find the port taken.
  boost::asio::awaitable<void> _awaitPortReleased();
  // Whether no client process is left.
  boost::asio::awaitable<bool> _stopClient();
  boost::asio::awaitable<bool> _clientAnswers();

  VpncmdQueue& _queue;
  ClientHealth& _health;
  AccountOps& _accounts;
  AdapterAndCas& _adapter;
  CommandFiles& _files;
  std::shared_ptr<ClientService> _clientService;
  std::shared_ptr<ClientRpcAuth> _rpcAuth;
  HostOps _hostOps;
  Log _log;

  bool _ready = false;
  // The client losses `_ready` belongs to.
  std::uint64_t _readyLosses = 0;
  bool _casSynced = false;
  std::optional<rt::LoopClock::time_point> _adapterDeadline;
  std::shared_ptr<rt::SharedTask<void>> _preparing;
  std::uint64_t _prepareRuns = 0;
  std::uint64_t _prepareEnded = 0;
  // Viewed by a running preparation, which touches nothing once this is gone.
  rt::LifeToken _life;
};

}  // namespace qb::helper
