/*
 * Runs the VPN client as a child process and finds or kills copies of it through the process
 * table. start() clears leftovers, launches the program and spawns watch(), which notices when the
 * child ends by itself. `_process` and `_running` describe only that child; stop() and forceStop()
 * clear both before they signal it, so watch() stays silent about an exit that was asked for.
 * Whether a client is really gone is judged by scanning `_procRoot`, since copies the helper did
 * not start count as well.
 */
#include "helper/softether/client_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(5);
// Linux appends this to the target of a process's exe link once the file it was started from has
// been removed or replaced.
constexpr std::string_view kDeletedMark = " (deleted)";

std::optional<std::string> readLink(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// The whole of a /proc file, or none. A process that ends while its file is
// read fails the read with ESRCH, which the stream library throws as an
// ios failure: for a scan that is a process gone, not an error.
std::optional<std::string> readProcFile(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ProcessClientService::ProcessClientService(std::string softetherDir, std::shared_ptr<CommandRunner> runner,
                                           Log log, std::string procRoot)
    : _program(softetherDir + "/vpnclient"),
      _workingDirectory(std::move(softetherDir)),
      _runner(std::move(runner)),
      _log(std::move(log)),
      _procRoot(std::move(procRoot)) {}

// Does nothing while the child runs. Leftovers are killed before the launch because an old copy
// may still hold the port the new one must bind. If the launch throws, `_running` stays false.
boost::asio::awaitable<void> ProcessClientService::start() {
  if (_running) co_return;
  co_await killLeftovers();
  StartOptions options;
  options.workingDirectory = _workingDirectory;
  // The line handler holds its own copy of the log, so it does not depend on this object.
  auto log = _log;
  std::vector<std::string> args{"execsvc"};
  CommandRunner::LineHandler onLine = [log](const std::string& line) { log.debug("vpnclient: " + line); };
  auto process = co_await _runner->start(_program, std::move(args), std::move(onLine), options);
  _process = process;
  _running = true;
  rt::spawn(co_await boost::asio::this_coro::executor, watch(process));
}

boost::asio::awaitable<void> ProcessClientService::watch(std::shared_ptr<ManagedProcess> process) {
  int code = co_await process->exitCode();
  // A late exit of a child that a restart already replaced changes nothing.
  if (_process != process) co_return;
  _running = false;
  _process.reset();
  _log.warn("vpnclient exited with code " + std::to_string(code));
}

// The wait follows the pids just killed instead of scanning again, because a process can drop out
// of the scan before its sockets are closed. After 30 pauses of 100 ms, about 3 seconds, it
// returns even if some have not exited.
boost::asio::awaitable<void> ProcessClientService::killLeftovers() {
  auto pids = clientPids();
  if (pids.empty()) co_return;
  for (int p : pids) ::kill(p, SIGKILL);
  _log.warn("killed a leftover vpnclient (its watcher process had exited)");
  auto allExited = [&] {
    return std::all_of(pids.begin(), pids.end(), [&](int p) { return processExited(p, _procRoot); });
  };
  for (int i = 0; i < 30 && !allExited(); ++i) co_await rt::sleepFor(kPollPause);
}

boost::asio::awaitable<void> ProcessClientService::stop() {
  // Taking the child out of `_process` first makes watch() see a different pointer and leave
  // without a warning. SIGKILL follows when the 5 seconds of grace run out, but its effect is not
  // awaited; waitStopped() tells whether the client is gone.
  auto process = std::move(_process);
  _process.reset();
  _running = false;
  if (!process) co_return;
  process->kill(SIGTERM);
  auto exited = co_await rt::tryWithTimeout(process->exitCode(), kStopGrace);
  if (!exited) process->kill(SIGKILL);
}

boost::asio::awaitable<bool> ProcessClientService::waitStopped(std::chrono::nanoseconds limit) {
  auto end = rt::LoopClock::now() + limit;
  // The scan comes before the deadline check, so even a limit of zero gets one look at the process
  // table.
  for (;;) {
    if (clientPids().empty()) co_return true;
    if (rt::LoopClock::now() >= end) co_return false;
    co_await rt::sleepFor(kPollPause);
  }
}

boost::asio::awaitable<bool> ProcessClientService::forceStop(std::chrono::nanoseconds limit) {
  auto process = std::move(_process);
  _process.reset();
  _running = false;
  // The deadline is fixed before waiting for the child, so both phases share it: with a limit of 5
  // seconds and a child reaped after 1, the loop below has 4 left.
  auto end = rt::LoopClock::now() + limit;
  if (process) {
    process->kill(SIGKILL);
    // The child is reaped only once all its threads are gone and with them
    // its sockets; its own /proc entry can vanish from the scan before that.
    co_await rt::tryWithTimeout(process->exitCode(), limit);
  }
  // Remembers every pid killed in the loop, since one that has vanished from the scan may still be
  // exiting. Success needs an empty scan and all of these exited.
  std::vector<int> killed;
  for (;;) {
    auto pids = clientPids();
    const bool exited =
        std::all_of(killed.begin(), killed.end(), [&](int p) { return processExited(p, _procRoot); });
    if (pids.empty() && exited) co_return true;
    if (rt::LoopClock::now() >= end) co_return false;
    for (int p : pids) {
      ::kill(p, SIGKILL);
      if (std::find(killed.begin(), killed.end(), p) == killed.end()) killed.push_back(p);
    }
    co_await rt::sleepFor(kPollPause);
  }
}

std::optional<int> ProcessClientService::pid() const {
  if (!_process) return std::nullopt;
  return _process->pid();
}

std::vector<int> ProcessClientService::clientPids() const { return findClientPids(_program, _procRoot); }

std::vector<int> findClientPids(const std::string& program, const std::string& procRoot) {
  std::vector<int> pids;
  std::error_code ec;
  if (!std::filesystem::is_directory(procRoot, ec)) return pids;
  std::optional<std::string> resolved;
  {
    // The exe links show real paths, so a program reached through a symbolic link matches only in
    // its resolved form. If it cannot be resolved, the path as given is still compared.
    auto canonical = std::filesystem::canonical(program, ec);
    if (!ec) resolved = canonical.string();
  }
  std::filesystem::directory_iterator it(procRoot, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!allDigits(name)) continue;
    auto exe = readLink(procRoot + "/" + name + "/exe");
    if (!exe) continue;
    if (exe->size() >= kDeletedMark.size() &&
        std::string_view(*exe).substr(exe->size() - kDeletedMark.size()) == kDeletedMark)
      exe->resize(exe->size() - kDeletedMark.size());
    if (*exe != program && (!resolved || *exe != *resolved)) continue;
    const auto read = readProcFile(procRoot + "/" + name + "/cmdline");
    if (!read) continue;
    const std::string& cmdline = *read;
    std::vector<std::string> parts;
    // Arguments end in a NUL byte: "vpnclient\0execsvc\0" gives two parts, with no empty third
    // one. The program run with another first argument is not counted.
    std::size_t start = 0;
    while (start < cmdline.size()) {
      auto nul = cmdline.find('\0', start);
      if (nul == std::string::npos) nul = cmdline.size();
      parts.push_back(cmdline.substr(start, nul - start));
      start = nul + 1;
    }
    if (parts.size() < 2 || parts[1] != "execsvc") continue;
    try {
      pids.push_back(std::stoi(name));
    } catch (const std::exception&) {
    }
  }
  return pids;
}

bool processExited(int pid, const std::string& procRoot) {
  std::error_code ec;
  const std::string tasks = procRoot + "/" + std::to_string(pid) + "/task";
  std::filesystem::directory_iterator it(tasks, ec), end;
  if (ec) return true;  // reaped
  // Each thread is checked, because the main thread can be a zombie while others still run and
  // keep the sockets open.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string stat = readProcFile(it->path() / "stat").value_or(std::string());
    // The state follows the command name, which may itself hold ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended while read
    // One space separates the closing parenthesis from the state: in "12 (a) b) S 1" the last ")"
    // is the one after "b", and two characters on stands "S", a thread that still lives. Only Z
    // (zombie) and X (dead) count as exited.
    const char state = stat[close + 2];
    if (state != 'Z' && state != 'X') return false;
  }
  return true;
}

}  // namespace qb::helper
