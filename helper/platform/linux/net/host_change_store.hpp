#pragma once

// The one owner of the host change record: the components that change the
// host update it, and it writes it to "state.json" for the next start.

#include <boost/asio/awaitable.hpp>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/util/log.hpp"
#include "helper/util/root_file.hpp"

namespace qb::helper {

class HostChangeStore {
 public:
  // The file is written and flushed through `calls`.
  HostChangeStore(const LinuxPaths& paths, Log log, DiskCalls calls = {});
  HostChangeStore(const HostChangeStore&) = delete;
  HostChangeStore& operator=(const HostChangeStore&) = delete;

  HostChangeRecord& record() { return _record; }
  const HostChangeRecord& record() const { return _record; }

  // The calls every save of the host's state takes.
  const DiskCalls& diskCalls() const { return _calls; }

  // Writes the record; a failure is logged, not raised.
  boost::asio::awaitable<void> save();
  // As save, and then raises the failure.
  boost::asio::awaitable<void> saveOrThrow();

 private:
  void _save(bool strict);

  const LinuxPaths& _paths;
  Log _log;
  DiskCalls _calls;
  HostChangeRecord _record;
};

}  // namespace qb::helper
