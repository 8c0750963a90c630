// The tray-host check through the real process runner against dbus-send
// stand-ins: replies that say yes and no, a yes with a failing exit, a
// program that is missing, one that hangs (killed and reaped at the limit,
// with what it started), one that floods its output and one that prints
// bytes that are not UTF-8.

#include "app/desktop/tray_host_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "process/system_command_runner.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;

TEST(TrayHostCheck, ParseNameHasOwner) {
  EXPECT_TRUE(
      parseNameHasOwner("method return time=1.5 sender=org.freedesktop.DBus -> destination=:1.3 serial=3 "
                        "reply_serial=2\n   boolean true\n"));
  EXPECT_TRUE(parseNameHasOwner("boolean true"));
  EXPECT_FALSE(parseNameHasOwner("method return time=1.5\n   boolean false\n"));
  EXPECT_FALSE(parseNameHasOwner(""));
  EXPECT_FALSE(parseNameHasOwner("boolean  true"));
  EXPECT_FALSE(parseNameHasOwner("Boolean True"));
  EXPECT_FALSE(parseNameHasOwner(std::string("boolean\0true", 12)));
}

class TrayHostStandIn : public ::testing::Test {
 protected:
  // A dbus-send stand-in of `body`, a shell script; its arguments go to a
  // file beside it.
  std::string standIn(const std::string& body) {
    const auto path = std::filesystem::path(dir.path()) / ("dbus-send-" + std::to_string(++scripts));
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << argsFile() << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string argsFile() const { return dir.path() + "/args"; }
  std::string pidFile() const { return dir.path() + "/pids"; }

  bool check(const std::string& program, std::chrono::seconds deadline = 10s) {
    return runFor(io, linuxTrayHostAvailable(runner, program), deadline);
  }

  boost::asio::io_context io;
  SystemCommandRunner runner;
  qb::testing::TempDir dir{"tray-host"};
  int scripts = 0;
};

TEST_F(TrayHostStandIn, AnswersAsTheReplySays) {
  struct Case {
    const char* what;
    std::string body;
    bool present;
  };
  const Case cases[] = {
      {"owner", "printf 'method return time=1 sender=org.freedesktop.DBus\\n   boolean true\\n'", true},
      {"no owner", "printf 'method return time=1\\n   boolean false\\n'", false},
      {"a yes, then a failing exit", "echo '   boolean true'; exit 1", false},
      {"killed by a signal", "echo '   boolean true'; kill -TERM $$", false},
      {"silent", "exit 0", false},
      {"a yes on standard error only", "echo '   boolean true' >&2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(standIn(c.body)), c.present);
  }
  std::ifstream args(argsFile());
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line,
            "--session --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher");
}

TEST_F(TrayHostStandIn, AMissingProgramIsNoTray) {
  EXPECT_FALSE(check(dir.path() + "/no-such-dbus-send"));
  const auto notExecutable = std::filesystem::path(dir.path()) / "plain-file";
  std::ofstream(notExecutable) << "boolean true\n";
  EXPECT_FALSE(check(notExecutable.string()));
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The ids the stand-in wrote, one a line.
std::vector<pid_t> readPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

TEST_F(TrayHostStandIn, AHangingRunIsKilledAndReapedAtTheLimit) {
  // A dbus-send waiting on a bus that never answers, with a child of its
  // own (as a wrapper would have) that must not outlive it either.
  const auto program = standIn("echo '   boolean true'\nsleep 60 &\necho $! >> '" + pidFile() +
                               "'\necho $$ >> '" + pidFile() + "'\nwait");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(check(program));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kTrayHostCheckLimit - 100ms);
  EXPECT_LT(took, kTrayHostCheckLimit + 2s);
  const auto pids = readPids(pidFile());
  ASSERT_EQ(pids.size(), 2U);
  // The stand-in is our child: gone (not a zombie) only once it was reaped.
  // Its own child is reaped by init, which may take a moment.
  EXPECT_TRUE(gone(pids[1])) << "the timed-out dbus-send is still there";
  for (int i = 0; i < 100 && !gone(pids[0]); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(pids[0])) << "what the timed-out dbus-send started is still there";
}

TEST_F(TrayHostStandIn, FloodsAndGarbageCountAsNoTray) {
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      // Past the runner's own cap: cut, and a cut reply is no reply.
      {"8 MiB then a yes", "head -c 8388608 /dev/zero | tr '\\000' 'x'; echo; echo '   boolean true'"},
      {"a yes then 8 MiB", "echo '   boolean true'; head -c 8388608 /dev/zero | tr '\\000' 'x'"},
      // Under the runner's cap, over the reply's.
      {"a yes in 100 KiB", "echo '   boolean true'; head -c 102400 /dev/zero | tr '\\000' 'x'"},
      {"a yes, then bytes that are not UTF-8", "printf '   boolean true\\n\\377\\376\\300\\n'"},
      {"bytes that are not UTF-8, then a yes", "printf '\\377\\376\\n   boolean true\\n'"},
      {"a yes with a NUL inside", "printf 'boolean\\000true\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(check(standIn(c.body)));
  }
  // A reply just under the cap still counts.
  EXPECT_TRUE(check(standIn("echo '   boolean true'; head -c 60000 /dev/zero | tr '\\000' 'x'")));
}

}  // namespace
}  // namespace qb::app
