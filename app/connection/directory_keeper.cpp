/*
 * Loads the stored server directory on first use and replaces it when an account announces another
 * revision. Readers go through the lazy load and fall back to the built-in servers while there is
 * no directory. A fetch runs as a shared task that concurrent callers join; its result is saved,
 * then adopted in memory. The life view is checked after the network wait, before any member is
 * touched again.
 */
#include "app/connection/directory_keeper.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace qb::app {

namespace asio = boost::asio;

namespace {

std::string serversFailureText(const ServersFailed& failed) {
  return std::visit([](const auto& cause) { return cause.toString(); }, failed.cause);
}

}  // namespace

const std::optional<ServerDirectory>& DirectoryKeeper::dir() {
  if (!_directoryLoaded) {
    // Set before the load, so a store that gives nothing is not read again on each call.
    _directoryLoaded = true;
    if (_deps.serverDirectory) _directory = _deps.serverDirectory->load();
  }
  return _directory;
}

std::vector<VpnServer> DirectoryKeeper::servers() {
  if (const auto& directory = dir()) return directory->vpnServers();
  return builtinServers();
}

std::optional<std::string> DirectoryKeeper::serverLabel(const std::string& id) {
  for (const auto& server : servers())
    if (server.id == id) return server.label;
  return std::nullopt;
}

void DirectoryKeeper::adopt(std::optional<ServerDirectory> directory) {
  _directory = std::move(directory);
  // Marks the load as done too, or a later first read would overwrite the adopted directory with
  // the stored one.
  _directoryLoaded = true;
}

rt::SharedTask<bool> DirectoryKeeper::maybeFetchDirectory(AccountInfo account, Credentials credentials,
                                                          std::optional<ProxyConfig> proxy) {
  // The running fetch, not a new one that would do nothing: the road's wait
  // for a stale directory must wait for the real fetch.
  if (_directoryFetch && !_directoryFetch->isCompleted()) return *_directoryFetch;
  auto task = rt::SharedTask<bool>::start(
      _deps.executor,
      [](DirectoryKeeper* self, rt::LifeToken::View life, AccountInfo account, Credentials credentials,
         std::optional<ProxyConfig> proxy) -> asio::awaitable<bool> {
        // Checked before `self` is used, as the keeper may be gone when the task first runs. The
        // lambda takes parameters, not captures, because its coroutine outlives the lambda object.
        if (!life.alive()) co_return false;
        co_return co_await self->fetchDirectoryNow(std::move(account), std::move(credentials),
                                                   std::move(proxy));
      }(this, _life.view(), std::move(account), std::move(credentials), std::move(proxy)));
  _directoryFetch = task;
  return task;
}

asio::awaitable<bool> DirectoryKeeper::fetchDirectoryNow(AccountInfo account, Credentials credentials,
                                                         std::optional<ProxyConfig> proxy) {
  // No revision announced, or a fetch already running: nothing to do.
  if (!account.serversRev || _directoryFetching) co_return false;
  const std::string rev = *account.serversRev;
  // The same revision again only for a directory without CDN lanes, once
  // per user and revision.
  if (const auto& directory = dir(); directory && directory->rev() == rev) {
    // For user `ann` and a held revision `r7` without CDN lanes, the first call records `ann@r7`
    // and fetches; after a success the next call stops here.
    const std::string key = credentials.username + "@" + rev;
    if (directory->hasCdn() || _directoryRevWanted == key) co_return false;
    _directoryRevWanted = key;
  }
  _directoryFetching = true;
  auto life = _life.view();
  auto api = _deps.accountApi;
  auto store = _deps.serverDirectory;
  bool stored = false;
  std::optional<std::string> failure;
  try {
    if (!api) throw UnimplementedError("override at startup");
    ServersResult result = co_await api->fetchServers(credentials.username, credentials.password, proxy);
    if (!life.alive()) co_return false;
    if (auto* ok = std::get_if<ServersOk>(&result)) {
      // Saving comes before adopting: if the save throws, the directory in memory stays as it was
      // and the fetch counts as failed.
      if (store) store->save(ok->directory);
      _log("server directory " + ok->directory.rev() + ": " + std::to_string(ok->directory.servers().size()) +
           " servers");
      adopt(std::move(ok->directory));
      stored = true;
    } else {
      failure = serversFailureText(std::get<ServersFailed>(result));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!life.alive()) co_return false;
  if (failure) {
    // Forgetting the key lets a later call try the same revision again.
    _directoryRevWanted.reset();
    _log("server directory " + rev + " not used: " + _deps.scrubbed(*failure));
  }
  _directoryFetching = false;
  co_return stored;
}

}  // namespace qb::app
