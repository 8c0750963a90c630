#include "helper/softether/command_files.hpp"

#include <exception>

#include "helper/softether/connect_script.hpp"
#include "helper/softether/vpncmd.hpp"

namespace qb::helper {

std::int64_t CommandFiles::nextStamp() {
  // Two runs in the same microsecond must not share (and so replace) a file.
  auto stamp = currentFileStamp();
  if (stamp <= _lastStamp) stamp = _lastStamp + 1;
  _lastStamp = stamp;
  return stamp;
}

void CommandFiles::removeQuietly(const std::string& path) {
  // The file is blanked before it is unlinked, so a failed unlink leaves no
  // secret behind; it must not hide the run's own outcome.
  try {
    _files->remove(path);
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<VpncmdOutcome> CommandFiles::runScript(std::string path, VpncmdCall call) {
  VpncmdOutcome run;
  try {
    run = co_await _queue.runOutcome(vpncmdFileArgs(path), std::move(call));
  } catch (...) {
    removeQuietly(path);
    throw;
  }
  removeQuietly(path);
  co_return run;
}

}  // namespace qb::helper
