#include "helper/platform/linux/net/linux_network.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "helper/util/find_executable.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

LinuxNetwork::LinuxNetwork(std::shared_ptr<CommandRunner> runner, LinuxPaths paths, Log log,
                           std::string ownExecutable, std::shared_ptr<DfEchoLink> echoLink, Settings settings)
    : _runner(std::move(runner)),
      _paths(std::move(paths)),
      _log(std::move(log)),
      _settings(std::move(settings)),
      _echoLink(std::move(echoLink)),
      _ownExecutable(std::move(ownExecutable)) {
  if (!_settings.programLookup) {
    _settings.programLookup = [](std::string_view name) { return findExecutable(name); };
  }
}

LinuxNetwork::~LinuxNetwork() {
  _life.end();
  // No DHCP client outlives the object that owns it.
  if (_dhcpProcess) _dhcpProcess->kill(SIGKILL);
}

boost::asio::awaitable<CommandResult> LinuxNetwork::_ip(std::vector<std::string> args, Limit limit) {
  RunOptions options;
  if (limit) options.timeout = *limit;
  co_return co_await _runner->run("ip", std::move(args), std::move(options));
}

boost::asio::awaitable<CommandResult> LinuxNetwork::_run(std::string program, std::vector<std::string> args) {
  co_return co_await _runner->run(std::move(program), std::move(args));
}

boost::asio::awaitable<void> LinuxNetwork::_ensurePrivateDir() {
  std::error_code ec;
  fs::create_directories(_paths.privateDir, ec);
  if (ec) throw fs::filesystem_error("cannot create", _paths.privateDir, ec);
  std::vector<std::string> args{"700", _paths.privateDir};
  co_await _run("chmod", std::move(args));
}

boost::asio::awaitable<void> LinuxNetwork::_ensureStateDir() {
  std::error_code ec;
  if (fs::exists(_paths.stateDir, ec)) co_return;
  fs::create_directories(_paths.stateDir, ec);
  if (ec) throw fs::filesystem_error("cannot create", _paths.stateDir, ec);
  std::vector<std::string> args{"700", _paths.stateDir};
  co_await _run("chmod", std::move(args));
}

boost::asio::awaitable<void> LinuxNetwork::_saveState(bool strict) {
  std::exception_ptr failure;
  try {
    co_await _ensurePrivateDir();
    std::error_code ec;
    bool dnsBackup = fs::exists(_paths.resolvBackup(), ec);
    std::string temporary = _paths.stateFile() + ".tmp";
    writePrivateFile(temporary, encodeHostChangeRecord(_record, dnsBackup));

    std::vector<std::string> chmodArgs{"600", temporary};
    auto chmod = co_await _run("chmod", std::move(chmodArgs));
    if (!chmod.ok())
      throw std::runtime_error("helper state chmod failed: " + boost::algorithm::trim_copy(chmod.stderr));

    fs::rename(temporary, _paths.stateFile(), ec);
    if (ec) throw fs::filesystem_error("cannot rename", temporary, _paths.stateFile(), ec);

    std::vector<std::string> syncArgs{_paths.privateDir};
    auto sync = co_await _run("sync", std::move(syncArgs));
    if (!sync.ok())
      throw std::runtime_error("helper state sync failed: " + boost::algorithm::trim_copy(sync.stderr));
  } catch (const std::exception& e) {
    _log.warn(std::string("could not save helper state: ") + e.what());
    failure = std::current_exception();
  }
  if (failure && strict) std::rethrow_exception(failure);
}

}  // namespace qb::helper
