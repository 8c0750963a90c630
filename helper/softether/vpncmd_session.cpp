#include "helper/softether/vpncmd_session.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <random>
#include <system_error>

#include "helper/softether/vpncmd.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSessionPrompt = "VPN Client>";
constexpr std::string_view kSessionBanner = "Connected to VPN Client";
// The client's code for a management connection that has gone.
constexpr int kSessionGoneCode = 3;
// What may stand between a sentinel's echo and the next prompt.
constexpr std::size_t kSessionSentinelCap = 4096;
// What may come before the first prompt (the banner and a refused empty
// password of a build that asks for one).
constexpr std::size_t kSessionOpeningCap = 64 * 1024;

bool sessionPlainWord(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool sessionEndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string sentinelName() {
  static std::mt19937_64 random{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, "ZzQbEnd%016llx", static_cast<unsigned long long>(random()));
  return name;
}

CommandResult sessionTimedOut() {
  CommandResult r;
  r.exitCode = -1;
  r.timedOut = true;
  return r;
}

// Where the late reply that `sentinel` closes ends in `buffer` (after the
// prompt that follows the sentinel's answer); none while it is not all there.
std::optional<std::size_t> lateReplyEnd(std::string_view buffer, std::string_view sentinel) {
  const std::string marker = std::string(kSessionPrompt) + std::string(sentinel) + "\n";
  const auto at = buffer.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto prompt = buffer.find(std::string("\n") + std::string(kSessionPrompt), at + marker.size());
  if (prompt == std::string_view::npos) return std::nullopt;
  return prompt + 1 + kSessionPrompt.size();
}

CommandResult sessionCancelled() {
  CommandResult r;
  r.exitCode = -1;
  r.cancelled = true;
  return r;
}

enum class SessionFrame { more, done, bad };

// The reply to `line` in `buffer`, framed by the echo of `sentinel` and the
// prompt after its answer.
SessionFrame frameSessionReply(std::string_view buffer, std::string_view line, std::string_view sentinel,
                               std::string& body) {
  const std::string marker = std::string(kSessionPrompt) + std::string(sentinel) + "\n";
  const auto at = buffer.find(marker);
  if (at == std::string_view::npos)
    return buffer.size() > VpncmdSessions::kReplyCap + marker.size() ? SessionFrame::bad : SessionFrame::more;
  const auto tail = buffer.substr(at + marker.size());
  const auto prompt = tail.find(std::string("\n") + std::string(kSessionPrompt));
  if (prompt == std::string_view::npos)
    return tail.size() > kSessionSentinelCap ? SessionFrame::bad : SessionFrame::more;
  // Nothing may follow the prompt: vpncmd waits for the next line there.
  if (prompt + 1 + kSessionPrompt.size() != tail.size()) return SessionFrame::bad;
  const auto reply = buffer.substr(0, at);
  const std::string echo = std::string(line) + "\n";
  if (reply.substr(0, echo.size()) != echo) return SessionFrame::bad;
  body = std::string(reply.substr(echo.size()));
  return SessionFrame::done;
}

}  // namespace

std::optional<std::string> vpncmdSessionLine(const std::vector<std::string>& args) {
  static const std::vector<std::string> kReadOnly{"AccountList", "AccountStatusGet"};
  if (args.size() < 5 || args[0] != kVpncmdHost || args[1] != "/CLIENT" || args[2] != "/CSV" ||
      args[3] != "/CMD")
    return std::nullopt;
  if (std::find(kReadOnly.begin(), kReadOnly.end(), args[4]) == kReadOnly.end()) return std::nullopt;
  std::string line;
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (!sessionPlainWord(args[i])) return std::nullopt;
    if (!line.empty()) line += ' ';
    line += args[i];
  }
  return line;
}

int vpncmdReplyExitCode(std::string_view reply) {
  for (auto raw : splitLines(reply)) {
    const auto line = trimAscii(raw);
    if (line.empty()) continue;
    if (line.substr(0, 15) == "Error occurred.") return vpncmdErrorCode(std::string(line)).value_or(1);
    if (line.find("Command not found.") != std::string_view::npos) return 117;
    return 0;
  }
  return 0;
}

