#include "process/system_command_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

#include "process/child_spawn.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/util/unique_fd.hpp"

namespace qb {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

// How long `run` waits for the child's exit after killing it, and for the
// output streams to end after a normal exit.
constexpr auto kAfterExitWait = 5s;
// Output already in the pipes when a killed child is reaped is still taken.
constexpr auto kKilledOutputGrace = 250ms;

using child_process::reap;
using child_process::spawnChild;
using child_process::Spawned;
using child_process::SpawnError;
using child_process::Stdin;

// Waits in the background for a child that outlived its kill, so it never
// stays a zombie.
asio::awaitable<void> reapLater(std::shared_ptr<asio::posix::stream_descriptor> pidfd, pid_t pid) {
  auto [ec] =
      co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(use_awaitable));
  (void)ec;
  reap(pid);
}

// ---- run -------------------------------------------------------------------

struct RunStreams {
  RunStreams(const asio::any_io_executor& ex, int outFd, int errFd) : out(ex, outFd), err(ex, errFd) {}
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  std::string outBytes;
  std::string errBytes;
  bool outDone = false;
  bool errDone = false;
  bool keepOutTail = false;
  bool outCut = false;
  rt::Notifier changed;

  bool allDone() const { return outDone && errDone; }
  void close() {
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
  }
};

asio::awaitable<void> collect(std::shared_ptr<RunStreams> s, bool isErr) {
  auto& desc = isErr ? s->err : s->out;
  auto& bytes = isErr ? s->errBytes : s->outBytes;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await desc.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    constexpr std::size_t kCap = SystemCommandRunner::kOutputCap;
    if (!isErr && s->keepOutTail) {
      bytes.append(chunk.data(), n);
      // Trimmed now and then, not on every chunk: at most twice the cap.
      if (bytes.size() > 2 * kCap) {
        bytes.erase(0, bytes.size() - kCap);
        s->outCut = true;
      }
    } else if (n > 0) {
      if (bytes.size() + n > kCap && !isErr) s->outCut = true;
      if (bytes.size() < kCap) bytes.append(chunk.data(), std::min(n, kCap - bytes.size()));
    }
    if (ec) break;
  }
  (isErr ? s->errDone : s->outDone) = true;
  s->changed.notifyAll();
}

// The newest whole lines within the cap (a cut line would also break the
// UTF-8 check).
void keepNewestLines(RunStreams& s) {
  std::string& out = s.outBytes;
  if (out.size() > SystemCommandRunner::kOutputCap) {
    out.erase(0, out.size() - SystemCommandRunner::kOutputCap);
    s.outCut = true;
  }
  if (!s.outCut) return;
  const auto nl = out.find('\n');
  out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
}

asio::awaitable<void> streamsDone(std::shared_ptr<RunStreams> s) {
  while (!s->allDone()) co_await s->changed.wait();
}

// Waits for both streams to end, at most `limit`; a cancel or failure of the
// wait just ends it.
asio::awaitable<void> waitStreams(std::shared_ptr<RunStreams> s, rt::LoopClock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (s->allDone() || limit <= rt::LoopClock::duration::zero()) co_return;
  rt::Timer timer(co_await asio::this_coro::executor, limit);
  try {
    co_await (streamsDone(s) || timer.async_wait(use_awaitable));
  } catch (...) {
  }
}

enum class Ending { exited, timedOut, cancelled };

// ---- start -----------------------------------------------------------------

// Splits a byte stream into lines on "\n", "\r\n" or "\r", without the ends.
class LineSplitter {
 public:
  template <class Emit>
  void feed(std::string_view chunk, const Emit& emit) {
    for (char c : chunk) {
      if (_afterCr) {
        _afterCr = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        emitLine(emit);
        _afterCr = c == '\r';
        continue;
      }
      if (_line.size() < SystemCommandRunner::kLineCap) _line += c;
    }
  }
  template <class Emit>
  void finish(const Emit& emit) {
    if (!_line.empty()) emitLine(emit);
  }

 private:
  template <class Emit>
  void emitLine(const Emit& emit) {
    std::string line = std::move(_line);
    _line.clear();
    // A line that is not UTF-8 is dropped; the stream goes on.
    if (validUtf8Prefix(line).size() == line.size()) emit(line);
  }
  std::string _line;
  bool _afterCr = false;
};

