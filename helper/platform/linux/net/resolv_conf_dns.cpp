#include "helper/platform/linux/net/resolv_conf_dns.hpp"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <exception>
#include <filesystem>
#include <system_error>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/resolv_conf.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/util/root_file.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool isSymlink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool isRegularFileNoFollow(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

void removeIfExists(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot delete", path, ec);
}

}  // namespace

ResolvConfDns::ResolvConfDns(CommandRunner& runner, const LinuxPaths& paths, FindProgram programLookup,
                             HostChangeStore& store, Log log)
    : _runner(runner),
      _paths(paths),
      _programLookup(std::move(programLookup)),
      _store(store),
      _log(std::move(log)) {}

bool ResolvConfDns::hasStoredOriginal() const {
  return exists(_paths.resolvBackup()) || exists(_paths.resolvAbsent());
}

boost::asio::awaitable<void> ResolvConfDns::apply(const std::vector<std::string>& servers) {
  auto current = readFileIfExists(_paths.resolvConf);
  bool savedState = hasStoredOriginal();

  bool cannotStore = false;
  try {
    if (!current) {
      // A stored original stays: the marker would delete it, and the restore
      // would then leave the host without any resolv.conf.
      if (!exists(_paths.resolvBackup())) co_await _storeAbsent();
    } else if (!current->empty() && !isManagedResolvConf(*current)) {
      co_await _storeOriginal(*current);
    } else if (!current->empty() && !savedState) {
      if (isHelperBody(*current)) {
        _log.warn(
            "resolv.conf is the file of an earlier VPN session and its original is not known: it stays "
            "after disconnect");
      } else {
        co_await _storeOriginal(*current);
      }
    } else if (current->empty() && !savedState) {
      co_await _storeOriginal(*current);
    }
    // Otherwise our own file is in place and its original is already saved.
  } catch (const std::system_error& e) {
    _log.warn(std::string("the original resolv.conf could not be stored: ") + e.what());
    cannotStore = true;
  }
  if (cannotStore) {
    throw NetworkSetupException("the helper cannot write to " + _paths.stateDir + ": DNS was not changed");
  }

  co_await _writeConf(managedResolvConf(servers));
}

boost::asio::awaitable<void> ResolvConfDns::_storeOriginal(std::string bytes) {
  const DiskCalls& calls = _store.diskCalls();
  ensureStateDir(_paths, calls);
  std::string temporary = _paths.resolvBackup() + ".tmp";
  // No temporary stays behind on any failure: a later look at the folder
  // must not take it for a stored original. Its mode is set before the text
  // goes in, and the text is on disk before the rename.
  std::exception_ptr failure;
  try {
    writeNewFile(temporary, bytes, 0600, calls);
    fs::rename(temporary, _paths.resolvBackup());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    std::rethrow_exception(failure);
  }
  removeIfExists(_paths.resolvAbsent());
  _syncStateDir();
  co_await _store.save();
}

boost::asio::awaitable<void> ResolvConfDns::_storeAbsent() {
  const DiskCalls& calls = _store.diskCalls();
  ensureStateDir(_paths, calls);
  writeNewFile(_paths.resolvAbsent(), "", 0600, calls);
  removeIfExists(_paths.resolvBackup());
  _syncStateDir();
  co_await _store.save();
}

void ResolvConfDns::_syncStateDir() {
  try {
    syncDirectory(_paths.stateDir, _store.diskCalls());
  } catch (const std::system_error&) {
    _log.warn("the state directory could not be synced");
  }
}

