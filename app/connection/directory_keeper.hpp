#pragma once

// The server directory the controller keeps: the stored one, loaded on first
// use, until a fetch for the revision the account service announces replaces
// it. The keeper alone writes it; the connect road, the plan path and the
// screens read it through the controller.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/connection_deps.hpp"
#include "qb_core/account/account_result.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::app {

class DirectoryKeeper {
 public:
  // `life` is the controller's: a fetch that ends after the controller was
  // torn down touches nothing.
  DirectoryKeeper(const ConnectionDeps& deps, const rt::LifeToken& life) : _deps(deps), _life(life) {}
  DirectoryKeeper(const DirectoryKeeper&) = delete;
  DirectoryKeeper& operator=(const DirectoryKeeper&) = delete;

  // The directory in memory: the stored one until a fetch replaced it.
  const std::optional<ServerDirectory>& dir();
  // The servers of the directory, or the two built-in servers without one.
  std::vector<VpnServer> servers();
  // The display name of a server id; none for an unknown one.
  std::optional<std::string> serverLabel(const std::string& id);
  // Keeps `directory` (or none) in memory from now on; it is not stored.
  void adopt(std::optional<ServerDirectory> directory);

  // The running fetch while one runs, else a new one.
  rt::SharedTask<bool> maybeFetchDirectory(AccountInfo account, Credentials credentials,
                                           std::optional<ProxyConfig> proxy);
  // True when a new directory was stored.
  boost::asio::awaitable<bool> fetchDirectoryNow(AccountInfo account, Credentials credentials,
                                                 std::optional<ProxyConfig> proxy);
  // The last fetch started, running or not; none before the first.
  const std::optional<rt::SharedTask<bool>>& lastFetch() const noexcept { return _directoryFetch; }
  // Takes `fetch`, started elsewhere, as the running fetch that the connect
  // road waits for.
  void follow(rt::SharedTask<bool> fetch) { _directoryFetch = std::move(fetch); }

 private:
  void _log(std::string_view line) const { _deps.writeLog(line); }

  const ConnectionDeps& _deps;
  const rt::LifeToken& _life;
  std::optional<ServerDirectory> _directory;
  bool _directoryLoaded = false;
  bool _directoryFetching = false;
  // The user and revision whose fetch is wanted though the directory has it
  // (one without CDN lanes), asked once.
  std::optional<std::string> _directoryRevWanted;
  std::optional<rt::SharedTask<bool>> _directoryFetch;
};

}  // namespace qb::app
