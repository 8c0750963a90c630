// DNS of the host while the tunnel is up: through systemd-resolved when it
// answers, else a managed /etc/resolv.conf whose original is kept in the
// state directory until the restore writes it back.

#include <boost/algorithm/string/trim.hpp>
#include <filesystem>
#include <system_error>

#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/linux/net/resolv_conf.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/util/command_limit.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kDefaultCommandLimit{30};

// Does not follow links: a dangling link exists, which matters for a resolv.conf whose target is
// gone. A status that cannot be read counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool isSymlink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// A link to a regular file is not one here, so a caller that deletes on this answer does not act
// on a link.
bool isRegularFileNoFollow(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// A missing file is no error. Other failures are thrown as filesystem_error, a system_error, which
// the handlers below for an unwritable state directory also catch.
void removeIfExists(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot delete", path, ec);
}

}  // namespace

// An installed program is not enough: `status` has to succeed within the probe limit, which shows
// that the service behind it answers.
boost::asio::awaitable<bool> LinuxNetwork::_resolvedAvailable() {
  auto program = _settings.programLookup("resolvectl");
  if (!program) co_return false;
  std::vector<std::string> args{"status"};
  RunOptions options;
  options.timeout = kResolvedProbeLimit;
  auto status = co_await _runner->run(*program, std::move(args), std::move(options));
  co_return status.ok();
}

boost::asio::awaitable<CommandResult> LinuxNetwork::_resolvectl(std::vector<std::string> args,
                                                                std::chrono::nanoseconds timeout) {
  auto program = _settings.programLookup("resolvectl").value_or("resolvectl");
  RunOptions options;
  options.timeout = timeout;
  co_return co_await _runner->run(std::move(program), std::move(args), std::move(options));
}

boost::asio::awaitable<void> LinuxNetwork::checkSetup() {
  bool cannotWrite = false;
  // Tries a real write, creating and removing a file, instead of judging by permissions, which say
  // nothing of a read-only mount.
  try {
    co_await _ensureStateDir();
    std::string probe = _paths.stateDir + "/.write-test";
    writePrivateFile(probe, "");
    fs::remove(probe);
  } catch (const std::system_error&) {
    // A handler cannot contain co_await, so the flag carries the failure to the probe of
    // systemd-resolved below.
    cannotWrite = true;
  }
  if (!cannotWrite) co_return;
  // resolvectl needs no file of ours.
  bool resolved = co_await _resolvedAvailable();
  if (resolved) co_return;
  throw NetworkSetupException("the helper cannot write to " + _paths.stateDir + ": DNS cannot be changed");
}

boost::asio::awaitable<void> LinuxNetwork::applyDns(std::vector<std::string> servers, Limit limit) {
  // Without servers the host's DNS stays as it is; an empty managed file would leave it with no
  // resolver.
  if (servers.empty()) co_return;
  co_await _ensurePrivateDir();
  bool resolved = co_await _resolvedAvailable();
  if (resolved) {
    co_await _applyThroughResolved(servers, limit);
  } else {
    co_await _applyManagedFile(servers);
  }
}

