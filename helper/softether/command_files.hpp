#pragma once

// The private command files of `vpncmd` script runs: each written under a
// stamp no earlier run of this driver used, run through the queue and
// deleted however the run ends.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helper/softether/secret_files.hpp"
#include "helper/softether/vpncmd_queue.hpp"
#include "helper/util/log.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

class CommandFiles {
 public:
  CommandFiles(std::shared_ptr<SecretFiles> files, VpncmdQueue& queue)
      : _files(std::move(files)), _queue(queue) {}

  // A file stamp no earlier run of this driver used.
  std::int64_t nextStamp();
  // Writes a private file; returns its path. Throws when it cannot.
  std::string write(std::string_view name, std::string_view text) { return _files->write(name, text); }
  // Deletes a file; a failure is swallowed.
  void removeQuietly(const std::string& path);
  // Runs the command file at `path`, then deletes it however the run ends.
  boost::asio::awaitable<VpncmdOutcome> runScript(std::string path, VpncmdCall call);

 private:
  std::shared_ptr<SecretFiles> _files;
  VpncmdQueue& _queue;
  std::int64_t _lastStamp = 0;
};

// The redactor that masks `log`'s lines, or one that masks nothing.
inline const Redactor& redactorOf(const Log& log) {
  static const Redactor none;
  auto* redactor = log.redactor();
  return redactor ? *redactor : none;
}

}  // namespace qb::helper
