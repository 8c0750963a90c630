#include "process/system_command_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
namespace asio = boost::asio;

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
struct ProcStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};

// The whole of a /proc file, or none when the process is gone (its files may
// vanish between open and read).
std::optional<std::string> procFile(int pid, const char* name) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

std::optional<ProcStat> procStat(int pid) {
  auto text = procFile(pid, "stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 > text->size()) return std::nullopt;
  std::istringstream rest(text->substr(close + 2));
  ProcStat s;
  rest >> s.state >> s.ppid >> s.pgrp;
  return s;
}

// Gone, or a zombie of some other parent (an orphan waits for init): not running.
bool notRunning(int pid) {
  auto s = procStat(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

std::set<std::string> openFds(int pid) {
  std::set<std::string> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(e.path().filename().string());
  }
  return fds;
}

// Children of this test process called `comm`.
std::vector<int> childrenNamed(const std::string& comm) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    auto st = procStat(pid);
    if (!st || st->ppid != ::getpid()) continue;
    auto n = procFile(pid, "comm");
    if (n && *n == comm + "\n") found.push_back(pid);
  }
  return found;
}

class SystemCommandRunnerTest : public ::testing::Test {
 protected:
  CommandResult run(std::string exe, std::vector<std::string> args, RunOptions opts = {},
                    std::chrono::seconds deadline = 20s) {
    return runFor(io, runner.run(std::move(exe), std::move(args), std::move(opts)), deadline);
  }

  asio::io_context io;
  SystemCommandRunner runner;
};

TEST_F(SystemCommandRunnerTest, MissingProgramAnswers127WithTheSystemMessage) {
  for (std::string exe : {"/nonexistent/qb-no-such-program", "qb-no-such-program-anywhere"}) {
    auto r = run(exe, {});
    EXPECT_EQ(r.exitCode, 127) << exe;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errorOutput, "No such file or directory");
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.ok());
  }
  auto notExec = run("/etc", {});
  EXPECT_EQ(notExec.exitCode, 127);
  EXPECT_EQ(notExec.errorOutput, "Permission denied");
}

TEST_F(SystemCommandRunnerTest, ExitCodesOutputsAndArgumentsPassUnchanged) {
  auto r = run("/bin/sh", {"-c", "printf 'out %s|' \"$1\"; printf 'err' >&2; exit 3", "sh", "a b;$(x)"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "out a b;$(x)|");
  EXPECT_EQ(r.errorOutput, "err");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.toString(), "CommandResult(3)");

  EXPECT_TRUE(run("/bin/true", {}).ok());
  auto signalled = run("/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(signalled.exitCode, -15);
  EXPECT_FALSE(signalled.timedOut);
}

TEST_F(SystemCommandRunnerTest, StandardInputIsClosedAndWorkingDirectoryApplies) {
  auto cat = run("/bin/cat", {}, {}, 5s);
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.output, "");

  RunOptions inTmp;
  inTmp.workingDirectory = "/tmp";
  EXPECT_EQ(run("/bin/pwd", {}, inTmp).output, "/tmp\n");

  RunOptions missingDir;
  missingDir.workingDirectory = "/nonexistent/qb-dir";
  EXPECT_EQ(run("/bin/pwd", {}, missingDir).exitCode, 127);
}

TEST_F(SystemCommandRunnerTest, EnvironmentIsAddedToTheInheritedOneAndOverridesIt) {
  ::setenv("QB_RUN_TEST_KEPT", "kept", 1);
  ::setenv("QB_RUN_TEST_SET", "old", 1);
  RunOptions opts;
  opts.environment =
      std::map<std::string, std::string>{{"QB_RUN_TEST_SET", "new"}, {"QB_RUN_TEST_ADDED", "a b"}};
  auto r = run("/bin/sh",
               {"-c", "printf '%s|%s|%s' \"$QB_RUN_TEST_KEPT\" \"$QB_RUN_TEST_SET\" \"$QB_RUN_TEST_ADDED\""},
               opts);
  auto plain = run("/bin/sh", {"-c", "printf '%s' \"$QB_RUN_TEST_SET\""});
  ::unsetenv("QB_RUN_TEST_KEPT");
  ::unsetenv("QB_RUN_TEST_SET");
  EXPECT_EQ(r.output, "kept|new|a b");
  EXPECT_EQ(plain.output, "old") << "without the option the child gets the caller's environment as it is";
}