struct VpncmdSessions::Session {
  std::shared_ptr<InteractiveProcess> process;
  int clientPid = 0;
  std::vector<std::string> openArgs;
  std::string banner;
  std::string buffer;
  bool answered = false;
  // The sentinels of questions that got no reply in their time, oldest
  // first: their replies come before the next one's and are dropped.
  std::deque<std::string> late;
};

namespace {

enum class SessionRead { data, ended, late, cancelled };

// More output of the session into its buffer, until `deadline`.
template <class S>
asio::awaitable<SessionRead> readSessionOutput(S& session, rt::LoopClock::time_point deadline,
                                               rt::CancelToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.isCancelled()) co_return SessionRead::cancelled;
  auto process = session.process;
  rt::Timer timer(co_await asio::this_coro::executor, deadline);
  auto got = co_await (process->read() || timer.async_wait(asio::use_awaitable) || cancel.wait());
  if (got.index() == 1) co_return SessionRead::late;
  if (got.index() == 2) co_return SessionRead::cancelled;
  const auto& chunk = std::get<0>(got);
  if (chunk.empty()) co_return SessionRead::ended;
  session.buffer += chunk;
  co_return SessionRead::data;
}

}  // namespace

VpncmdSessions::VpncmdSessions(std::shared_ptr<CommandRunner> runner, std::string vpncmdPath,
                               std::string softetherDir, Log log)
    : _runner(std::move(runner)),
      _vpncmdPath(std::move(vpncmdPath)),
      _softetherDir(std::move(softetherDir)),
      _log(std::move(log)) {}

VpncmdSessions::~VpncmdSessions() {
  _life.end();
  close();
}

bool VpncmdSessions::usable(std::optional<int> clientPid) const {
  if (!clientPid) return false;
  return !(_givenUp && _failuresPid == clientPid);
}

bool VpncmdSessions::openFor(int clientPid, const std::vector<std::string>& openArgs) const {
  return _current && !_givenUp && _current->clientPid == clientPid && _current->openArgs == openArgs;
}

void VpncmdSessions::close() {
  if (_current) _current->process->kill();
  _current.reset();
}

void VpncmdSessions::_fail(const std::string& why) {
  const bool fresh = _current && !_current->answered;
  close();
  _failures += 1;
  if (!fresh && _failures < kFailuresAllowed) {
    _log.info("vpncmd session ended (" + why + "); the next command opens a new one");
    return;
  }
  _givenUp = true;
  _log.warn("vpncmd session unusable (" + why +
            "): one vpncmd per command until the VPN client process changes");
}