boost::asio::awaitable<void> ResolvConfDns::_writeConf(std::string bytes) {
  const std::string& target = _paths.resolvConf;
  if (!isSymlink(target)) {
    // Replace the file in one step, so no reader ever sees half a file.
    std::string pending = _pendingResolvConf();
    bool replaced = false;
    try {
      writeNewFile(pending, bytes);
      _copyOwnerAndMode(pending);
      fs::rename(pending, target);
      _setReadable(target);
      if (auto restorecon = _programLookup("restorecon")) {
        std::vector<std::string> args{target};
        RunOptions options;
        options.timeout = kRestoreconLimit;
        auto relabel = co_await _runner.run(*restorecon, std::move(args), std::move(options));
        if (!relabel.ok()) _log.warn("restorecon on resolv.conf failed");
      }
      replaced = true;
    } catch (const std::system_error&) {
      // A bind-mounted or read-only-directory resolv.conf cannot be replaced:
      // it is written in place below.
    }
    if (replaced) co_return;
    std::error_code ignored;
    if (exists(pending)) fs::remove(pending, ignored);
  }
  writeFileInPlace(target, bytes);
  _setReadable(target);
}

// System calls, as the programs did before them (stat, chown, chmod): a
// refused owner or mode is not raised, the file is in place either way.
void ResolvConfDns::_copyOwnerAndMode(const std::string& path) {
  const DiskCalls& calls = _store.diskCalls();
  struct stat old {};
  // A mode below 0100 was never taken over (the programs' reading of it
  // wanted three octal digits at least): such a file's replacement gets 644.
  if (calls.readOwnerAndMode(_paths.resolvConf.c_str(), &old) == 0 && (old.st_mode & 07777) >= 0100) {
    calls.setPathOwner(path.c_str(), old.st_uid, old.st_gid);
    calls.setPathMode(path.c_str(), old.st_mode & 07777);
    return;
  }
  _setReadable(path);
}

void ResolvConfDns::_setReadable(const std::string& path) {
  _store.diskCalls().setPathMode(path.c_str(), 0644);
}

boost::asio::awaitable<void> ResolvConfDns::restore() { co_await _restoreOriginal(_paths.resolvBackup()); }

boost::asio::awaitable<void> ResolvConfDns::_restoreOriginal(std::string savedFile) {
  bool savedExists = exists(savedFile);
  if (!savedExists && !exists(_paths.resolvAbsent())) co_return;

  const std::string& target = _paths.resolvConf;
  auto current = readFileIfExists(target);
  if (!current) {
    // A host without resolv.conf has no DNS at all: the original comes back.
    if (savedExists) {
      _log.info("resolv.conf is gone: the stored original is written back");
      co_await _writeConf(readFileIfExists(savedFile).value_or(""));
    } else {
      _log.info("resolv.conf is gone: nothing is written back, the stored original is dropped");
    }
  } else if (!current->empty() && !isManagedResolvConf(*current)) {
    _log.info("resolv.conf was changed while the VPN had it: keeping it, the stored original is dropped");
  } else if (savedExists) {
    co_await _writeConf(readFileIfExists(savedFile).value_or(""));
  } else if (auto made = _fileTheHelperMade(*current)) {
    // There was no file at connect: the one there now is ours alone. Through
    // a link it is the link's target that we made; the link itself stays.
    removeIfExists(*made);
  } else {
    _log.info("resolv.conf is not exactly the file the helper wrote: it is left in place");
  }

  if (savedExists) removeIfExists(savedFile);
  removeIfExists(_paths.resolvAbsent());
  co_await _store.save();
}

std::optional<std::string> ResolvConfDns::_fileTheHelperMade(const std::string& current) const {
  if (!isHelperBody(current)) return std::nullopt;
  const std::string& target = _paths.resolvConf;
  if (isRegularFileNoFollow(target)) return target;
  if (!isSymlink(target)) return std::nullopt;
  std::error_code ec;
  auto resolved = fs::canonical(target, ec);
  if (ec || !isRegularFileNoFollow(resolved.string())) return std::nullopt;
  return resolved.string();
}

boost::asio::awaitable<void> ResolvConfDns::recoverAfterCrash() {
  removeIfExists(_paths.resolvBackup() + ".tmp");
  removeIfExists(_pendingResolvConf());

  if (exists(_paths.resolvBackup()) || exists(_paths.resolvAbsent())) {
    _log.info("restoring DNS configuration left by a previous run");
    co_await _restoreOriginal(_paths.resolvBackup());
    removeIfExists(_paths.legacyResolvBackup());
    co_return;
  }
  if (exists(_paths.legacyResolvBackup())) {
    _log.info("restoring DNS configuration left by a previous run");
    co_await _restoreOriginal(_paths.legacyResolvBackup());
    co_return;
  }
  auto current = readFileIfExists(_paths.resolvConf);
  if (current && isManagedResolvConf(*current) && isHelperBody(*current)) {
    co_await _regenerateSystemDns(std::move(*current));
  }
}

