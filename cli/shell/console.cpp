#include "cli/shell/console.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace qb::cli {

namespace {

// A line longer than this is not a user name or a password: refused rather
// than taken into memory without end.
constexpr std::size_t kMaxConsoleLine = 64 * 1024;

// Reads one line from standard input byte by byte (nothing is read past the
// line end, so a later read of the same stream starts on the next line).
std::optional<std::string> readRawLine() {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read standard input");
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') return line;
    if (line.size() >= kMaxConsoleLine) throw std::runtime_error("input line too long");
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

// The terminal settings noted before a secret read, for the SIGINT handler:
// Ctrl+C during the prompt must not leave the terminal without echo.
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalSaved = 0;

extern "C" void qbRestoreTerminalOnSignal(int sig) {
  if (gTerminalSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &_saved) != 0) return;
    gSavedTerminal = _saved;
    gTerminalSaved = 1;
    struct sigaction sa {};
    sa.sa_handler = qbRestoreTerminalOnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &_oldInt);
    ::sigaction(SIGTERM, &sa, &_oldTerm);
    ::sigaction(SIGHUP, &sa, &_oldHup);
    _active = true;
    struct termios quiet = _saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  ~EchoOff() {
    if (!_active) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &_saved);
    gTerminalSaved = 0;
    ::sigaction(SIGINT, &_oldInt, nullptr);
    ::sigaction(SIGTERM, &_oldTerm, nullptr);
    ::sigaction(SIGHUP, &_oldHup, nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct termios _saved {};
  struct sigaction _oldInt {};
  struct sigaction _oldTerm {};
  struct sigaction _oldHup {};
  bool _active = false;
};

}  // namespace

// Each line goes out at once: a watch read through a pipe or a file shows
// its lines as they come, not when the watch ends.
void SystemConsole::out(std::string_view text) { std::cout << text << std::endl; }

void SystemConsole::err(std::string_view text) { std::cerr << text << std::endl; }

bool SystemConsole::interactive() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> SystemConsole::readStdinLine() {
  auto line = readRawLine();
  if (!line) return line;
  std::erase(*line, '\r');
  return line;
}

std::optional<std::string> SystemConsole::prompt(std::string_view text, bool secret) {
  std::cout.flush();
  if (!secret) {
    std::cerr << text << std::flush;
    return readRawLine();
  }
  std::optional<std::string> line;
  {
    // The echo goes off before the prompt shows: a password typed the moment
    // it appears is never echoed.
    EchoOff quiet;
    std::cerr << text << std::flush;
    try {
      line = readRawLine();
    } catch (...) {
      // The echo comes back (by the guard) before the line end is written.
      std::cerr << std::endl;
      throw;
    }
  }
  std::cerr << std::endl;
  return line;
}

}  // namespace qb::cli
