#pragma once

// The one owner of the host change record: the components that change the
// host update it, and it writes it to "state.json" for the next start.

#include <boost/asio/awaitable.hpp>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

class HostChangeStore {
 public:
  HostChangeStore(CommandRunner& runner, const LinuxPaths& paths, Log log);
  HostChangeStore(const HostChangeStore&) = delete;
  HostChangeStore& operator=(const HostChangeStore&) = delete;

  HostChangeRecord& record() { return _record; }
  const HostChangeRecord& record() const { return _record; }

  // Writes the record; a failure is logged, not raised.
  boost::asio::awaitable<void> save();
  // As save, and then raises the failure.
  boost::asio::awaitable<void> saveOrThrow();

 private:
  boost::asio::awaitable<void> _save(bool strict);

  CommandRunner& _runner;
  const LinuxPaths& _paths;
  Log _log;
  HostChangeRecord _record;
};

}  // namespace qb::helper