bool ResolvConfDns::_linksToResolvedStub() const {
  if (!isSymlink(_paths.resolvConf)) return false;
  std::error_code ec;
  auto resolved = fs::canonical(_paths.resolvConf, ec);
  return !ec && resolved.string().find("/systemd/resolve/") != std::string::npos;
}

boost::asio::awaitable<std::optional<CommandResult>> ResolvConfDns::_budgetedRun(
    std::string program, std::vector<std::string> args, rt::LoopClock::time_point deadline) {
  auto left = deadline - rt::LoopClock::now();
  if (left <= rt::LoopClock::duration::zero()) co_return std::nullopt;
  auto share = std::min<rt::LoopClock::duration>(left, kRegenerationRunCap);
  RunOptions options;
  options.timeout = share;
  co_return co_await rt::tryWithTimeout(_runner.run(std::move(program), std::move(args), std::move(options)),
                                        share);
}

boost::asio::awaitable<bool> ResolvConfDns::_askToRegenerate(std::string name, std::string program,
                                                             std::vector<std::string> args, std::string body,
                                                             rt::LoopClock::time_point deadline) {
  // The tool's exit code says little: what it left in the file counts.
  auto ran = co_await _budgetedRun(std::move(program), std::move(args), deadline);
  if (!ran) co_return false;

  std::optional<std::string> last;
  bool read = false;
  for (int i = 0; i < kRegenerationReads; ++i) {
    if (rt::LoopClock::now() >= deadline) break;
    last = readFileIfExists(_paths.resolvConf);
    read = true;
    if (!last || !isManagedResolvConf(*last)) break;
    if (i + 1 < kRegenerationReads) co_await rt::sleepFor(kRegenerationReadPause);
  }
  // Nothing was read: nothing is known about the file, so it is not touched.
  if (!read) co_return false;
  if (last && isManagedResolvConf(*last)) co_return false;
  if (last && namesNameserver(*last)) {
    _log.info("resolv.conf was the file of an earlier VPN session without a known original: " + name +
              " wrote the system's file again");
    co_return true;
  }
  // The tool removed the file or left one without a server: ours is better
  // than none.
  co_await _writeConf(std::move(body));
  co_return false;
}

boost::asio::awaitable<void> ResolvConfDns::_regenerateSystemDns(std::string body) {
  auto deadline = rt::LoopClock::now() + kRegenerationBudget;

  if (auto resolvconf = _programLookup("resolvconf")) {
    std::vector<std::string> args{"-u"};
    bool regenerated = co_await _askToRegenerate("resolvconf", *resolvconf, std::move(args), body, deadline);
    if (regenerated) co_return;
  }
  if (auto nmcli = _programLookup("nmcli")) {
    std::vector<std::string> statusArgs{"-t", "-f", "RUNNING", "general"};
    auto status = co_await _budgetedRun(*nmcli, std::move(statusArgs), deadline);
    if (status && status->ok() && boost::algorithm::trim_copy(status->output) == "running") {
      std::vector<std::string> args{"general", "reload", "dns-rc"};
      bool regenerated = co_await _askToRegenerate("nmcli", *nmcli, std::move(args), body, deadline);
      if (regenerated) co_return;
    }
  }
  if (_linksToResolvedStub()) {
    if (auto systemctl = _programLookup("systemctl")) {
      std::vector<std::string> args{"try-restart", "systemd-resolved"};
      bool regenerated = co_await _askToRegenerate("systemctl", *systemctl, std::move(args), body, deadline);
      if (regenerated) co_return;
    }
  }
  _log.warn(
      "resolv.conf is the file of an earlier VPN session and its original is not known: it is left as it is");
}

}  // namespace qb::helper