class ManagedChild : public ManagedProcess {
 public:
  ManagedChild(const asio::any_io_executor& ex, pid_t pid, int pidfd, UniqueFd stdinWrite)
      : _pid(pid),
        _pidfd(std::make_shared<asio::posix::stream_descriptor>(ex, pidfd)),
        _stdin(std::move(stdinWrite)) {}

  bool kill(int signal) override {
    if (*_reaped) return false;
    return ::syscall(SYS_pidfd_send_signal, _pidfd->native_handle(), signal, nullptr, 0) == 0;
  }
  int pid() const override { return _pid; }
  asio::awaitable<int> exitCode() override { return _exit.wait(); }

  // Started once by `start`: reaps the child when it exits.
  static asio::awaitable<void> watch(std::shared_ptr<asio::posix::stream_descriptor> pidfd, pid_t pid,
                                     std::shared_ptr<bool> reaped, rt::Completer<int> exit) {
    auto [ec] =
        co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(use_awaitable));
    (void)ec;
    int code = reap(pid);
    *reaped = true;
    exit.complete(code);
  }

  std::shared_ptr<asio::posix::stream_descriptor> pidfdHandle() const { return _pidfd; }
  std::shared_ptr<bool> reapedFlag() const { return _reaped; }
  rt::Completer<int> completer() const { return _exit; }

 private:
  pid_t _pid;
  std::shared_ptr<asio::posix::stream_descriptor> _pidfd;
  UniqueFd _stdin;
  std::shared_ptr<bool> _reaped = std::make_shared<bool>(false);
  rt::Completer<int> _exit;
};

asio::awaitable<void> forwardLines(std::shared_ptr<asio::posix::stream_descriptor> desc,
                                   std::shared_ptr<CommandRunner::LineHandler> onLine) {
  LineSplitter splitter;
  auto emit = [&](const std::string& line) {
    try {
      (*onLine)(line);
    } catch (...) {
      // The handler's failure must not stop the output of a long-running child.
    }
  };
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await desc->async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (n > 0) splitter.feed(std::string_view(chunk.data(), n), emit);
    if (ec) break;
  }
  splitter.finish(emit);
}

// ---- startInteractive --------------------------------------------------------

// Holds no Asio object: it may outlive the loop (an owner destroyed after
// it). Each read waits on a descriptor of its own; a coroutine started with
// the child reaps it once it has ended.
class InteractiveChild : public InteractiveProcess {
 public:
  InteractiveChild(const asio::any_io_executor& ex, Spawned child)
      : _pid(child.pid), _out(std::move(child.out)), _in(std::move(child.in)) {
    ::fcntl(_in.get(), F_SETFL, ::fcntl(_in.get(), F_GETFL) | O_NONBLOCK);
    _signals.reset(::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    rt::spawn(ex, drop(std::make_shared<asio::posix::stream_descriptor>(ex, child.err.release())));
    rt::spawn(ex, reapWhenEnded(std::make_shared<asio::posix::stream_descriptor>(ex, child.pidfd.release()),
                                _pid, _reaped));
  }
  ~InteractiveChild() override { kill(); }

  int pid() const override { return _pid; }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const auto n = ::send(_in.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  asio::awaitable<std::string> read() override {
    const int fd = ::fcntl(_out.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return std::string();
    asio::posix::stream_descriptor out(co_await asio::this_coro::executor, fd);
    std::string chunk(16 * 1024, '\0');
    auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted && n == 0) throw boost::system::system_error(ec);
    chunk.resize(n);
    co_return chunk;
  }
  void kill() override {
    // Until it is reaped its id names its own group alone.
    if (!*_reaped) ::kill(-_pid, SIGKILL);
    if (_signals.get() >= 0) ::syscall(SYS_pidfd_send_signal, _signals.get(), SIGKILL, nullptr, 0);
  }
  // The child alone, through its pidfd: never another process that took its
  // id. A stopped child whose parent dies is in an orphaned group: the
  // kernel wakes it with SIGHUP and SIGCONT, and its input is at its end.
  void pause() override { signal(SIGSTOP); }
  void resume() override { signal(SIGCONT); }

 private:
  void signal(int number) {
    if (!*_reaped && _signals.get() >= 0)
      ::syscall(SYS_pidfd_send_signal, _signals.get(), number, nullptr, 0);
  }
  // Standard error is read so the child never blocks on it, and dropped.
  static asio::awaitable<void> drop(std::shared_ptr<asio::posix::stream_descriptor> err) {
    std::array<char, 4096> chunk;
    for (;;) {
      auto [ec, n] = co_await err->async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
      if (ec) co_return;
    }
  }
  static asio::awaitable<void> reapWhenEnded(std::shared_ptr<asio::posix::stream_descriptor> pidfd, pid_t pid,
                                             std::shared_ptr<bool> reaped) {
    auto [ec] =
        co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    reap(pid);
    *reaped = true;
  }

  pid_t _pid;
  UniqueFd _out;
  UniqueFd _in;
  UniqueFd _signals;
  std::shared_ptr<bool> _reaped = std::make_shared<bool>(false);
};

}  // namespace

std::string_view validUtf8Prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len;
    unsigned lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // no overlong forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      break;
    }
    if (i + len > n) break;
    if (p[i + 1] < lo || p[i + 1] > hi) break;
    bool ok = true;
    for (std::size_t k = 2; k < len; ++k) ok = ok && (p[i + k] & 0xc0) == 0x80;
    if (!ok) break;
    i += len;
  }
  return bytes.substr(0, i);
}

