#pragma once

// The VPN client's service program as a child of the helper: started with
// "execsvc", watched, stopped politely or by force, and every copy of it that
// runs outside the helper's control found and killed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

class ClientService {
 public:
  virtual ~ClientService() = default;
  virtual boost::asio::awaitable<void> start() = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
  // Whether no client process is left by the limit.
  virtual boost::asio::awaitable<bool> waitStopped(std::chrono::nanoseconds limit) = 0;
  virtual boost::asio::awaitable<bool> forceStop(std::chrono::nanoseconds limit) = 0;
  virtual std::optional<int> pid() const = 0;
  // Only whether the helper's own child runs; other processes are not looked for.
  virtual bool checkAlive() const = 0;
};

// Every process under `procRoot` whose executable is `program` (also when
// replaced on disk), by the executable's real path, and whose command line
// is the program with "execsvc". A look-alike command line of another
// program matches nothing.
std::vector<int> findClientPids(const std::string& program, const std::string& procRoot = "/proc");

// Whether a killed process holds nothing any more: reaped, or every thread of
// it has exited (a zombie waiting for its reaper). Its executable link goes
// before its sockets do, so a client that vanished from `findClientPids` may
// still hold the management port a new client must bind.
bool processExited(int pid, const std::string& procRoot = "/proc");

class ProcessClientService : public ClientService {
 public:
  // `procRoot` is where the process table is read ("/proc" outside tests).
  ProcessClientService(std::string softetherDir, std::shared_ptr<CommandRunner> runner, Log log,
                       std::string procRoot = "/proc");

  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<bool> waitStopped(std::chrono::nanoseconds limit) override;
  boost::asio::awaitable<bool> forceStop(std::chrono::nanoseconds limit) override;
  std::optional<int> pid() const override;
  bool checkAlive() const override { return _running; }

  const std::string& programPath() const noexcept { return _program; }

  // Every process whose executable is the client program (also when replaced
  // on disk) and whose command line is the program with "execsvc".
  std::vector<int> clientPids() const;

 private:
  boost::asio::awaitable<void> killLeftovers();
  boost::asio::awaitable<void> watch(std::shared_ptr<ManagedProcess> process);

  std::string _program;
  std::string _workingDirectory;
  std::shared_ptr<CommandRunner> _runner;
  Log _log;
  std::string _procRoot;
  std::shared_ptr<ManagedProcess> _process;
  bool _running = false;
};

}  // namespace qb::helper
