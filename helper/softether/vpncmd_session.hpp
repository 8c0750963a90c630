#pragma once

// One `vpncmd` kept open in client mode for the life of a VPN client process,
// fed the status commands the helper asks every second, so that a question
// costs neither a new process nor a new TLS handshake with the management
// port. A reply reads exactly as the standard output of a one-command CSV
// run would (banner and CSV), with the exit code taken from its error line.
//
// Every reply is framed by a sentinel line with a fresh random name that
// vpncmd answers "Command not found": text the server controls (it shows in
// the session facts) cannot fake the end of a reply.
//
// Only read-only commands of plain words go through the session: a command
// asked again after the session failed mid-reply changes nothing.
//
// Between its replies the session is stopped: a vpncmd at its prompt wakes
// a hundred times a second (its clock thread), which cost more than all the
// questions of a connected helper together.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/util/log.hpp"
#include "process/command_runner.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/life_token.hpp"

namespace qb::helper {

// The command words of a CSV one-command argument list (host, "/CLIENT",
// "/CSV", "/CMD", words...) when the session may ask them, else none.
std::optional<std::string> vpncmdSessionLine(const std::vector<std::string>& args);

// The exit code a one-command run would have ended with, from its output:
// the number of its "Error occurred." line, 117 for an unknown command, else 0.
int vpncmdReplyExitCode(std::string_view reply);

// What a session attempt gave a job.
struct VpncmdSessionAnswer {
  // The run's result; none: the session could not answer (it was killed) and
  // the job runs as a process of its own in the time left.
  std::optional<CommandResult> result;
};

class VpncmdSessions {
 public:
  // A session that has not answered yet gives up on a reply after this share
  // of the job's time-out, so a process of its own still has the rest. One
  // that has answered waits the whole time-out and, when no reply came,
  // answers "timed out" and stays open for the next question.
  static constexpr int kShareDivisor = 2;
  // Questions without a reply a session stays open with; one more ends it.
  // Fewer than the time-outs the status poll takes before it calls the client
  // hung (two): a session stuck while the client is well is replaced in time
  // for a fresh vpncmd to answer the poll after, and no healthy client is
  // restarted for it.
  static constexpr std::size_t kLateKept = 1;
  // Sessions of one client process that may fail before the helper runs one
  // vpncmd per command until the client process changes.
  static constexpr int kFailuresAllowed = 3;
  // Opening a session (its dial and banner) takes at most this much of that
  // share: a build that cannot keep a session open must not hold up a
  // connect's status polls for long, once per client process.
  static constexpr std::chrono::seconds kOpenLimit{2};
  // A reply longer than this ends the session (status replies are a few KiB).
  static constexpr std::size_t kReplyCap = 1024 * 1024;

  VpncmdSessions(std::shared_ptr<CommandRunner> runner, std::string vpncmdPath, std::string softetherDir,
                 Log log);
  ~VpncmdSessions();
  VpncmdSessions(const VpncmdSessions&) = delete;
  VpncmdSessions& operator=(const VpncmdSessions&) = delete;

  // Whether a job of `line` for the client process `clientPid` may go to a
  // session: sessions are not given up for that process.
  bool usable(std::optional<int> clientPid) const;

  // Asks `line` through the session of `clientPid` (opened with `openArgs`,
  // the password file included), opening one when none is open. Cancelled
  // through `cancel`: the session is killed and the result is cancelled.
  boost::asio::awaitable<VpncmdSessionAnswer> ask(std::string line, std::vector<std::string> openArgs,
                                                  int clientPid, std::chrono::nanoseconds timeout,
                                                  rt::CancelToken cancel);

  // Whether a session of `clientPid` opened with `openArgs` is open.
  bool openFor(int clientPid, const std::vector<std::string>& openArgs) const;

  // Ends the open session, if any.
  void close();

 private:
  struct Session;
  // Opens the session of `clientPid` up to its first prompt; an answer ends
  // the question there.
  boost::asio::awaitable<std::optional<VpncmdSessionAnswer>> _open(std::vector<std::string> openArgs,
                                                                   int clientPid,
                                                                   rt::LoopClock::time_point deadline,
                                                                   rt::CancelToken cancel);
  // Asks `line` through the open session and reads its reply.
  boost::asio::awaitable<VpncmdSessionAnswer> _reply(std::string line, rt::LoopClock::time_point deadline,
                                                     rt::CancelToken cancel);
  void _fail(const std::string& why);

  std::shared_ptr<CommandRunner> _runner;
  std::string _vpncmdPath;
  std::string _softetherDir;
  Log _log;
  std::shared_ptr<Session> _current;
  // The client process the failures count for.
  std::optional<int> _failuresPid;
  int _failures = 0;
  bool _givenUp = false;
  rt::LifeToken _life;
};

}  // namespace qb::helper
