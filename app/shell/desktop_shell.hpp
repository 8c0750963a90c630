#pragma once

// The desktop shell as start-up needs it: it shows the window, or, started
// with "--background" on a desktop with a tray host, keeps it hidden behind
// a tray icon whose menu opens it again or quits. Without a tray host the
// window always shows, so a user can always reach the app.

#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace qb::app {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Throws when the shell cannot start; start-up goes on without it.
  virtual void start(bool background) = 0;
};

class WindowShell : public DesktopShell {
 public:
  // `trayAvailable` is asked once, at start; `language` is the app's ("en"
  // or "ro") for the tray menu.
  WindowShell(QWidget& window, std::function<bool()> trayAvailable, std::string language);
  void start(bool background) override;
  bool hasTray() const noexcept { return _tray != nullptr; }

 private:
  QWidget& _window;
  std::function<bool()> _trayAvailable;
  std::string _language;
  std::unique_ptr<QSystemTrayIcon> _tray;
  std::unique_ptr<QMenu> _menu;
};

}  // namespace qb::app
