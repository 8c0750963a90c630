#include "helper/platform/linux/net/host_change_store.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/util/root_file.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

HostChangeStore::HostChangeStore(CommandRunner& runner, const LinuxPaths& paths, Log log)
    : _runner(runner), _paths(paths), _log(std::move(log)) {}

boost::asio::awaitable<void> HostChangeStore::save() { co_await _save(false); }

boost::asio::awaitable<void> HostChangeStore::saveOrThrow() { co_await _save(true); }

boost::asio::awaitable<void> HostChangeStore::_save(bool strict) {
  std::exception_ptr failure;
  try {
    co_await ensurePrivateDir(_runner, _paths);
    std::error_code ec;
    bool dnsBackup = fs::exists(_paths.resolvBackup(), ec);
    std::string temporary = _paths.stateFile() + ".tmp";
    writeNewFile(temporary, encodeHostChangeRecord(_record, dnsBackup));

    std::vector<std::string> chmodArgs{"600", temporary};
    auto chmod = co_await _runner.run("chmod", std::move(chmodArgs));
    if (!chmod.ok())
      throw std::runtime_error("helper state chmod failed: " +
                               boost::algorithm::trim_copy(chmod.errorOutput));

    fs::rename(temporary, _paths.stateFile(), ec);
    if (ec) throw fs::filesystem_error("cannot rename", temporary, _paths.stateFile(), ec);

    std::vector<std::string> syncArgs{_paths.privateDir};
    auto sync = co_await _runner.run("sync", std::move(syncArgs));
    if (!sync.ok())
      throw std::runtime_error("helper state sync failed: " + boost::algorithm::trim_copy(sync.errorOutput));
  } catch (const std::exception& e) {
    _log.warn(std::string("could not save helper state: ") + e.what());
    failure = std::current_exception();
  }
  if (failure && strict) std::rethrow_exception(failure);
}

}  // namespace qb::helper