// Sets servers, routing domain and default route on the tunnel link, in that order. The first two
// must succeed, else _failResolvectl reverts the link and throws; the last and the cache flush may
// fail.
boost::asio::awaitable<void> LinuxNetwork::_applyThroughResolved(const std::vector<std::string>& servers,
                                                                 Limit limit) {
  // Set before the first command, so that restoreDns reverts the link even if a later step is cut
  // short.
  _resolvedInUse = true;
  auto started = rt::LoopClock::now();
  // Works out the limit of each command from the limit of the whole step and the time already
  // used, so the commands share one allowance. When commandLimit gives no value, the command gets
  // 30 seconds.
  auto nextLimit = [&]() -> std::chrono::nanoseconds {
    auto left = commandLimit(limit, rt::LoopClock::now() - started);
    return left ? *left : std::chrono::nanoseconds(kDefaultCommandLimit);
  };

  std::vector<std::string> dnsArgs{"dns", kTunnelInterface};
  dnsArgs.insert(dnsArgs.end(), servers.begin(), servers.end());
  auto dns = co_await _resolvectl(std::move(dnsArgs), nextLimit());
  // _failResolvectl ends by throwing in each case, so the commands after a failed one do not run.
  if (!dns.ok()) co_await _failResolvectl("dns", std::move(dns), nextLimit());

  // "~." routes every lookup to this link, not only its own domains.
  std::vector<std::string> domainArgs{"domain", kTunnelInterface, "~."};
  auto domain = co_await _resolvectl(std::move(domainArgs), nextLimit());
  if (!domain.ok()) co_await _failResolvectl("domain", std::move(domain), nextLimit());

  std::vector<std::string> routeArgs{"default-route", kTunnelInterface, "yes"};
  auto route = co_await _resolvectl(std::move(routeArgs), nextLimit());
  if (!route.ok()) {
    _log.warn("resolvectl default-route failed (exit code " + std::to_string(route.exitCode) +
              "); the routing domain is set");
  }

  // Answers cached from the former servers would otherwise still be given out. The result is
  // ignored, as the new servers are already set.
  std::vector<std::string> flushArgs{"flush-caches"};
  co_await _resolvectl(std::move(flushArgs), nextLimit());
}

// Undoes what earlier commands set on the link, then throws. If `domain` fails, for example, the
// servers set by `dns` are taken back before the error is raised. With the flag cleared,
// restoreDns has nothing more to revert.
boost::asio::awaitable<void> LinuxNetwork::_failResolvectl(std::string subcommand, CommandResult result,
                                                           std::chrono::nanoseconds revertTimeout) {
  std::string outcome = result.timedOut ? "timed out" : "failed";
  std::string detail =
      result.timedOut ? "killed at its limit" : "exit code " + std::to_string(result.exitCode);
  _log.warn("DNS not applied: resolvectl " + subcommand + " " + outcome + " (" + detail + ")");

  std::vector<std::string> revertArgs{"revert", kTunnelInterface};
  co_await _resolvectl(std::move(revertArgs), revertTimeout);
  _resolvedInUse = false;

  // This refusal gets its own exception type and text, because it comes from the host's
  // configuration, which the user has to change.
  if (result.stderr.find("is managed") != std::string::npos) {
    throw NetworkSetupException(
        "the tunnel adapter vpn_vpn is managed by systemd-networkd, which keeps its DNS settings: the VPN's "
        "DNS servers cannot be set (leave vpn_vpn unmanaged in the networkd configuration)");
  }
  throw NetworkStepFailed("the VPN's DNS servers could not be set (resolvectl " + subcommand + " " + outcome +
                          "): not connected");
}

// Saves the original before resolv.conf is touched, then writes the managed file. What is saved
// depends on whose content is in place and whether an original is already stored. A failure to
// save throws while resolv.conf is still unchanged.
boost::asio::awaitable<void> LinuxNetwork::_applyManagedFile(const std::vector<std::string>& servers) {
  _resolvedInUse = false;
  auto current = readFileIfExists(_paths.resolvConf);
  // Either a copy of the original is stored, or a marker saying that there was no file.
  bool savedState = exists(_paths.resolvBackup()) || exists(_paths.resolvAbsent());

  bool cannotStore = false;
  try {
    if (!current) {
      // A stored original stays: the marker would delete it, and the restore
      // would then leave the host without any resolv.conf.
      if (!exists(_paths.resolvBackup())) co_await _storeAbsent();
    } else if (!current->empty() && !isManagedResolvConf(*current)) {
      // Content without the helper's mark is stored even when an original is saved already:
      // someone has replaced the file since, so the newer content is the one to bring back.
      co_await _storeOriginal(*current);
    } else if (!current->empty() && !savedState) {
      // Content that matches the helper's own body holds nothing of the original. Storing it would
      // make the restore bring back the VPN's servers as if they were the host's.
      if (isHelperBody(*current)) {
        _log.warn(
            "resolv.conf is the file of an earlier VPN session and its original is not known: it stays "
            "after disconnect");
      } else {
        // The mark is there but the body is not the helper's, so someone has edited the file and
        // it is kept as the original.
        co_await _storeOriginal(*current);
      }
    } else if (current->empty() && !savedState) {
      // An empty file is an original too and comes back empty. With a saved state it is not
      // stored, so the earlier original is not lost.
      co_await _storeOriginal(*current);
    }
    // Otherwise our own file is in place and its original is already saved.
  } catch (const std::system_error&) {
    cannotStore = true;
  }
  if (cannotStore) {
    throw NetworkSetupException("the helper cannot write to " + _paths.stateDir + ": DNS was not changed");
  }

  co_await _writeConf(managedResolvConf(servers));
}

