#pragma once

// The desktop shell: the main window and, beside it, the tray popover (a
// frameless, keep-above window off the task bar that holds the quick
// panel), the tray icon and menu over QSystemTrayIcon, and what minimising,
// closing, losing focus and clicking the tray icon do. The popover's place
// and the two modes are PopoverModes', the menu's entries TrayMenu's; the
// shell holds both. Every change of the windows runs on one serial chain,
// so changes never overlap. Lives on the GUI thread; what it needs of the
// core thread comes through `ShellHost`.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/popover_modes.hpp"
#include "app/desktop/tray_menu.hpp"
#include "app/desktop/tray_presenter.hpp"
#include "app/desktop/window_geometry.hpp"
#include "app/desktop/window_policy.hpp"
#include "app/runtime/view_state_bridge.hpp"

class QTimer;
class QWidget;

namespace qb::app {

// How long "--background" keeps the window hidden waiting for a tray host
// (one that comes with the panel at log-in), and how long a window hidden
// to a tray that went stays hidden waiting for it to come back (a panel
// restart). After it the window shows: an app nobody can reach is no use.
inline constexpr std::chrono::milliseconds kTrayGrace{5000};

// What the shell asks of the rest of the app. Each operation is called on
// the GUI thread and answers there; empty members do nothing.
struct ShellHost {
  // Whether a tray host is on the session bus (asked once, at start).
  std::function<void(std::function<void(bool)>)> checkTrayHost;
  // Follows the tray host from then on: `changed` runs with true when a
  // host's name comes on the bus and false when it goes, as long as the
  // returned object lives (the shell owns it). Empty: no watch.
  std::function<std::unique_ptr<QObject>(std::function<void(bool)> changed)> watchTrayHost;
  // The wait for a tray host before the window shows anyway.
  std::chrono::milliseconds trayGrace = kTrayGrace;
  // The tray's connection actions (the controller's quick actions).
  std::function<void()> toggle;
  std::function<void(ServerChoice)> useServer;
  // Disconnects before the quit, waiting at most 10 s; `done` runs in any
  // case.
  std::function<void(std::function<void()>)> disconnectForQuit;
  // The main window is being drawn (shown) or not (hidden, minimised): the
  // speed experiments read it.
  std::function<void(bool)> windowDrawn;
  // A line of the app log.
  std::function<void(const std::string&)> log;
  // Ends the app; by default the event loop's quit.
  std::function<void()> exit;
};

// The last left click on the tray icon, as the policy saw it.
struct TrayClickSeen {
  TrayClickAction action = TrayClickAction::ignore;
  std::optional<std::chrono::milliseconds> sinceBlurHide;
};

class DesktopShell : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void()>;

  // `language` and `server` are the settings' at start.
  DesktopShell(QWidget& window, ShellHost host, std::string language, ServerChoice server);
  ~DesktopShell() override;

  // Fits the window, asks for the tray host, renders the tray once and
  // shows the window (kept hidden with "--background" behind a tray);
  // `done` runs once started. Throws when the shell cannot start.
  virtual void start(bool background, Done done);
  // Puts the main window's showing on the chain; `done` runs after it.
  void showMainWindow(Done done = {});
  // Once: logs "quit from " and the cause, disconnects (at most 10 s), then
  // the tray and the windows go and the app ends. A second call does
  // nothing.
  void quit(std::string_view cause = "the tray menu");
  // The popover's place off or on the task bar, and its frame: no title
  // bar, keep-above, off the task bar, at `bounds`.
  void setSkipTaskbar(bool skip);
  void applyPopoverFrame(const Rect& bounds);

  // What the tray and the popover follow, from the start-up.
  void setViewState(const ViewSnapshot& snapshot);
  void setSettings(const std::string& language, ServerChoice server);
  void setLoggedIn(bool loggedIn);
  bool loggedIn() const { return _loggedIn; }
  // The quick panel shown in the popover; the popover owns it. Until one is
  // given a placeholder shows.
  void setPopoverContent(QWidget* content);
  // What makes the panel (through setPopoverContent) just before the
  // popover's first opening: a popover never opened holds no panel.
  void setPopoverContentMaker(std::function<void()> make);

