#pragma once

// The desktop shell as start-up needs it: it shows the window, or, started
// with "--background" on a desktop with a tray host, keeps it hidden behind
// a tray icon whose menu opens it again or quits. Without a tray host the
// window always shows, so a user can always reach the app.

#include <QAction>
#include <QMenu>
#include <QStringList>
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
  // The tray's language ("en" or "ro") changed with the settings; the tray
  // renders again in it.
  virtual void languageChanged(const std::string& language) { (void)language; }
};

class WindowShell : public DesktopShell {
 public:
  // `trayAvailable` is asked once, at start; `language` is the app's ("en"
  // or "ro") for the tray menu.
  WindowShell(QWidget& window, std::function<bool()> trayAvailable, std::string language);
  void start(bool background) override;
  void languageChanged(const std::string& language) override;
  bool hasTray() const noexcept { return _tray != nullptr; }
  // The tray menu's entries as last rendered; empty without a tray.
  QStringList menuTexts() const;

 private:
  // Sets the menu's texts in the current language.
  void _render();

  QWidget& _window;
  std::function<bool()> _trayAvailable;
  std::string _language;
  std::unique_ptr<QSystemTrayIcon> _tray;
  std::unique_ptr<QMenu> _menu;
  QAction* _open = nullptr;
  QAction* _quit = nullptr;
};

}  // namespace qb::app
