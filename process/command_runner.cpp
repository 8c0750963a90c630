/*
 * Renders a result as text and refuses interactive children by default.
 */
#include "process/command_runner.hpp"

#include <cerrno>
#include <system_error>

namespace qb {

std::string CommandResult::toString() const { return "CommandResult(" + std::to_string(exitCode) + ")"; }

boost::asio::awaitable<std::shared_ptr<InteractiveProcess>> CommandRunner::startInteractive(
    std::string, std::vector<std::string>, StartOptions) {
  throw std::system_error(ENOSYS, std::generic_category(), "no interactive children here");
  // Unreached, but it makes this a coroutine, so the throw surfaces when awaited.
  co_return nullptr;
}

}  // namespace qb
