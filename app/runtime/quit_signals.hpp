#pragma once

// The signals that end a desktop session (SIGTERM from a logout or
// `systemd --user`, SIGINT from Ctrl-C, SIGHUP from a closed terminal) are
// turned into a call on the GUI thread, so the app quits the way the tray's
// Quit does: disconnect first, then tear down. The handler only writes the
// signal's number to a pipe; the GUI thread reads it. SIGPIPE is ignored, so
// a console reader that went away fails a write instead of ending the app.

#include <functional>
#include <memory>
#include <string_view>

class QSocketNotifier;

namespace qb::app {

class QuitSignals {
 public:
  // Told the signal's name ("SIGTERM", "SIGINT", "SIGHUP") on the GUI
  // thread, once for each signal that came.
  using OnSignal = std::function<void(std::string_view name)>;

  // One per process, made on the GUI thread before the event loop runs.
  explicit QuitSignals(OnSignal onSignal);
  // Puts the default handlers back.
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  void _readPipe();

  OnSignal _onSignal;
  int _read = -1;
  int _write = -1;
  std::unique_ptr<QSocketNotifier> _notifier;
};

// Makes the process's memory unreadable to other processes of the user and
// keeps it out of core dumps (the app holds the account's password).
void makeProcessUndumpable() noexcept;

}  // namespace qb::app
