#pragma once

// The only door into the privileged helper: admits local peers on the helper
// socket, decides who they are, hands their requests to the method table
// (IpcMethods), and sends every engine status to every client. It keeps the
// session's owners (SessionOwnership) up to date with the links that come
// and go.
//
// Every local account can reach the socket, so every cost a peer can cause is
// bounded: refused peers are never read and few wait for their close, no uid
// holds more than its share of the links while root and the session owner
// always get one, a newcomer without room is told "busy" rather than a
// watching or waiting link being closed, a silent link gives up its place,
// a link runs a few requests at once, and the stop ends in
// a fixed time whatever the peers do.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/client/ipc_channel.hpp"
#include "helper/client/ipc_frame.hpp"
#include "helper/engine/helper_engine.hpp"
#include "helper/ipc/server/ipc_connection_source.hpp"
#include "helper/ipc/server/ipc_methods.hpp"
#include "helper/ipc/server/peer_policy.hpp"
#include "helper/ipc/server/refusal_log.hpp"
#include "helper/ipc/server/session_ownership.hpp"
#include "helper/support/diag_logs_service.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/subscription.hpp"
#include "qb_core/servers/host_policy.hpp"

namespace qb::helper {

class IpcServer : public std::enable_shared_from_this<IpcServer> {
 public:
  // Links of users other than root and the session owner.
  static constexpr std::size_t kMaxClients = 16;
  // No uid holds more of the links than this.
  static constexpr std::size_t kMaxLinksPerUid = 4;
  // Every link, root's and the owner's included: they never wait for the
  // others' places, and the whole stays bounded.
  static constexpr std::size_t kMaxLinks = kMaxClients + 2 * kMaxLinksPerUid;
  // A link of an ordinary user that has sent no request this long after its
  // admission gives its place to a newcomer that needs one.
  static constexpr auto kSilentLinkLimit = std::chrono::seconds{60};
  // Requests of one link running at once; reading pauses beyond that.
  static constexpr int kMaxRequestsPerLink = 4;
  // Refused peers that wait out their delay before the close; the rest are
  // closed at once.
  static constexpr std::size_t kMaxRefusedWaiting = 4;
  static constexpr auto kRefusedCloseDelay = std::chrono::milliseconds{300};
  // One "refused connection from" line per uid in this time, with a count.
  static constexpr auto kRefusalLogInterval = std::chrono::seconds{60};
  // `stop` closes every link within this, whatever the peers do.
  static constexpr auto kStopLimit = std::chrono::seconds{3};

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
  // Stops accepting and broadcasting, closes every client link (all at once,
  // within kStopLimit), closes the socket. Requests still running are not
  // waited for; their answers are dropped.
  boost::asio::awaitable<void> stop();

  // Test views.
  std::optional<std::string> owner() const { return _ownership.owner(); }
  std::optional<std::string> lastOwner() const { return _ownership.lastOwner(); }
  std::size_t clientCount() const { return _clients.size(); }
  // Links holding a socket: the admitted ones and those whose peer ended its
  // side while their answers are still being made.
  std::size_t linkCount() const { return _links.size(); }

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
  static boost::asio::awaitable<void> closeRefused(std::shared_ptr<IpcServer> self,
                                                   std::shared_ptr<IpcChannel> channel);

  void admit(std::shared_ptr<IpcChannel> channel);
  void onConnection(std::shared_ptr<IpcChannel> channel);
  void refuse(std::shared_ptr<IpcChannel> channel, const std::optional<PeerCredentials>& peer);
  // None when a link of `identity` may be added now (a silent link may have
  // given its place), else why it may not.
  std::optional<std::string> makeRoom(const std::string& identity, bool privileged);
  // Answers `why` as an error and closes the link unread.
  void turnAway(std::shared_ptr<IpcChannel> channel, const IpcError& why);
  // The server hangs up on a link: it no longer counts, and its running
  // requests' answers are dropped.
  void closeLink(const std::shared_ptr<Client>& client);
  void onClientGone(const std::shared_ptr<Client>& client);
  void onLine(const std::shared_ptr<Client>& client, const std::string& line);
  void onStatus(const VpnStatus& status);
  void requestDone(const std::shared_ptr<Client>& client);

  boost::asio::any_io_executor _executor;
  Deps _d;

  std::vector<std::shared_ptr<Client>> _clients;  // admitted and reading, in admission order
  // Every link the server has not hung up on, in admission order: the
  // clients, and those whose peer ended its side while answers are pending.
  std::vector<std::shared_ptr<Client>> _links;
  std::size_t _refusedWaiting = 0;
  RefusalLog _refusals{kRefusalLogInterval};
  // One line per uid and interval for links turned away for want of room.
  RefusalLog _busyRefusals{kRefusalLogInterval, "turned away a link from"};
  std::uint64_t _nextClientId = 1;
  SessionOwnership _ownership;
  IpcMethods _methods;
  bool _stopped = false;
  rt::Subscription _statusSub;
};

}  // namespace qb::helper
