#include "helper/platform/linux/net/host_change_store.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/util/root_file.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

HostChangeStore::HostChangeStore(const LinuxPaths& paths, Log log, DiskCalls calls)
    : _paths(paths), _log(std::move(log)), _calls(std::move(calls)) {}

boost::asio::awaitable<void> HostChangeStore::save() {
  _save(false);
  co_return;
}

boost::asio::awaitable<void> HostChangeStore::saveOrThrow() {
  _save(true);
  co_return;
}

void HostChangeStore::_save(bool strict) {
  std::exception_ptr failure;
  try {
    ensurePrivateDir(_paths, _calls);
    std::error_code ec;
    bool dnsBackup = fs::exists(_paths.resolvBackup(), ec);
    // Given its mode before the text goes in and flushed to disk, then put
    // in place and the folder's entry flushed too: system calls, not
    // programs, since a save sits on the connect's road.
    std::string temporary = _paths.stateFile() + ".tmp";
    writeNewFile(temporary, encodeHostChangeRecord(_record, dnsBackup), 0600, _calls);
    fs::rename(temporary, _paths.stateFile(), ec);
    if (ec) throw fs::filesystem_error("cannot rename", temporary, _paths.stateFile(), ec);
    syncDirectory(_paths.privateDir, _calls);
  } catch (const std::exception& e) {
    _log.warn(std::string("could not save helper state: ") + e.what());
    failure = std::current_exception();
  }
  if (failure && strict) std::rethrow_exception(failure);
}

}  // namespace qb::helper