namespace {

// A run that never started: cancelled before it, or a program that cannot
// be started.
CommandResult runNotStarted(std::optional<std::string> error) {
  CommandResult result;
  if (!error) {
    result.exitCode = -1;
    result.cancelled = true;
    return result;
  }
  result.exitCode = 127;
  result.errorOutput = std::move(*error);
  return result;
}

// Waits for the child's exit, the run's time limit or the caller's cancel,
// whichever comes first.
asio::awaitable<Ending> awaitRunEnding(std::shared_ptr<asio::posix::stream_descriptor> pidfd,
                                       const RunOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Ending ending = Ending::cancelled;
  rt::Timer limit(ex, options.timeout);
  try {
    if (options.cancel) {
      auto r = co_await (pidfd->async_wait(asio::posix::descriptor_base::wait_read, use_awaitable) ||
                         limit.async_wait(use_awaitable) || options.cancel->wait());
      ending = r.index() == 0 ? Ending::exited : r.index() == 1 ? Ending::timedOut : Ending::cancelled;
    } else {
      auto r = co_await (pidfd->async_wait(asio::posix::descriptor_base::wait_read, use_awaitable) ||
                         limit.async_wait(use_awaitable));
      ending = r.index() == 0 ? Ending::exited : Ending::timedOut;
    }
  } catch (...) {
    // Every wait failed: the awaiting operation itself was cancelled.
    ending = Ending::cancelled;
  }
  co_return ending;
}

// Kills a child that did not exit, with its group, and reaps it when it
// goes in time (later in the background when not).
asio::awaitable<void> killRunChild(std::shared_ptr<asio::posix::stream_descriptor> pidfd, pid_t pid,
                                   std::shared_ptr<RunStreams> streams) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The whole group: a grandchild holding our pipes dies with its parent.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  auto killedAt = rt::LoopClock::now();
  bool exited = false;
  {
    rt::Timer wait(ex, kAfterExitWait);
    try {
      auto r = co_await (pidfd->async_wait(asio::posix::descriptor_base::wait_read, use_awaitable) ||
                         wait.async_wait(use_awaitable));
      exited = r.index() == 0;
    } catch (...) {
    }
  }
  if (exited) {
    reap(pid);
    auto left = kAfterExitWait - (rt::LoopClock::now() - killedAt);
    co_await waitStreams(streams, std::min<rt::LoopClock::duration>(kKilledOutputGrace, left));
  } else {
    rt::spawn(ex, reapLater(pidfd, pid));
  }
}

// The output the run collected, as valid UTF-8.
void takeRunOutput(RunStreams& streams, CommandResult& result) {
  streams.close();
  if (streams.keepOutTail) keepNewestLines(streams);
  result.outputTruncated = streams.outCut;
  result.output = std::string(validUtf8Prefix(streams.outBytes));
  result.errorOutput = std::string(validUtf8Prefix(streams.errBytes));
  result.outputNotText =
      result.output.size() != streams.outBytes.size() || result.errorOutput.size() != streams.errBytes.size();
}

