#pragma once

// The one-at-a-time queue of `vpncmd` runs: first in, first out; a
// preempting run (a foreground disconnect) drops the waiting runs, cancels
// the running one and goes first. Every finished run is noted in the
// client's health. The status commands go to a `vpncmd` kept open for the
// client process (VpncmdSessions) and, when it cannot answer, to a process
// of their own in the time left.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/softether/client_health.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/vpncmd_job.hpp"
#include "helper/softether/vpncmd_session.hpp"
#include "process/command_runner.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/life_token.hpp"

namespace qb::helper {

inline constexpr auto kVpncmdStatusTimeout = std::chrono::seconds(6);
inline constexpr auto kVpncmdTimeout = std::chrono::seconds(20);

struct VpncmdCall {
  std::optional<std::string> cwd = std::nullopt;
  std::optional<rt::LoopClock::time_point> deadline = std::nullopt;
  bool preempt = false;
  std::chrono::nanoseconds timeout = kVpncmdTimeout;
};

// A finished run with the time-out it really got, which the queue cuts to the
// time left when the run starts close to its deadline (zero: never started).
struct VpncmdOutcome {
  CommandResult result;
  std::chrono::nanoseconds timeout{};
  // Set when the run was refused before it started: vpncmd would have
  // reached someone other than the client.
  std::optional<std::string> refused;

  // The run timed out after the full limit: the client did not answer, as
  // opposed to a caller's window that ran out.
  bool timedOutInFull() const noexcept { return result.timedOut && timeout >= kVpncmdTimeout; }
};

class VpncmdQueue {
 public:
  // `rpcAuth` is none when the client build cannot take a management password.
  VpncmdQueue(boost::asio::any_io_executor executor, std::string softetherDir,
              std::shared_ptr<CommandRunner> runner, std::shared_ptr<ClientRpcAuth> rpcAuth,
              ClientHealth& health);
  ~VpncmdQueue();
  VpncmdQueue(const VpncmdQueue&) = delete;
  VpncmdQueue& operator=(const VpncmdQueue&) = delete;

  const boost::asio::any_io_executor& executor() const noexcept { return _executor; }
  const std::string& softetherDir() const noexcept { return _softetherDir; }
  std::string vpncmdPath() const { return _softetherDir + "/vpncmd"; }
  // Counts interrupts: a step that finds another generation than it started
  // with was interrupted.
  std::uint64_t generation() const noexcept { return _generation; }

  // Runs vpncmd in turn; never throws for a failed run.
  boost::asio::awaitable<CommandResult> run(std::vector<std::string> args, VpncmdCall call = {});
  // The same, telling also the time-out the run got.
  boost::asio::awaitable<VpncmdOutcome> runOutcome(std::vector<std::string> args, VpncmdCall call = {});
  // A place in the queue for a command not known yet: fill or abandon it,
  // then wait for it with awaitJob.
  std::shared_ptr<VpncmdJob> reserve(std::chrono::nanoseconds timeout);
  boost::asio::awaitable<CommandResult> awaitJob(std::shared_ptr<VpncmdJob> job);

  // Asked right before every run starts, except a command for the session
  // already open (its connection is the client's): a refusal text (the
  // client's management port is held by someone else) ends the run
  // unstarted with that text, so no vpncmd reaches whoever holds the port.
  using PortGate = std::function<std::optional<std::string>()>;
  void setPortGate(PortGate gate) { _portGate = std::move(gate); }

  // Ends the vpncmd kept open for status commands (the next one opens another).
  void closeSession() { _sessions.close(); }

  // Bumps the generation, drops every waiting run and cancels the running one.
  void interrupt();

  // Adds "/PASSWORDFILE:<path>" right after "/CLIENT" while the management
  // password is in force.
  std::vector<std::string> withPasswordFile(std::vector<std::string> args) const;

 private:
  void _pump();
  void _preempt();
  boost::asio::awaitable<void> _run(std::shared_ptr<VpncmdJob> job, std::chrono::nanoseconds timeout);
  boost::asio::awaitable<void> _watchDeadline(std::shared_ptr<VpncmdJob> job);
  std::vector<std::string> _sessionArgs() const;
  bool _sessionOpenFor(const VpncmdJob& job) const;
  // The job's result from the session, or none with `timeout` cut to what is left.
  boost::asio::awaitable<std::optional<CommandResult>> _askSession(const VpncmdJob& job,
                                                                   std::chrono::nanoseconds& timeout);

  boost::asio::any_io_executor _executor;
  std::string _softetherDir;
  std::shared_ptr<CommandRunner> _runner;
  std::shared_ptr<ClientRpcAuth> _rpcAuth;
  ClientHealth& _health;
  PortGate _portGate;
  VpncmdSessions _sessions;
  std::uint64_t _generation = 0;
  std::deque<std::shared_ptr<VpncmdJob>> _queue;
  std::shared_ptr<VpncmdJob> _current;
  // Viewed by running coroutines, which do nothing once the queue is gone.
  rt::LifeToken _life;
};

}  // namespace qb::helper
