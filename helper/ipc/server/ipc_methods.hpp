#pragma once

// The protocol's methods as one table: each names the right its caller needs
// and when that right is checked, then the handler that answers it. The IPC
// server hands every request here; a handler throws IpcError for the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/client/ipc_frame.hpp"
#include "helper/client/line_framer.hpp"
#include "helper/engine/helper_engine.hpp"
#include "helper/ipc/server/session_ownership.hpp"
#include "helper/support/diag_logs_service.hpp"
#include "helper/util/log.hpp"
#include "qb_core/servers/host_policy.hpp"

namespace qb::helper {

// Who sent a request, as the methods need to know.
struct IpcCaller {
  std::uint64_t link = 0;
  std::string identity;                      // "uid:N", or "unknown" for a peer of unknown identity
  bool isSystem = false;                     // root
  std::optional<std::string> evidenceOwner;  // none for root
};

class IpcMethods {
 public:
  // The most a result may take so that its response, with the longest id,
  // fits the clients' line limit.
  static constexpr std::size_t kMaxResultBytes = LineFramer::kDefaultMaxLineBytes - 64;

  struct Deps {
    std::shared_ptr<HelperEngine> engine;
    Log log;
    HostPolicy hostPolicy;
    std::shared_ptr<DiagLogsService> diagLogs;
  };

  // `ownership` is the server's and outlives these methods.
  IpcMethods(boost::asio::any_io_executor executor, Deps deps, SessionOwnership& ownership);

  // The result of one request. Throws IpcError "unknown_method" for a method
  // not in the table (or a plan method on a helper without plans), and
  // whatever the method's checks and handler throw.
  boost::asio::awaitable<boost::json::value> dispatch(const IpcCaller& caller, const IpcRequest& request);
  // The answer of `request` as JSON text, after the checks dispatch makes,
  // for the methods whose answer is kept as text (currentStatus); none for
  // the others, which go to dispatch.
  std::optional<std::string> answerText(const IpcCaller& caller, const IpcRequest& request);

 private:
  // What a caller must be allowed.
  enum class Right { any, control, readLogs };
  // When that is checked: before the handler runs, or by the handler once it
  // has read what comes first (a malformed request is refused as malformed
  // whoever sends it; the digests read the install secret first).
  enum class CheckAt { start, afterInput };
  struct Call;
  using Handler = boost::asio::awaitable<boost::json::value> (IpcMethods::*)(Call& call);
  struct Method {
    std::string_view name;
    bool planHost;  // only on a helper that hosts Automatic plans
    Right right;
    CheckAt checkAt;
    Handler handler;
  };
  static const Method kMethods[];
  static const Method* find(std::string_view name);

  // Checks the call's right; throws IpcError "forbidden".
  void authorize(Call& call) const;
  // Whether the caller may control the session now: there is no live
  // session, no owner, or the caller is the owner, root or taking over.
  bool mayControl(const IpcCaller& caller) const;
  bool sessionLive() const;
  bool connected() const;

  boost::asio::awaitable<boost::json::value> hello(Call& call);
  boost::asio::awaitable<boost::json::value> isAvailable(Call& call);
  boost::asio::awaitable<boost::json::value> capabilities(Call& call);
  boost::asio::awaitable<boost::json::value> currentStatus(Call& call);
  boost::asio::awaitable<boost::json::value> connect(Call& call);
  boost::asio::awaitable<boost::json::value> disconnect(Call& call);
  boost::asio::awaitable<boost::json::value> autoIntent(Call& call);
  boost::asio::awaitable<boost::json::value> autoJournal(Call& call);
  boost::asio::awaitable<boost::json::value> digest(Call& call);
  boost::asio::awaitable<boost::json::value> accountScope(Call& call);
  boost::asio::awaitable<boost::json::value> mtuProbe(Call& call);
  boost::asio::awaitable<boost::json::value> mtuProbeTunnel(Call& call);
  boost::asio::awaitable<boost::json::value> setMtu(Call& call);
  boost::asio::awaitable<boost::json::value> diagLogs(Call& call);

  std::vector<std::uint8_t> installSecret();

  boost::asio::any_io_executor _executor;
  Deps _d;
  SessionOwnership& _ownership;
};

}  // namespace qb::helper
