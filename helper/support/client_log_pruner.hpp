#pragma once

// Deletes the VPN client's log files older than 14 days: once at start,
// then once a day on the loop. Only regular files ending in ".log" directly
// in the client's log directory are candidates; links and anything that
// leads out of the directory are left alone.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "helper/util/log.hpp"

namespace qb::helper {

class ClientLogPruner {
 public:
  static constexpr std::chrono::seconds kInterval{86400};
  static constexpr int kKeepDays = 14;

  // `directory`: the VPN client's "client_log". Wall time comes from the
  // runtime's clock; the period from the loop's timer.
  ClientLogPruner(boost::asio::any_io_executor executor, std::filesystem::path directory, Log log,
                  std::chrono::nanoseconds interval = kInterval);
  ~ClientLogPruner();
  ClientLogPruner(const ClientLogPruner&) = delete;
  ClientLogPruner& operator=(const ClientLogPruner&) = delete;

  // One pass now, and a pass every interval unless the timer already runs.
  void start();
  void stop();
  bool running() const noexcept;

  // The number of files deleted; 0 when the directory is missing or cannot
  // be listed. A file that cannot be read or deleted is skipped.
  static int pruneClientLogs(const std::filesystem::path& directory,
                             std::chrono::system_clock::time_point now);

 private:
  struct Core;
  std::shared_ptr<Core> _core;
};

}  // namespace qb::helper
