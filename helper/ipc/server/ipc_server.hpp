#pragma once

// The only door into the privileged helper: admits local peers on the helper
// socket, decides who they are, hands their requests to the method table
// (IpcMethods), and sends every engine status to every client. It keeps the
// session's owners (SessionOwnership) up to date with the links that come
// and go.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/helper_engine.hpp"
#include "helper/ipc/ipc_channel.hpp"
#include "helper/ipc/ipc_frame.hpp"
#include "helper/ipc/server/ipc_connection_source.hpp"
#include "helper/ipc/server/ipc_methods.hpp"
#include "helper/ipc/server/peer_policy.hpp"
#include "helper/ipc/server/session_ownership.hpp"
#include "helper/support/diag_logs_service.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/servers/host_policy.hpp"

namespace qb::helper {

class IpcServer : public std::enable_shared_from_this<IpcServer> {
 public:
  static constexpr std::size_t kMaxClients = 16;

  struct Deps {
    std::shared_ptr<IpcConnectionSource> connections;
    std::shared_ptr<HelperEngine> engine;
    Log log;
    PeerPolicy peerPolicy;
    HostPolicy hostPolicy;
    std::shared_ptr<SessionOwnerStore> ownerStore;
    std::shared_ptr<SessionOwnerStore> lastOwnerStore;
    std::shared_ptr<DiagLogsService> diagLogs;
  };

  static std::shared_ptr<IpcServer> create(boost::asio::any_io_executor executor, Deps deps);

  // Loads the last owner, restores the owner, and starts serving.
  void start();
  // Stops accepting and broadcasting, closes every client link, closes the
  // socket. Requests still running are not waited for; their answers are dropped.
  boost::asio::awaitable<void> stop();

  // Test views.
  std::optional<std::string> owner() const { return _ownership.owner(); }
  std::optional<std::string> lastOwner() const { return _ownership.lastOwner(); }
  std::size_t clientCount() const { return _clients.size(); }

 private:
  struct Client;

  IpcServer(boost::asio::any_io_executor executor, Deps deps);

  void log(LogLevel level, const std::string& line) const;

  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<IpcServer> self);
  static boost::asio::awaitable<void> readLoop(std::shared_ptr<IpcServer> self,
                                               std::shared_ptr<Client> client);
  static boost::asio::awaitable<void> serve(std::shared_ptr<IpcServer> self, std::shared_ptr<Client> client,
                                            IpcRequest request);
  static boost::asio::awaitable<void> closeLater(std::shared_ptr<IpcChannel> channel,
                                                 rt::LoopClock::duration delay);

  void onConnection(std::shared_ptr<IpcChannel> channel);
  void onClientGone(const std::shared_ptr<Client>& client);
  void onLine(const std::shared_ptr<Client>& client, const std::string& line);
  void onStatus(const VpnStatus& status);
  void requestDone(const std::shared_ptr<Client>& client);

  boost::asio::any_io_executor _executor;
  Deps _d;

  std::vector<std::shared_ptr<Client>> _clients;  // admission order
  std::uint64_t _nextClientId = 1;
  SessionOwnership _ownership;
  IpcMethods _methods;
  bool _stopped = false;
  rt::Subscription _statusSub;
};

}  // namespace qb::helper