// Builds the backup under a temporary name and renames it when complete, so the backup's own name
// does not show half a file. A crash before the rename leaves just the temporary file, which the
// recovery deletes.
boost::asio::awaitable<void> LinuxNetwork::_storeOriginal(std::string bytes) {
  co_await _ensureStateDir();
  std::string temporary = _paths.resolvBackup() + ".tmp";
  // Created empty and restricted to mode 600 first; the content goes in after that, so it is at no
  // time readable under wider permissions.
  writePrivateFile(temporary, "");
  std::vector<std::string> chmodArgs{"600", temporary};
  auto chmod = co_await _run("chmod", std::move(chmodArgs));
  if (!chmod.ok()) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("chmod failed", temporary,
                               std::make_error_code(std::errc::operation_not_permitted));
  }
  overwriteExistingFile(temporary, bytes);
  fs::rename(temporary, _paths.resolvBackup());
  // The marker goes after the backup is in place. In the other order, a crash between the two
  // steps would leave no trace that anything has to be restored.
  removeIfExists(_paths.resolvAbsent());
  // Asks for the directory to be written to disk before the caller overwrites resolv.conf, so that
  // the backup outlives a power loss. A failure is logged and does not stop the change.
  co_await _syncStateDir();
  co_await _saveState();
}

// The marker is empty, since its existence says it all: the restore then deletes the helper's file
// instead of writing an original back.
boost::asio::awaitable<void> LinuxNetwork::_storeAbsent() {
  co_await _ensureStateDir();
  writePrivateFile(_paths.resolvAbsent(), "");
  std::vector<std::string> chmodArgs{"600", _paths.resolvAbsent()};
  co_await _run("chmod", std::move(chmodArgs));
  removeIfExists(_paths.resolvBackup());
  co_await _syncStateDir();
  co_await _saveState();
}

boost::asio::awaitable<void> LinuxNetwork::_syncStateDir() {
  std::vector<std::string> args{_paths.stateDir};
  auto sync = co_await _run("sync", std::move(args));
  if (!sync.ok()) _log.warn("the state directory could not be synced");
}