asio::awaitable<std::optional<VpncmdSessionAnswer>> VpncmdSessions::_open(std::vector<std::string> openArgs,
                                                                          int clientPid,
                                                                          rt::LoopClock::time_point deadline,
                                                                          rt::CancelToken cancel) {
  VpncmdSessionAnswer answer;
  auto life = _life.view();
  const auto openBy = rt::LoopClock::now() + kOpenLimit;
  auto session = std::make_shared<Session>();
  session->clientPid = clientPid;
  session->openArgs = openArgs;
  try {
    StartOptions options;
    options.workingDirectory = _softetherDir;
    auto runner = _runner;
    session->process = co_await runner->startInteractive(_vpncmdPath, openArgs, std::move(options));
  } catch (const std::exception& e) {
    if (!life.alive()) co_return answer;
    _givenUp = true;
    // A runner without such children runs every command as before.
    const auto* failed = dynamic_cast<const std::system_error*>(&e);
    if (failed && failed->code() == std::errc::function_not_supported) co_return answer;
    _log.warn(std::string("vpncmd session could not start (") + e.what() +
              "): one vpncmd per command until the VPN client process changes");
    co_return answer;
  }
  _current = session;
  for (;;) {
    const auto& b = session->buffer;
    const auto at = b.find(kSessionBanner);
    if (at != std::string::npos && sessionEndsWith(b, std::string("\n") + std::string(kSessionPrompt))) {
      session->banner = b.substr(at, b.size() - kSessionPrompt.size() - at);
      session->buffer.clear();
      session->process->pause();
      break;
    }
    if (b.size() > kSessionOpeningCap) {
      _fail("no prompt");
      co_return answer;
    }
    const auto got = co_await readSessionOutput(*session, std::min(deadline, openBy), cancel);
    if (!life.alive() || _current != session) co_return answer;
    if (got == SessionRead::cancelled) {
      close();
      answer.result = sessionCancelled();
      co_return answer;
    }
    if (got != SessionRead::data) {
      _fail(got == SessionRead::late ? "no prompt in time" : "it ended before its prompt");
      co_return answer;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<VpncmdSessionAnswer> VpncmdSessions::_reply(std::string line,
                                                            rt::LoopClock::time_point deadline,
                                                            rt::CancelToken cancel) {
  VpncmdSessionAnswer answer;
  auto life = _life.view();
  auto session = _current;
  const auto sentinel = sentinelName();
  // Output of a late question stays: its end is found below.
  if (session->late.empty()) session->buffer.clear();
  session->process->resume();
  if (!session->process->write(line + "\n" + sentinel + "\n")) {
    _fail("it does not take input");
    co_return answer;
  }
  std::string body;
  for (;;) {
    while (!session->late.empty()) {
      const auto end = lateReplyEnd(session->buffer, session->late.front());
      if (!end) break;
      session->buffer.erase(0, *end);
      session->late.pop_front();
    }
    auto frame = SessionFrame::more;
    if (session->late.empty())
      frame = frameSessionReply(session->buffer, line, sentinel, body);
    else if (session->buffer.size() > kReplyCap * (session->late.size() + 1))
      frame = SessionFrame::bad;
    if (frame == SessionFrame::done) break;
    if (frame == SessionFrame::bad) {
      _fail("a reply out of shape");
      co_return answer;
    }
    const auto got = co_await readSessionOutput(*session, deadline, cancel);
    if (!life.alive() || _current != session) co_return answer;
    if (got == SessionRead::cancelled) {
      close();
      answer.result = sessionCancelled();
      co_return answer;
    }
    // A session that has answered waits as long as one vpncmd run would: a
    // slow client is the likelier cause than the session. It stays open for
    // the next question, which a client that answers again reaches at once,
    // and one that does not times out as a new vpncmd would, without one.
    if (got == SessionRead::late && session->answered && session->late.size() < kLateKept) {
      session->late.push_back(sentinel);
      session->process->pause();
      answer.result = sessionTimedOut();
      co_return answer;
    }
    if (got != SessionRead::data) {
      _fail(got == SessionRead::late ? "no reply in time" : "it ended mid-reply");
      co_return answer;
    }
  }
  session->buffer.clear();
  // vpncmd wakes a hundred times a second while it waits at its prompt.
  session->process->pause();
  const int code = vpncmdReplyExitCode(body);
  if (code == kSessionGoneCode) {
    _fail("the VPN client ended its connection");
    co_return answer;
  }
  session->answered = true;
  CommandResult result;
  result.exitCode = code;
  result.output = std::string(validUtf8Prefix(session->banner + body));
  answer.result = std::move(result);
  co_return answer;
}

asio::awaitable<VpncmdSessionAnswer> VpncmdSessions::ask(std::string line, std::vector<std::string> openArgs,
                                                         int clientPid, std::chrono::nanoseconds timeout,
                                                         rt::CancelToken cancel) {
  VpncmdSessionAnswer answer;
  if (_failuresPid != clientPid) {
    _failuresPid = clientPid;
    _failures = 0;
    _givenUp = false;
  }
  if (_givenUp) co_return answer;
  if (_current && (_current->clientPid != clientPid || _current->openArgs != openArgs)) close();
  // A session that has answered gets the whole time; a new one shares it
  // with a process of its own.
  const bool proven = _current && _current->answered;
  const auto deadline = rt::LoopClock::now() + std::chrono::duration_cast<rt::LoopClock::duration>(
                                                   proven ? timeout : timeout / kShareDivisor);

  if (!_current) {
    auto opening = _open(std::move(openArgs), clientPid, deadline, cancel);
    if (auto ended = co_await std::move(opening)) co_return std::move(*ended);
  }
  auto replying = _reply(std::move(line), deadline, std::move(cancel));
  co_return co_await std::move(replying);
}

}  // namespace qb::helper
