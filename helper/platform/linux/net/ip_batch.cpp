/*
 * Runs many `ip` commands as one `ip -batch` process and works out what became of each. The
 * commands go into a file of their own, which is removed after the run; the error output is then
 * matched back to the commands by line number, so results stand in the order the commands were
 * given.
 */
#include "helper/platform/linux/net/ip_batch.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/algorithm/string/trim.hpp>
#include <charconv>
#include <exception>
#include <filesystem>
#include <system_error>

#include "helper/platform/linux/net/ip_output.hpp"
#include "helper/util/root_file.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

// The index counts from 0. An answer of -1 also comes back when the outcomes are unknown, so look
// at `complete` too.
int IpBatchResult::firstFailed() const noexcept {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].outcome == IpBatchLine::Outcome::failed) return static_cast<int>(i);
  return -1;
}

// With three commands, no force, exit code 1 and a marker ending in ":2", the first is ok, the
// second failed with the text printed before the marker, and the third is notRun; with force the
// third is ok.
IpBatchResult readIpBatch(CommandResult run, const std::string& file, std::size_t count, bool force) {
  IpBatchResult result;
  result.lines.resize(count);
  const bool spoke = !run.timedOut && !run.cancelled && run.exitCode >= 0 && run.exitCode != 127;
  const std::string marker = "Command failed " + file + ":";
  std::string pending;
  std::size_t lastFailed = 0;
  bool anyFailed = false;
  for (const auto& raw : outputLines(run.errorOutput)) {
    const std::string line = boost::algorithm::trim_copy(raw);
    // The reason for a failure is printed ahead of its marker line, so text is gathered until a
    // marker claims it.
    if (line.rfind(marker, 0) != 0) {
      if (!line.empty()) pending += (pending.empty() ? "" : "\n") + line;
      continue;
    }
    std::size_t number = 0;
    const char* first = line.data() + marker.size();
    const char* last = line.data() + line.size();
    auto [end, ec] = std::from_chars(first, last, number);
    // The range check keeps number - 1 inside `lines`; a marker that fails it is ignored and its
    // text dropped.
    if (ec == std::errc() && end == last && number >= 1 && number <= count) {
      result.lines[number - 1] = IpBatchLine{IpBatchLine::Outcome::failed, pending};
      lastFailed = std::max(lastFailed, number);
      anyFailed = true;
    }
    pending.clear();
  }
  // Failures already read are wiped here as well, and `complete` is not set.
  if (!spoke || (run.exitCode != 0 && !anyFailed)) {
    // Nothing tells which commands took effect.
    for (auto& line : result.lines) line = IpBatchLine{};
    result.run = std::move(run);
    return result;
  }
  // Without force the batch stopped at its failure; the lines after it never ran.
  const std::size_t ran = force || !anyFailed ? count : lastFailed;
  for (std::size_t i = 0; i < ran; ++i)
    if (result.lines[i].outcome == IpBatchLine::Outcome::notRun)
      result.lines[i].outcome = IpBatchLine::Outcome::ok;
  result.complete = true;
  result.run = std::move(run);
  return result;
}

boost::asio::awaitable<IpBatchResult> runIpBatch(CommandRunner& runner, const LinuxPaths& paths,
                                                 std::vector<std::string> commands, bool force,
                                                 StepLimit limit, bool ipv6) {
  // A name of its own per run: two batches may run at the same time.
  static std::atomic<unsigned> counter{0};
  const std::string file = paths.privateDir + "/ip-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".batch";
  std::string text;
  // One line per command is what ties a reported number to its command, so no command may contain
  // a line feed.
  for (const auto& command : commands) text += command + "\n";
  try {
    std::error_code ec;
    if (!fs::is_directory(paths.privateDir, ec)) {
      fs::create_directories(paths.privateDir);
      fs::permissions(paths.privateDir, fs::perms::owner_all, fs::perm_options::replace);
    }
    writeRootFile(file, text, 0600);
  } catch (const std::exception& e) {
    // A file that cannot be written becomes a result, not an exception: exit code 127 makes
    // readIpBatch report no command as run.
    CommandResult failed;
    failed.exitCode = 127;
    failed.errorOutput = std::string("cannot write the command file: ") + e.what();
    co_return readIpBatch(std::move(failed), file, commands.size(), force);
  }
  std::vector<std::string> args;
  if (ipv6) args.push_back("-6");
  if (force) args.push_back("-force");
  args.insert(args.end(), {"-batch", file});
  RunOptions options;
  if (limit) options.timeout = *limit;
  CommandResult run;
  std::exception_ptr error;
  // The exception is held back so that the command file is removed first.
  try {
    run = co_await runner.run("ip", std::move(args), std::move(options));
  } catch (...) {
    error = std::current_exception();
  }
  std::error_code ignored;
  fs::remove(file, ignored);
  if (error) std::rethrow_exception(error);
  co_return readIpBatch(std::move(run), file, commands.size(), force);
}

}  // namespace qb::helper
