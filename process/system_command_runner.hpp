#pragma once

// Runs system programs with posix_spawn: argument vector, no shell, standard
// input on /dev/null, its own process group, no descriptor of ours inherited.
// Exit is seen through a pidfd on the event loop; no thread is started.

#include <cstddef>
#include <string_view>

#include "process/command_runner.hpp"

namespace qb {

class SystemCommandRunner : public CommandRunner {
 public:
  // Each output stream of `run` keeps at most this much; the rest is read
  // and dropped so the program never blocks on a full pipe.
  static constexpr std::size_t kOutputCap = 4 * 1024 * 1024;
  // A line of `start` longer than this is cut there; the rest of it is dropped.
  static constexpr std::size_t kLineCap = 1024 * 1024;

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options = {}) override;

  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string executable,
                                                                std::vector<std::string> args,
                                                                LineHandler onLine,
                                                                StartOptions options = {}) override;

  boost::asio::awaitable<std::shared_ptr<InteractiveProcess>> startInteractive(
      std::string executable, std::vector<std::string> args, StartOptions options = {}) override;
};

// The longest prefix of `bytes` that is strict UTF-8 (a decoding error, or a
// sequence cut at the end, ends the text there).
std::string_view validUtf8Prefix(std::string_view bytes);

}  // namespace qb