// With every descriptor taken a run fails like any run that cannot start,
// so each caller handles it as a failed result rather than an exception.
TEST_F(SystemCommandRunnerTest, OutOfDescriptorsIsAFailedResult) {
  // The sanitizer's type checks need a pipe the first time they meet a
  // type: the types met below are met first while descriptors are free.
  EXPECT_TRUE(run("/bin/true", {}).ok());
  try {
    throw std::system_error(EMFILE, std::generic_category(), "pipe2");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().message(), "Too many open files");
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const int openErrno = errno;
  std::optional<CommandResult> r;
  std::string thrown;
  try {
    r = run("/bin/true", {});
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(openErrno, EMFILE);
  ASSERT_TRUE(r) << "threw: " << thrown;
  EXPECT_EQ(r->exitCode, 127);
  EXPECT_EQ(r->errorOutput, "Too many open files");
  EXPECT_FALSE(r->ok());
  EXPECT_TRUE(run("/bin/true", {}).ok());
}

TEST_F(SystemCommandRunnerTest, TimeLimitKillsTheWholeProcessGroup) {
  RunOptions opts;
  opts.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  // The grandchild keeps both pipes open and would outlive a kill of the child alone.
  auto r = run("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, opts);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.cancelled);
  EXPECT_LT(took, 3s);
  ASSERT_FALSE(r.output.empty()) << "output written before the kill is kept";
  int grandchild = std::stoi(r.output);
  for (int i = 0; i < 50 && !notRunning(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(notRunning(grandchild));
  EXPECT_TRUE(childrenNamed("sh").empty()) << "the killed child is reaped, not left a zombie";
}

TEST_F(SystemCommandRunnerTest, CancelTokenAndAsioCancellationKillTheRun) {
  rt::CancelToken token;
  RunOptions opts;
  opts.cancel = token;
  auto cancelSoon = [&]() -> asio::awaitable<CommandResult> {
    auto ex = co_await asio::this_coro::executor;
    rt::spawn(ex, [token]() mutable -> asio::awaitable<void> {
      co_await rt::sleepFor(200ms);
      token.cancel();
    });
    std::vector<std::string> args{"30"};
    co_return co_await runner.run("/bin/sleep", args, opts);
  };
  auto r = runFor(io, cancelSoon(), 10s);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(childrenNamed("sleep").empty());

  // A token cancelled before the run starts: the program never runs.
  qb::testing::TempDir markerDir{"qb-runner-cancelled"};
  auto marker = markerDir.path() + "/ran";
  auto again = run("/bin/sh", {"-c", "touch " + marker}, opts, 10s);
  EXPECT_EQ(again.exitCode, -1);
  EXPECT_TRUE(again.cancelled);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Cancelling the awaiting operation (here by losing a race) also kills the child.
  using namespace asio::experimental::awaitable_operators;
  auto race = [&]() -> asio::awaitable<bool> {
    std::vector<std::string> args{"30"};
    auto r = co_await (runner.run("/bin/sleep", args) || rt::sleepFor(200ms));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(runFor(io, race(), 10s));
  EXPECT_TRUE(childrenNamed("sleep").empty());
}

TEST_F(SystemCommandRunnerTest, ChildInheritsOnlyStandardDescriptorsAndGetsItsOwnGroup) {
  // A descriptor of ours without close-on-exec must not reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  rt::CancelToken token;
  RunOptions opts;
  opts.cancel = token;
  std::set<std::string> fds;
  int pgrp = 0, pid = 0;
  auto inspect = [&]() -> asio::awaitable<CommandResult> {
    auto ex = co_await asio::this_coro::executor;
    rt::spawn(ex, [&, token]() mutable -> asio::awaitable<void> {
      // Up to 8 s: on a loaded machine the child may take seconds to reach exec.
      for (int i = 0; i < 400 && childrenNamed("sleep").empty(); ++i) co_await rt::sleepFor(20ms);
      auto kids = childrenNamed("sleep");
      if (!kids.empty()) {
        pid = kids.front();
        fds = openFds(pid);
        pgrp = procStat(pid)->pgrp;
      }
      token.cancel();
    });
    std::vector<std::string> args{"30"};
    co_return co_await runner.run("/bin/sleep", args, opts);
  };
  runFor(io, inspect(), 10s);
  ::close(leaky);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(pgrp, pid);
}

TEST_F(SystemCommandRunnerTest, ExitedChildWithBackgroundGrandchildAnswersWithinFiveSeconds) {
  auto started = std::chrono::steady_clock::now();
  auto r = run("/bin/sh", {"-c", "sleep 10 & echo $!"}, {}, 15s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(r.output.empty());
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 7s);
  // It does not outlive the run: the child's group is ended after the wait.
  int grandchild = std::stoi(r.output);
  for (int i = 0; i < 50 && !notRunning(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(notRunning(grandchild));
}

TEST_F(SystemCommandRunnerTest, NormalExitEndsWhatTheChildLeftInItsGroup) {
  struct Case {
    std::string script;
    std::string output;
  };
  const std::vector<Case> cases{
      // A grandchild that let go of the output: the run answers at once.
      {"sleep 30 >/dev/null 2>&1 &", ""},
      // A filter in the group that writes after the child's exit: its output is kept.
      {"exec 3>&1; exec > >(sleep 0.3; cat >&3); echo filtered", "filtered\n"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto r = run("/bin/bash", {"-c", c.script}, {}, 15s);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 0) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_LT(took, 3s) << c.script;
  }
  auto r = run("/bin/sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, {}, 15s);
  ASSERT_FALSE(r.output.empty());
  int grandchild = std::stoi(r.output);
  for (int i = 0; i < 50 && !notRunning(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(notRunning(grandchild)) << "a grandchild outlived the run";
}

TEST_F(SystemCommandRunnerTest, OutputIsCappedAndTheChildNeverBlocks) {
  auto r = run("/bin/sh", {"-c", "head -c 6000000 /dev/zero | tr '\\0' a; echo done >&2"}, {}, 20s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), SystemCommandRunner::kOutputCap);
  EXPECT_EQ(r.errorOutput, "done\n");
}

// A log read keeps its newest whole lines and says that it cut; the default
// keeps the first bytes and says so too.
TEST_F(SystemCommandRunnerTest, OutputPastTheCapKeepsTheNewestLinesWhenAsked) {
  RunOptions tail;
  tail.keepOutputTail = true;
  auto r = run("/usr/bin/seq", {"1", "1000000"}, tail, 20s);  // 6.9 MB
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.outputTruncated);
  EXPECT_LE(r.output.size(), SystemCommandRunner::kOutputCap);
  EXPECT_GT(r.output.size(), SystemCommandRunner::kOutputCap - 16);
  EXPECT_TRUE(r.output.ends_with("\n999999\n1000000\n"));
  // It starts with a whole line: the one after the line before it.
  const auto first = std::stol(r.output.substr(0, r.output.find('\n')));
  EXPECT_EQ(r.output.find(std::to_string(first + 1) + "\n"), r.output.find('\n') + 1);

  auto head = run("/usr/bin/seq", {"1", "1000000"}, {}, 20s);
  EXPECT_TRUE(head.outputTruncated);
  EXPECT_TRUE(head.output.starts_with("1\n2\n"));

  auto small = run("/usr/bin/seq", {"1", "3"}, tail);
  EXPECT_FALSE(small.outputTruncated);
  EXPECT_EQ(small.output, "1\n2\n3\n");
}

TEST_F(SystemCommandRunnerTest, InvalidUtf8EndsTheStreamText) {
  auto r = run("/bin/sh", {"-c", "printf 'ok \\303\\251 \\377 lost'; printf 'fine' >&2"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "ok \xc3\xa9 ");
  EXPECT_EQ(r.errorOutput, "fine");
  EXPECT_TRUE(r.outputNotText);
  EXPECT_FALSE(run("/bin/sh", {"-c", "printf 'caf\303\251'; printf 'x' >&2"}).outputNotText);
  EXPECT_TRUE(run("/bin/sh", {"-c", "printf '\377' >&2"}).outputNotText) << "standard error counts too";
}

TEST_F(SystemCommandRunnerTest, InputIsFedThenClosedWhileOutputIsRead) {
  // More than a socket buffer holds, while the child also writes it back.
  RunOptions big;
  big.input = std::string(300 * 1024, 'x');
  auto cat = run("/bin/cat", {}, big);
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.output, std::string(300 * 1024, 'x'));

  RunOptions empty;
  empty.input = "";
  EXPECT_EQ(run("/bin/cat", {}, empty, 5s).output, "");

  // A child that never reads its input still ends at its own pace.
  RunOptions ignored;
  ignored.input = std::string(300 * 1024, 'y');
  auto done = run("/bin/sh", {"-c", "echo done"}, ignored, 5s);
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_EQ(done.output, "done\n");
}

TEST_F(SystemCommandRunnerTest, AWholeEnvironmentReplacesTheInheritedOne) {
  ::setenv("QB_RUN_TEST_KEPT", "kept", 1);
  RunOptions whole;
  whole.environment = std::map<std::string, std::string>{{"QB_RUN_TEST_ONLY", "only"}};
  whole.inheritEnvironment = false;
  auto r =
      run("/bin/sh", {"-c", "printf '%s|%s' \"${QB_RUN_TEST_KEPT-unset}\" \"$QB_RUN_TEST_ONLY\""}, whole);
  RunOptions none;
  none.inheritEnvironment = false;
  auto empty = run("/usr/bin/env", {}, none);
  ::unsetenv("QB_RUN_TEST_KEPT");
  EXPECT_EQ(r.output, "unset|only");
  EXPECT_EQ(empty.output, "");
}

TEST(ValidUtf8Prefix, StopsAtTheFirstInvalidOrCutSequence) {
  struct Case {
    std::string in;
    std::size_t keep;
  } cases[] = {
      {"plain", 5},
      {"\xc3\xa9x", 3},
      {"a\xc3", 1},                 // cut at the end
      {"a\xc0\xafz", 1},            // overlong
      {"a\xed\xa0\x80z", 1},        // surrogate
      {"a\xf4\x90\x80\x80z", 1},    // above U+10FFFF
      {"\xf0\x9f\x98\x80!", 5},     // four bytes
      {"a\x80", 1},                 // lone continuation
      {std::string("a\0b", 3), 3},  // NUL is text
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8Prefix(c.in).size(), c.keep) << c.in;
}

TEST_F(SystemCommandRunnerTest, StartDeliversLinesOfBothStreamsAndReportsExit) {
  std::vector<std::string> lines;
  auto flow = [&]() -> asio::awaitable<int> {
    std::map<std::string, std::string> env{{"QB_TEST_VALUE", "from-env"}};
    StartOptions opts;
    opts.environment = env;
    std::vector<std::string> args{"-c", "printf 'a\\r\\nb\\rc\\n\\nd'; echo \"$QB_TEST_VALUE\" >&2; exit 4"};
    auto proc = co_await runner.start(
        "/bin/sh", args, [&](const std::string& line) { lines.push_back(line); }, opts);
    CO_ASSERT_GT(proc->pid(), 0);
    int code = co_await proc->exitCode();
    co_await rt::sleepFor(100ms);  // the last output may follow the exit
    co_return code;
  };
  EXPECT_EQ(runFor(io, flow(), 10s), 4);
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("a", "b", "c", "", "d", "from-env"));
}

TEST_F(SystemCommandRunnerTest, StartedChildKeepsStdinOpenInheritsNoDescriptorAndCanBeKilled) {
  auto flow = [&]() -> asio::awaitable<void> {
    // cat exits at end of input: still running means standard input stays open.
    std::vector<std::string> none;
    auto proc = co_await runner.start("/bin/cat", none, [](const std::string&) {});
    co_await rt::sleepFor(200ms);
    CO_ASSERT_FALSE(notRunning(proc->pid()));
    EXPECT_EQ(openFds(proc->pid()), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(proc->kill());
    EXPECT_EQ(co_await proc->exitCode(), -SIGTERM);
    EXPECT_FALSE(proc->kill()) << "a reaped child cannot be signalled";
  };
  runFor(io, flow(), 10s);

  auto missing = [&]() -> asio::awaitable<void> {
    std::vector<std::string> none;
    co_await runner.start("/nonexistent/qb-no-such-program", none, [](const std::string&) {});
  };
  EXPECT_THROW(runFor(io, missing(), 5s), std::system_error);
}

}  // namespace
}  // namespace qb