// Prefers a complete new file renamed over the old one and falls back to writing in place. A
// symbolic link is written through at once, because a rename would replace the link itself and not
// its target.
boost::asio::awaitable<void> LinuxNetwork::_writeConf(std::string bytes) {
  const std::string& target = _paths.resolvConf;
  if (!isSymlink(target)) {
    // Replace the file in one step, so no reader ever sees half a file.
    std::string pending = _pendingResolvConf();
    bool replaced = false;
    try {
      writePrivateFile(pending, bytes);
      // Done on the pending file, before the rename, so the new file does not appear under its
      // final name with a wrong owner.
      co_await _copyOwnerAndMode(pending);
      fs::rename(pending, target);
      // Programs of all users resolve names, so the file ends up readable for everyone, whatever
      // mode was copied.
      std::vector<std::string> chmodArgs{"644", target};
      co_await _run("chmod", std::move(chmodArgs));
      // A renamed file keeps the SELinux label it was created with; restorecon gives it the one
      // that belongs to its new path. Hosts without the program skip this.
      if (auto restorecon = _settings.programLookup("restorecon")) {
        std::vector<std::string> args{target};
        RunOptions options;
        options.timeout = kRestoreconLimit;
        auto relabel = co_await _runner->run(*restorecon, std::move(args), std::move(options));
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
  std::vector<std::string> chmodArgs{"644", target};
  co_await _run("chmod", std::move(chmodArgs));
}

// Reads owner, group and mode as numbers, so "0:0:644" becomes `chown 0:0` and `chmod 644`. When
// there is no current file, or its data cannot be read, the mode is set to 644 and the owner is
// left alone.
boost::asio::awaitable<void> LinuxNetwork::_copyOwnerAndMode(std::string path) {
  const std::string& target = _paths.resolvConf;
  std::error_code ec;
  if (fs::exists(target, ec)) {
    std::vector<std::string> statArgs{"-c", "%u:%g:%a", target};
    auto stat = co_await _run("stat", std::move(statArgs));
    std::optional<OwnerAndMode> found;
    if (stat.ok()) found = parseOwnerAndMode(boost::algorithm::trim_copy(stat.stdout));
    if (found) {
      std::vector<std::string> chownArgs{found->uid + ":" + found->gid, path};
      co_await _run("chown", std::move(chownArgs));
      std::vector<std::string> chmodArgs{found->mode, path};
      co_await _run("chmod", std::move(chmodArgs));
      co_return;
    }
  }
  std::vector<std::string> chmodArgs{"644", path};
  co_await _run("chmod", std::move(chmodArgs));
}

// Covers both ways of setting DNS: the link is reverted if systemd-resolved was used, and the file
// is restored if an original or a marker is stored. With neither it changes nothing.
boost::asio::awaitable<void> LinuxNetwork::restoreDns() {
  if (_resolvedInUse) {
    std::vector<std::string> revertArgs{"revert", kTunnelInterface};
    co_await _resolvectl(std::move(revertArgs));
    std::vector<std::string> flushArgs{"flush-caches"};
    co_await _resolvectl(std::move(flushArgs));
    _resolvedInUse = false;
  }
  co_await _restoreOriginal(_paths.resolvBackup());
}

// Brings back the original, or the absence of one, but does not overwrite or delete content that
// someone else has put in place. `savedFile` is the current backup or the legacy one.
boost::asio::awaitable<void> LinuxNetwork::_restoreOriginal(std::string savedFile) {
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
    // Both an empty file and one with the helper's mark pass this check and go on to the restore;
    // other content is kept.
    _log.info("resolv.conf was changed while the VPN had it: keeping it, the stored original is dropped");
  } else if (savedExists) {
    co_await _writeConf(readFileIfExists(savedFile).value_or(""));
  } else if (isSymlink(target)) {
    // The link's target belongs to whoever made the link.
    _log.info("resolv.conf is a symbolic link: it is left in place, its target is not deleted");
  } else if (isRegularFileNoFollow(target) && isHelperBody(*current)) {
    // Deletion needs more than the mark: the body has to be the helper's own, so a file edited by
    // the user stays. This point is reached only when the marker for "no original" exists.
    removeIfExists(target);
  } else {
    _log.info("resolv.conf is not exactly the file the helper wrote: it is left in place");
  }

  // Dropped last: if writing the original back throws, the backup is still there for the next
  // attempt.
  if (savedExists) removeIfExists(savedFile);
  removeIfExists(_paths.resolvAbsent());
  co_await _saveState();
}

// Takes the best source that a previous run has left: the current backup or marker, then the
// legacy backup, and last a resolv.conf that is wholly the helper's, for which the system's own
// tools are asked. Unfinished temporary files go first, as they may hold half the content.
boost::asio::awaitable<void> LinuxNetwork::_recoverDnsAfterCrash() {
  removeIfExists(_paths.resolvBackup() + ".tmp");
  removeIfExists(_pendingResolvConf());

  if (exists(_paths.resolvBackup()) || exists(_paths.resolvAbsent())) {
    _log.info("restoring DNS configuration left by a previous run");
    _resolvedInUse = false;
    co_await _restoreOriginal(_paths.resolvBackup());
    // The current backup has been used, so the legacy one is dropped; otherwise the next start
    // would restore from it.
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

bool LinuxNetwork::_linksToResolvedStub() const {
  if (!isSymlink(_paths.resolvConf)) return false;
  std::error_code ec;
  // Follows the whole chain of links. A dangling link gives an error and counts as not pointing
  // there.
  auto resolved = fs::canonical(_paths.resolvConf, ec);
  return !ec && resolved.string().find("/systemd/resolve/") != std::string::npos;
}

// Gives a run the time left until the deadline, but no more than the cap: with 3 seconds left and
// a cap of 5 it gets 3, with 20 left it gets 5. Once the deadline has passed, nothing is started.
// The share is set both in the runner and around the call.
boost::asio::awaitable<std::optional<CommandResult>> LinuxNetwork::_budgetedRun(
    std::string program, std::vector<std::string> args, rt::LoopClock::time_point deadline) {
  auto left = deadline - rt::LoopClock::now();
  if (left <= rt::LoopClock::duration::zero()) co_return std::nullopt;
  auto share = std::min<rt::LoopClock::duration>(left, kDnsRegenerationRunCap);
  RunOptions options;
  options.timeout = share;
  co_return co_await rt::tryWithTimeout(_runner->run(std::move(program), std::move(args), std::move(options)),
                                        share);
}

// Answers true only when resolv.conf has lost the helper's mark and names a server. False lets the
// caller try the next tool.
boost::asio::awaitable<bool> LinuxNetwork::_askToRegenerate(std::string name, std::string program,
                                                            std::vector<std::string> args, std::string body,
                                                            rt::LoopClock::time_point deadline) {
  // The tool's exit code says little: what it left in the file counts.
  auto ran = co_await _budgetedRun(std::move(program), std::move(args), deadline);
  if (!ran) co_return false;

  std::optional<std::string> last;
  bool read = false;
  // The tool may return before the file is rewritten, so the file is read several times with a
  // pause between reads. The loop ends early once the file is gone or no longer the helper's, and
  // there is no pause after the last read.
  for (int i = 0; i < kDnsRegenerationReads; ++i) {
    if (rt::LoopClock::now() >= deadline) break;
    last = readFileIfExists(_paths.resolvConf);
    read = true;
    if (!last || !isManagedResolvConf(*last)) break;
    if (i + 1 < kDnsRegenerationReads) co_await rt::sleepFor(kDnsRegenerationReadPause);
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

boost::asio::awaitable<void> LinuxNetwork::_regenerateSystemDns(std::string body) {
  // One deadline for all the tools together: time used by the first is missing for those after it.
  // Each gets its own copy of `body`, as a later one may need it again.
  auto deadline = rt::LoopClock::now() + kDnsRegenerationBudget;

  if (auto resolvconf = _settings.programLookup("resolvconf")) {
    std::vector<std::string> args{"-u"};
    bool regenerated = co_await _askToRegenerate("resolvconf", *resolvconf, std::move(args), body, deadline);
    if (regenerated) co_return;
  }
  if (auto nmcli = _settings.programLookup("nmcli")) {
    std::vector<std::string> statusArgs{"-t", "-f", "RUNNING", "general"};
    auto status = co_await _budgetedRun(*nmcli, std::move(statusArgs), deadline);
    // Asked first, because NetworkManager can rewrite the file only while it is running.
    if (status && status->ok() && boost::algorithm::trim_copy(status->stdout) == "running") {
      std::vector<std::string> args{"general", "reload", "dns-rc"};
      bool regenerated = co_await _askToRegenerate("nmcli", *nmcli, std::move(args), body, deadline);
      if (regenerated) co_return;
    }
  }
  // Restarting systemd-resolved helps only where resolv.conf leads to a file it writes itself.
  // `try-restart` leaves a stopped service stopped.
  if (_linksToResolvedStub()) {
    if (auto systemctl = _settings.programLookup("systemctl")) {
      std::vector<std::string> args{"try-restart", "systemd-resolved"};
      bool regenerated = co_await _askToRegenerate("systemctl", *systemctl, std::move(args), body, deadline);
      if (regenerated) co_return;
    }
  }
  _log.warn(
      "resolv.conf is the file of an earlier VPN session and its original is not known: it is left as it is");
}

}  // namespace qb::helper
