/*
 * Carries a signal from its handler to the event loop through a pipe. The constructor opens the
 * pipe, watches its read end and only then installs the handlers; onQuitSignal writes one byte,
 * the notifier wakes _readPipe, and that passes the signal's name to the callback.
 */
#include "app/runtime/quit_signals.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace qb::app {

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end, read by the handler: only async-signal-safe calls there.
std::atomic<int> gSignalPipe{-1};

extern "C" void onQuitSignal(int signal) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int fd = gSignalPipe.load();
  // A full pipe already holds enough to quit.
  if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
  }
  errno = saved;
}

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace

QuitSignals::QuitSignals(OnSignal onSignal) : _onSignal(std::move(onSignal)) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  // Without a pipe no handler is installed, so the quit signals keep the action they had.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
  _read = fds[0];
  _write = fds[1];
  gSignalPipe.store(_write);
  _notifier = std::make_unique<QSocketNotifier>(_read, QSocketNotifier::Read);
  QObject::connect(_notifier.get(), &QSocketNotifier::activated, _notifier.get(), [this] { _readPipe(); });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kQuitSignals) ::sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  // Defaults come back first, so no later signal enters the handler while the pipe is taken down;
  // the notifier goes before the descriptor it watches is closed.
  for (int signal : kQuitSignals) std::signal(signal, SIG_DFL);
  gSignalPipe.store(-1);
  _notifier.reset();
  if (_read >= 0) ::close(_read);
  if (_write >= 0) ::close(_write);
}

void QuitSignals::_readPipe() {
  unsigned char bytes[16];
  for (;;) {
    const ssize_t n = ::read(_read, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe gives -1 here instead of blocking the GUI thread.
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i)
      if (_onSignal) _onSignal(signalName(bytes[i]));
  }
}

void makeProcessUndumpable() noexcept { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace qb::app
