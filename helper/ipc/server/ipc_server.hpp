#pragma once

// The only door into the privileged helper: admits local peers on the helper
// socket, decides who they are and what they may do, answers the protocol's
// methods through the tunnel engine, and sends every engine status to every
// client. It also keeps the session owner: the user who started the running
// session, who alone may control it (with a takeover after the owner has been
// gone for ten minutes) and whose logs only that user may read.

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
#include "helper/ipc/server/peer_policy.hpp"
#include "helper/ipc/server/session_ownership.hpp"
#include "helper/support/diag_logs_service.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/servers/host_policy.hpp"

namespace qb::helper {

class UnixSocketListener;

// The accepted connections the server serves, in accept order.
class IpcConnectionSource {
 public:
  virtual ~IpcConnectionSource() = default;
  // The next channel; none once the source has ended.
  virtual boost::asio::awaitable<std::optional<std::shared_ptr<IpcChannel>>> next() = 0;
  // Stops handing out channels.
  virtual void cancel() = 0;
  // Closes the socket (and deletes its file).
  virtual boost::asio::awaitable<void> close() = 0;
};

std::shared_ptr<IpcConnectionSource> connectionsOf(std::shared_ptr<UnixSocketListener> listener);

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

  boost::asio::awaitable<boost::json::value> dispatch(std::shared_ptr<Client> client,
                                                      const IpcRequest& request);
  boost::asio::awaitable<boost::json::value> handleConnect(std::shared_ptr<Client> client,
                                                           const boost::json::object& params);
  boost::asio::awaitable<boost::json::value> handleDisconnect(std::shared_ptr<Client> client);
  boost::asio::awaitable<boost::json::value> handleMtuProbe(std::shared_ptr<Client> client,
                                                            const boost::json::object& params);
  boost::asio::awaitable<boost::json::value> handleMtuProbeTunnel(std::shared_ptr<Client> client,
                                                                  const boost::json::object& params);
  boost::asio::awaitable<boost::json::value> handleDiagLogs(std::shared_ptr<Client> client,
                                                            const boost::json::object& params);
  boost::json::value handleAccountScope(const Client& client, const boost::json::object& params);
  std::vector<std::uint8_t> installSecret();

  bool connected() const;
  bool sessionLive() const;
  bool mayControl(const Client& client) const;
  void requireControl(const Client& client, const std::string& method) const;
  void requireLogReader(const Client& client) const;
  void requirePlanHost() const;

  boost::asio::any_io_executor _executor;
  Deps _d;

  std::vector<std::shared_ptr<Client>> _clients;  // admission order
  std::uint64_t _nextClientId = 1;
  SessionOwnership _ownership;
  bool _stopped = false;
  rt::Subscription _statusSub;
};

}  // namespace qb::helper