  // A call on the shell channel: "reopen" shows the main window,
  // "hiddenToTray" is logged; anything else does nothing.
  void shellChannelCall(std::string_view method);

  // The events, as the windows and the tray deliver them.
  void onWindowMinimize();
  void onWindowBlur();
  // True when the close must be refused (the window hides instead).
  bool onWindowClose();
  void onTrayLeftClick();
  void onTrayMenuItemClick(std::string_view key);
  // A tray host came on the bus or went: the icon comes and goes with it.
  void onTrayHostChanged(bool present);

  ShellMode mode() const noexcept { return _popover.mode(); }
  bool trayAvailable() const noexcept { return _policy.trayAvailable; }
  bool quitting() const noexcept { return _quitting; }
  const std::optional<Rect>& normalBounds() const noexcept { return _popover.normalBounds(); }
  QWidget& window() noexcept { return _window; }
  QWidget& popover() noexcept;
  QSystemTrayIcon* tray() noexcept { return _tray.get(); }
  // The menu's entries as shown (separators left out); empty without tray.
  QStringList menuTexts() const;
  // How often the icon and the menu were sent to the tray service.
  int iconSends() const noexcept { return _iconSends; }
  int menuSends() const noexcept { return _menuSends; }
  const TrayClickSeen& lastTrayClick() const noexcept { return _lastClick; }

 Q_SIGNALS:
  void modeChanged(qb::app::ShellMode mode);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using Task = std::function<void()>;
  void _serial(Task task);
  void _runNextStep();
  void _run(const std::vector<WindowStep>& steps);
  void _fitMainWindow();
  // The window manager's frame around the main window once it was shown, a
  // guess before.
  FrameMargins _frameMargins() const;
  // The screens, their sizes and work areas are followed after the start:
  // the main window and an open popover fit them again (once per turn of
  // the event loop, however many changes came in it).
  void _watchScreens();
  void _screensChanged();
  void _refitToScreens();
  // The tray icon's bounds, none under a D-Bus tray (no geometry) or
  // without a tray.
  std::optional<Rect> _iconBounds() const;
  void _startTray();
  void _stopTray();
  // Shows the window after the grace time unless a tray came by then.
  void _armTrayGrace();
  void _showMainWindowNow();
  void _showPopover();
  void _loginChanged(bool loggedIn);
  void _renderSoon();
  void _renderTray();
  void _sendMenu(const std::vector<TrayMenuEntry>& entries);
  void _log(const std::string& line) const;
  // Tells the host when the app stops or starts being drawn: the main
  // window shown and not minimised, or the popover shown.
  void _noteDrawn();

  QWidget& _window;
  ShellHost _host;
  // The popover, its place and the two modes.
  PopoverModes _popover;
  std::unique_ptr<QSystemTrayIcon> _tray;
  // The tray icon's menu, made and ended with the icon.
  std::unique_ptr<TrayMenu> _menu;
  WindowPolicy _policy;
  std::optional<bool> _drawnTold;
  bool _quitting = false;
  bool _exited = false;
  bool _started = false;
  // What the watch saw before the start's own check answered.
  std::optional<bool> _hostSeenEarly;
  std::unique_ptr<QObject> _trayWatch;
  std::unique_ptr<QTimer> _trayGrace;
  std::deque<Task> _chain;
  bool _stepScheduled = false;
  bool _refitQueued = false;
  // What the tray follows.
  ViewSnapshot _view;
  std::string _language;
  ServerChoice _server;
  bool _loggedIn = false;
  TrayRenderState _trayState;
  int _iconSends = 0;
  int _menuSends = 0;
  TrayClickSeen _lastClick;
};

}  // namespace qb::app
