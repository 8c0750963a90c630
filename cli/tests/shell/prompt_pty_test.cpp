// The real program's password prompt under a pseudo-terminal: echo is off
// while it reads and the terminal's settings are as before on every way out,
// Ctrl+C included.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace qb::cli {
namespace {

bool sameTerminal(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

struct PtyRun {
  int master = -1;
  pid_t pid = -1;
  std::string seen;

  PtyRun() {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      // Nothing of the caller's keyring, helper or passwords.
      const char* argv[] = {QB_CLI_BINARY, "login", "ann", nullptr};
      const char* envp[] = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QUILLBARROW_SOCKET=/nonexistent/sock",
                            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", nullptr};
      ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
  }
  ~PtyRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // Reads until `text` shows or 5 s pass.
  bool waitFor(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  termios terminal() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(master, &t), 0);
    return t;
  }
};

TEST(CliPromptPty, EchoIsOffWhileReadingAndRestoredOnEveryPath) {
  struct Case {
    const char* name;
    const char* send;  // what the user types at the prompt
    bool bySignal;
  };
  const Case cases[] = {
      {"an empty line", "\n", false},
      {"end of input", "\x04", false},
      {"Ctrl+C", "\x03", true},
  };
  for (const auto& c : cases) {
    PtyRun run;
    ASSERT_GT(run.pid, 0);
    // The terminal as the program found it (echo on).
    ASSERT_TRUE(run.waitFor("password for ann: ")) << c.name << ": " << run.seen;
    // While it waits, echo is off (turned off right after the prompt text
    // is out, so give it a moment).
    termios during = run.terminal();
    for (int i = 0; i < 500 && (during.c_lflag & ECHO); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      during = run.terminal();
    }
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << c.name;
    ASSERT_EQ(::write(run.master, c.send, std::strlen(c.send)), static_cast<ssize_t>(std::strlen(c.send)));
    if (!c.bySignal) {
      ASSERT_TRUE(run.waitFor("no password for ann given")) << c.name << ": " << run.seen;
    }
    // Settings right after the program is done with the terminal.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(run.pid, &status, WNOHANG);
      if (w == run.pid) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    termios after{};
    // The slave side may be gone once the program ended; the master still
    // gives the line's settings.
    ASSERT_EQ(::tcgetattr(run.master, &after), 0) << c.name;
    run.pid = -1;
    EXPECT_NE(after.c_lflag & ECHO, 0u) << c.name << ": echo is back";
    termios expected = during;
    expected.c_lflag |= ECHO;
    EXPECT_TRUE(sameTerminal(after, expected)) << c.name;
    if (c.bySignal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << c.name << " status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.name << " status " << status;
    }
  }
}

}  // namespace
}  // namespace qb::cli
