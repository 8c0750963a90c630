#pragma once

// DNS through a managed /etc/resolv.conf whose original is kept in the state
// directory until the restore writes it back, and the start-up undo of a
// file an earlier run left.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/host_change_store.hpp"
#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

class ResolvConfDns {
 public:
  static constexpr std::chrono::seconds kRegenerationBudget{20};
  static constexpr std::chrono::seconds kRegenerationRunCap{5};
  static constexpr int kRegenerationReads = 8;
  static constexpr std::chrono::milliseconds kRegenerationReadPause{250};
  static constexpr std::chrono::seconds kRestoreconLimit{3};
  static constexpr const char* kPendingSuffix = ".quillbarrow-tmp";

  // The store is saved after each change of the stored original.
  ResolvConfDns(CommandRunner& runner, const LinuxPaths& paths, FindProgram programLookup,
                HostChangeStore& store, Log log);
  ResolvConfDns(const ResolvConfDns&) = delete;
  ResolvConfDns& operator=(const ResolvConfDns&) = delete;

  // Throws NetworkSetupException when the original cannot be stored.
  boost::asio::awaitable<void> apply(const std::vector<std::string>& servers);
  boost::asio::awaitable<void> restore();
  boost::asio::awaitable<void> recoverAfterCrash();
  // Whether an original (or the note that there was none) is stored.
  bool hasStoredOriginal() const;

 private:
  boost::asio::awaitable<void> _storeOriginal(std::string bytes);
  boost::asio::awaitable<void> _storeAbsent();
  // A failure is logged, not raised.
  void _syncStateDir();
  boost::asio::awaitable<void> _writeConf(std::string bytes);
  // The owner and mode of the resolv.conf in place go to `path` (its
  // replacement); mode 644 when there is none to take.
  void _copyOwnerAndMode(const std::string& path);
  // Mode 644, readable by every resolver of the host.
  void _setReadable(const std::string& path);
  boost::asio::awaitable<void> _restoreOriginal(std::string savedFile);
  boost::asio::awaitable<void> _regenerateSystemDns(std::string body);
  // A run within the regeneration budget; none when no budget is left or the
  // run outlasted its share.
  boost::asio::awaitable<std::optional<CommandResult>> _budgetedRun(std::string program,
                                                                    std::vector<std::string> args,
                                                                    rt::LoopClock::time_point deadline);
  // Whether the system tool `name` wrote a working resolv.conf of its own.
  boost::asio::awaitable<bool> _askToRegenerate(std::string name, std::string program,
                                                std::vector<std::string> args, std::string body,
                                                rt::LoopClock::time_point deadline);
  bool _linksToResolvedStub() const;
  // The file to delete when resolv.conf did not exist at connect: resolv.conf
  // itself, or the regular file its links lead to, when `current` (its text)
  // is exactly the helper's; none otherwise.
  std::optional<std::string> _fileTheHelperMade(const std::string& current) const;
  std::string _pendingResolvConf() const { return _paths.resolvConf + kPendingSuffix; }

  CommandRunner& _runner;
  const LinuxPaths& _paths;
  FindProgram _programLookup;
  HostChangeStore& _store;
  Log _log;
};

}  // namespace qb::helper