// Hands the run's input to the child, then closes its standard input; a
// child that ended or stopped reading ends the feed. The bytes are wiped once
// they are no longer needed (the input may be a secret).
asio::awaitable<void> feedInput(std::shared_ptr<asio::posix::stream_descriptor> in, std::string bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto [ec] =
        co_await in->async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(use_awaitable));
    if (ec) break;
    const auto n =
        ::send(in->native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::fill(bytes.begin(), bytes.end(), '\0');
  boost::system::error_code ignored;
  in->close(ignored);
}

}  // namespace

asio::awaitable<CommandResult> SystemCommandRunner::run(std::string executable, std::vector<std::string> args,
                                                        RunOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // Cancellation is handled below (the child must be killed and reaped), so
  // later waits must not throw at once.
  co_await asio::this_coro::throw_if_cancelled(false);

  // Cancelled before it started: the program is not run at all.
  if (options.cancel && options.cancel->isCancelled()) co_return runNotStarted(std::nullopt);

  Spawned child;
  try {
    child = spawnChild(executable, args, options.workingDirectory, options.environment,
                       options.input ? Stdin::socket : Stdin::null, options.inheritEnvironment);
  } catch (const std::system_error& e) {
    // Not startable, and equally out of descriptors or processes: every
    // caller sees the same failed result.
    co_return runNotStarted(e.code().message());
  }

  if (options.input) {
    rt::spawn(ex, feedInput(std::make_shared<asio::posix::stream_descriptor>(ex, child.in.release()),
                            std::move(*options.input)));
    std::fill(options.input->begin(), options.input->end(), '\0');
  }
  auto streams = std::make_shared<RunStreams>(ex, child.out.release(), child.err.release());
  streams->keepOutTail = options.keepOutputTail;
  rt::spawn(ex, collect(streams, false));
  rt::spawn(ex, collect(streams, true));
  auto pidfd = std::make_shared<asio::posix::stream_descriptor>(ex, child.pidfd.release());
  const pid_t pid = child.pid;

  const Ending ending = co_await awaitRunEnding(pidfd, options);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_await asio::this_coro::reset_cancellation_state();
  }

  CommandResult result;
  if (ending == Ending::exited) {
    co_await waitStreams(streams, kAfterExitWait);
    // Whatever the child left running in its group goes with it, once its
    // output is in (a filter it piped through may still be writing): a
    // grandchild of a system program must not outlive the run. The child is
    // reaped only after, so its id still names this group alone.
    ::kill(-pid, SIGKILL);
    result.exitCode = reap(pid);
  } else {
    co_await killRunChild(pidfd, pid, streams);
    result.exitCode = -1;
    result.timedOut = ending == Ending::timedOut;
    result.cancelled = ending == Ending::cancelled;
  }
  takeRunOutput(*streams, result);
  co_return result;
}

asio::awaitable<std::shared_ptr<ManagedProcess>> SystemCommandRunner::start(std::string executable,
                                                                            std::vector<std::string> args,
                                                                            LineHandler onLine,
                                                                            StartOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Spawned child = spawnChild(executable, args, options.workingDirectory, options.environment, Stdin::pipe);

  auto handler = std::make_shared<LineHandler>(std::move(onLine));
  rt::spawn(ex,
            forwardLines(std::make_shared<asio::posix::stream_descriptor>(ex, child.out.release()), handler));
  rt::spawn(ex,
            forwardLines(std::make_shared<asio::posix::stream_descriptor>(ex, child.err.release()), handler));

  auto managed = std::make_shared<ManagedChild>(ex, child.pid, child.pidfd.release(), std::move(child.in));
  rt::spawn(ex, ManagedChild::watch(managed->pidfdHandle(), child.pid, managed->reapedFlag(),
                                    managed->completer()));
  co_return managed;
}

asio::awaitable<std::shared_ptr<InteractiveProcess>> SystemCommandRunner::startInteractive(
    std::string executable, std::vector<std::string> args, StartOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Spawned child = spawnChild(executable, args, options.workingDirectory, options.environment, Stdin::socket);
  co_return std::make_shared<InteractiveChild>(ex, std::move(child));
}

}  // namespace qb
