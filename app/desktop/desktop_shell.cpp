/*
 * Ties the main window, the tray icon with its menu and the popover together, and decides which of
 * them the user sees. Window events, tray clicks and host callbacks come in here; a policy object
 * picks the reaction, and steps that change windows mostly go through one queue run from the event
 * loop, so they do not overlap. Tray updates take a separate path, where state changes are merged
 * into one queued render that sends only differences. start() must run first, since tray host
 * changes are merely remembered until it has finished, and once quitting begins later host changes
 * are ignored.
 */
#include "app/desktop/desktop_shell.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <string>
#include <utility>

#include "app/desktop/screen_geometry.hpp"
#include "app/desktop/tray_icons.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/runtime/first_frame.hpp"

namespace qb::app {

DesktopShell::DesktopShell(QWidget& window, ShellHost host, std::string language, ServerChoice server)
    : _window(window),
      _host(std::move(host)),
      _popover(
          window, [this](const std::vector<WindowStep>& steps) { _run(steps); },
          [this](ShellMode mode) { Q_EMIT modeChanged(mode); }),
      _language(std::move(language)),
      _server(server) {
  // quit() calls the exit hook without testing it, so a default is put in place here.
  if (!_host.exit) _host.exit = [] { QCoreApplication::quit(); };
}

DesktopShell::~DesktopShell() {
  // The watch goes first because its callback captures this object; the filters follow while the
  // popover they refer to still exists.
  _trayWatch.reset();
  _window.removeEventFilter(this);
  _popover.popover().removeEventFilter(this);
}

QWidget& DesktopShell::popover() noexcept { return _popover.popover(); }

void DesktopShell::_log(const std::string& line) const {
  if (_host.log) _host.log(line);
}

void DesktopShell::start(bool background, Done done) {
  // Installed before the window is shown here, so that its first show event already reaches
  // _noteDrawn().
  _window.installEventFilter(this);
  _popover.popover().installEventFilter(this);
  _fitMainWindow();
  _popover.setNormalBounds(rectOf(_window.geometry()));
  _watchScreens();
  // The watch starts before the check, so that a host coming between the
  // two is not missed.
  if (_host.watchTrayHost)
    _trayWatch = _host.watchTrayHost([this](bool present) {
      // Before the check has answered, a report is only remembered. finish prefers it to the
      // check's answer: if the check says false but the watch has reported true, the tray is
      // started.
      if (!_started) {
        _hostSeenEarly = present;
        return;
      }
      onTrayHostChanged(present);
    });
  auto finish = [this, background, done = std::move(done)](bool trayHost) {
    _started = true;
    if (_hostSeenEarly.value_or(trayHost)) _startTray();
    // Taken from the icon itself and not from trayHost, because _startTray() may fail and leave
    // none.
    _policy = WindowPolicy{_tray != nullptr, false};
    _log(std::string("desktop shell: tray ") + (_policy.trayAvailable ? "shown" : "unavailable"));
    // The popover's native window exists before its first opening, unmapped,
    // so that the opening costs no window creation. It is made after the
    // main window's first frame (the window's creation and its icon's
    // drawing at every size are no part of that frame), at once when the
    // window starts hidden.
    if (!background) {
      // The callback runs later, so a guarded pointer is used in case the popover has been
      // destroyed by then.
      runAfterFirstFrame(_window, [popover = QPointer<QWidget>(&_popover.popover())] {
        if (popover) popover->winId();
      });
    } else {
      _popover.popover().winId();
    }
    // Three outcomes: a foreground start shows the window, a background start with a tray shows
    // nothing, and a background start without one waits if a watch can still report a host, or
    // else shows the window at once.
    if (!background || _policy.trayAvailable) {
      if (!background) _window.show();
    } else if (_trayWatch) {
      // At log-in the panel often comes after the app: the window waits
      // for it a while.
      _armTrayGrace();
    } else {
      _window.show();
    }
    if (done) done();
  };
  if (!_host.checkTrayHost) return finish(false);
  _host.checkTrayHost(std::move(finish));
}

FrameMargins DesktopShell::_frameMargins() const {
  const QRect inner = _window.geometry();
  const QRect outer = _window.frameGeometry();
  // A hidden window, or one whose outer and inner rectangles are equal, gives no usable frame
  // size, so a guess stands in.
  if (!_window.isVisible() || outer == inner) return kFrameGuess;
  // QRect::right() and bottom() are one less than the true edge, but in both rectangles alike, so
  // the differences come out right: inner left 100 and outer left 90 give a margin of 10.
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

void DesktopShell::_fitMainWindow() {
  try {
    // Set before the displays are read, so the window has a minimum even when none is reported.
    _window.setMinimumSize(kWindowMinWidth, kWindowMinHeight);
    auto all = screenDisplays();
    if (!all) return;
    const Rect area = chooseDisplay(all->first, all->second, std::nullopt, DisplayArea::workArea);
    const FrameMargins frame = _frameMargins();
    const QRect inner = _window.geometry();
    const WindowFit fit = fitMainWindow(rectOf(inner).size(), area, frame);
    _window.setMinimumSize(fit.minimum.width, fit.minimum.height);
    const Rect bounds = rectOf(inner);
    // The frame is added to the size while the top left corner stays: 400x700 with margins of 1
    // left, 1 right, 30 top and 1 bottom is tested as 402x731.
    const Rect framed{bounds.left, bounds.top, bounds.right + frame.left + frame.right,
                      bounds.bottom + frame.top + frame.bottom};
    if (!fitsWorkArea(framed, area)) _window.setGeometry(qRectOf(fit.bounds));
  } catch (const std::exception& e) {
    qWarning("window sizing failed: %s", e.what());
  }
}

void DesktopShell::_watchScreens() {
  auto follow = [this](QScreen* screen) {
    // With this object as the connection's context, Qt drops the connection when the shell or the
    // screen is destroyed.
    QObject::connect(screen, &QScreen::geometryChanged, this, [this] { _screensChanged(); });
    QObject::connect(screen, &QScreen::availableGeometryChanged, this, [this] { _screensChanged(); });
    QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] { _screensChanged(); });
  };
  for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return;
  // The lambda keeps its own copy of follow, so a screen plugged in later is watched like those
  // present at the start.
  QObject::connect(app, &QGuiApplication::screenAdded, this, [this, follow](QScreen* screen) {
    follow(screen);
    _screensChanged();
  });
  QObject::connect(app, &QGuiApplication::screenRemoved, this, [this] { _screensChanged(); });
  QObject::connect(app, &QGuiApplication::primaryScreenChanged, this, [this] { _screensChanged(); });
}

void DesktopShell::_screensChanged() {
  // The first signal queues a refit and the others return until it runs, so a monitor change that
  // emits three signals in one go costs one refit. The flag is cleared before the refit, so a
  // change during it queues another.
  if (std::exchange(_refitQueued, true)) return;
  QTimer::singleShot(0, this, [this] {
    _refitQueued = false;
    _refitToScreens();
  });
}

void DesktopShell::_refitToScreens() {
  try {
    auto all = screenDisplays();
    if (!all) return;
    const Rect area = chooseDisplay(all->first, all->second, std::nullopt, DisplayArea::workArea);
    const FrameMargins frame = _frameMargins();
    const QRect inner = _window.geometry();
    const Size least = fitMainWindow(rectOf(inner).size(), area, frame).minimum;
    // The minimum is updated in both modes and before any move, since an old, larger minimum would
    // stop the window from shrinking to a smaller screen.
    _window.setMinimumSize(least.width, least.height);
    if (_popover.mode() == ShellMode::popover) {
      // In popover mode the popover controller does the refit; a maximized or full-screen window
      // is left alone, as its size is not its own.
      _popover.refit(area, frame, _iconBounds());
    } else if (!_window.isMaximized() && !_window.isFullScreen()) {
      const Rect bounds = rectOf(inner);
      const Rect fitted = refitWindowBounds(bounds, area, frame);
      if (fitted != bounds) _window.setGeometry(qRectOf(fitted));
    }
    _log("desktop shell: screens changed, work area " + std::to_string(area.width()) + "x" +
         std::to_string(area.height()));
  } catch (const std::exception& e) {
    qWarning("window sizing failed: %s", e.what());
  }
}

void DesktopShell::_startTray() {
  try {
    _tray = std::make_unique<QSystemTrayIcon>();
    _menu = std::make_unique<TrayMenu>([this](std::string_view key) { onTrayMenuItemClick(key); });
    _tray->setContextMenu(_menu->menu());
    _tray->setToolTip(QStringLiteral("Quillbarrow VPN"));
    QObject::connect(_tray.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason why) {
                       if (why == QSystemTrayIcon::Trigger) onTrayLeftClick();
                     });
    // Rendered directly and not through the queue, so the icon and menu are prepared before the
    // tray icon is shown.
    _trayState.requestRender(true);
    _renderTray();
    _tray->show();
  } catch (const std::exception& e) {
    _log(std::string("tray unavailable: ") + e.what());
    // Either both objects exist or neither does after a failure, so the rest of the class can take
    // a null _tray to mean that there is no tray.
    _tray.reset();
    _menu.reset();
  }
}

void DesktopShell::_stopTray() {
  // The menu after the icon: the icon's bus object still points at it.
  _tray.reset();
  _menu.reset();
  // Starting afresh keeps a later tray icon from being compared with what was sent to this one.
  _trayState = TrayRenderState{};
}

void DesktopShell::_armTrayGrace() {
  if (!_trayGrace) {
    _trayGrace = std::make_unique<QTimer>();
    _trayGrace->setSingleShot(true);
    QObject::connect(_trayGrace.get(), &QTimer::timeout, this, [this] {
      // The tray may have come, or quitting begun, while the timer ran. Starting a timer that is
      // already running begins the grace time again.
      if (_tray || _quitting) return;
      _log("desktop shell: no tray, window shown");
      _serial([this] { _showMainWindowNow(); });
    });
  }
  _trayGrace->start(_host.trayGrace);
}

void DesktopShell::onTrayHostChanged(bool present) {
  if (_quitting || !_started) return;
  // A repeated report changes nothing; a report of presence while no icon exists tries the tray
  // again.
  if (present == (_tray != nullptr)) return;
  if (present) {
    _startTray();
    if (_tray && _trayGrace) _trayGrace->stop();
  } else {
    _stopTray();
  }
  _policy.trayAvailable = _tray != nullptr;
  _log(std::string("desktop shell: tray ") + (_tray ? "shown" : "gone"));
  if (_tray) return;
  // Without a tray the popover has nothing to open from and a hidden window
  // no way back: the main window shows, at once or after the grace time.
  _serial([this] {
    // Tested again because the host may have returned while this task waited in the queue.
    if (_tray) return;
    if (_popover.mode() == ShellMode::popover && _popover.shown()) return _showMainWindowNow();
    if (!_window.isVisible()) _armTrayGrace();
  });
}

// The chain: one task per loop turn, in arrival order; a task that throws
// is logged and the next one runs.
void DesktopShell::_serial(Task task) {
  _chain.push_back(std::move(task));
  if (_stepScheduled) return;
  _stepScheduled = true;
  QTimer::singleShot(0, this, [this] { _runNextStep(); });
}

void DesktopShell::_runNextStep() {
  // Cleared before the task runs, so a task that queues another can schedule the next turn itself;
  // the test after the task then avoids a second timer.
  _stepScheduled = false;
  if (_chain.empty()) return;
  // Taken off the queue before it runs, so a task that throws is not repeated and one that adds
  // tasks does not disturb it.
  Task task = std::move(_chain.front());
  _chain.pop_front();
  try {
    task();
  } catch (...) {
    _log("window step failed: " + errorText(std::current_exception()));
  }
  if (!_chain.empty() && !_stepScheduled) {
    _stepScheduled = true;
    QTimer::singleShot(0, this, [this] { _runNextStep(); });
  }
}

void DesktopShell::_run(const std::vector<WindowStep>& steps) {
  for (WindowStep step : steps) {
    switch (step) {
      case WindowStep::restore:
        // Only the one bit is cleared, so a window both minimized and maximized comes back
        // maximized.
        _window.setWindowState(_window.windowState() & ~Qt::WindowMinimized);
        break;
      case WindowStep::unmaximize:
        _window.setWindowState(_window.windowState() & ~Qt::WindowMaximized);
        break;
      case WindowStep::maximize:
        _window.setWindowState(_window.windowState() | Qt::WindowMaximized);
        break;
      case WindowStep::hide:
        _window.hide();
        break;
    }
  }
}

void DesktopShell::showMainWindow(Done done) {
  _serial([this, done = std::move(done)] {
    _showMainWindowNow();
    if (done) done();
  });
}

void DesktopShell::_showMainWindowNow() {
  // Popover mode is left first, so the steps and the show that follow act on the main window in
  // its normal role.
  _popover.leave(_policy);
  _run(_policy.showSteps(_window.isMinimized()));
  _window.show();
  _window.raise();
  _window.activateWindow();
}

void DesktopShell::_showPopover() {
  // The popover is for logged-in users; others get the main window in its place.
  if (!_loggedIn) return _showMainWindowNow();
  _popover.open(_policy, _iconBounds());
}

std::optional<Rect> DesktopShell::_iconBounds() const {
  return _tray ? iconBoundsOf(_tray->geometry()) : std::nullopt;
}

void DesktopShell::setSkipTaskbar(bool skip) { _popover.setSkipTaskbar(skip); }

void DesktopShell::applyPopoverFrame(const Rect& bounds) { _popover.applyFrame(bounds); }

void DesktopShell::setPopoverContent(QWidget* content) { _popover.setContent(content); }

void DesktopShell::setPopoverContentMaker(std::function<void()> make) {
  _popover.setContentMaker(std::move(make));
}

void DesktopShell::onWindowMinimize() {
  _log("window minimize (mode " + std::string(name(mode())) + ")");
  // The steps are chosen now, with the present login state, but run from the queue, outside the
  // handling of the state change that caused them.
  auto steps = _policy.minimizeSteps(_loggedIn);
  if (steps.empty()) return;
  _serial([this, steps = std::move(steps)] { _run(steps); });
}

void DesktopShell::onWindowBlur() {
  // Queued like tray clicks, so a focus loss that arrives before a click is also handled before
  // it.
  _serial([this] { _popover.focusLost(); });
}

bool DesktopShell::onWindowClose() {
  _log("window close (mode " + std::string(name(mode())) + ", quitting " + (_quitting ? "true" : "false") +
       ")");
  // False lets the close go through, which quit() relies on for its own close() call. With a tray
  // the window is hidden instead, and true tells the event filter to swallow the event.
  if (_quitting || !_policy.trayAvailable) return false;
  _serial([this] { _window.hide(); });
  return true;
}

void DesktopShell::onTrayLeftClick() {
  _serial([this] {
    // Pressing the icon can itself take the focus from the popover. The time since that hide goes
    // to the policy, so that such a click can be told from a fresh one.
    const std::optional<std::chrono::milliseconds> since = _popover.takeSinceFocusHide();
    const ShellMode now = mode();
    // Visibility means that of the surface in use: the popover in popover mode, otherwise the main
    // window.
    const bool visible = now == ShellMode::popover ? _popover.shown() : _window.isVisible();
    const TrayClickAction action = _policy.onTrayLeftClick(_loggedIn, now, since, visible);
    _lastClick = TrayClickSeen{action, since};
    switch (action) {
      case TrayClickAction::showPopover:
        return _showPopover();
      case TrayClickAction::hidePopover:
        return _popover.hide();
      case TrayClickAction::showWindow:
        return _showMainWindowNow();
      case TrayClickAction::ignore:
        return;
    }
  });
}

void DesktopShell::onTrayMenuItemClick(std::string_view key) {
  const TrayMenuClick click = trayMenuClick(key, _quitting, _server);
  switch (click.command) {
    case TrayCommand::useServer:
      if (_host.useServer && click.server) _host.useServer(*click.server);
      return;
    case TrayCommand::openWindow:
      return showMainWindow();
    case TrayCommand::quickPanel:
      return _serial([this] {
        // Tray and login are tested when the task runs, not at the click, as either may change in
        // between.
        if (_policy.trayAvailable && _loggedIn) return _showPopover();
        _showMainWindowNow();
      });
    case TrayCommand::toggle:
      if (_host.toggle) _host.toggle();
      return;
    case TrayCommand::quit:
      return quit();
    case TrayCommand::none:
      return;
  }
}

void DesktopShell::shellChannelCall(std::string_view method) {
  if (method == "reopen") return showMainWindow();
  if (method == "hiddenToTray") _log("window hidden to the tray (mode " + std::string(name(mode())) + ")");
}

void DesktopShell::quit(std::string_view cause) {
  if (_quitting) return;
  // Set before the disconnect, which may finish later: a second quit returns above, and closing
  // the window is no longer turned into hiding it.
  _quitting = true;
  _log("quit from " + std::string(cause));
  auto finish = [this] {
    // Lets the host call finish more than once without a second exit.
    if (_exited) return;
    _exited = true;
    // Later, not now: a menu's own click may be what runs this.
    if (_tray) _tray.release()->deleteLater();
    if (_menu) _menu.release()->endLater();
    // release() has emptied both pointers by now, so code running during the hide and close finds
    // no tray.
    _popover.hide();
    _window.close();
    _host.exit();
  };
  if (!_host.disconnectForQuit) return finish();
  _host.disconnectForQuit(finish);
}

void DesktopShell::_loginChanged(bool loggedIn) {
  // A logout while the popover is open moves the user to the main window, as the popover is not
  // offered without a login.
  if (!loggedIn && _popover.mode() == ShellMode::popover && _popover.shown()) _showMainWindowNow();
}

void DesktopShell::setViewState(const ViewSnapshot& snapshot) {
  _view = snapshot;
  _renderSoon();
}

void DesktopShell::setSettings(const std::string& language, ServerChoice server) {
  _language = language;
  _server = server;
  _renderSoon();
}

void DesktopShell::setLoggedIn(bool loggedIn) {
  if (loggedIn == _loggedIn) return;
  _loggedIn = loggedIn;
  _renderSoon();
  _serial([this, loggedIn] { _loginChanged(loggedIn); });
}

// Every change of one loop turn costs one render, run right after the
// current work.
void DesktopShell::_renderSoon() {
  if (!_trayState.requestRender(_tray != nullptr)) return;
  // Being queued on this object, the call is dropped if the shell is destroyed first. Exceptions
  // are caught inside because they must not pass through Qt's event loop.
  QMetaObject::invokeMethod(
      this,
      [this] {
        try {
          _renderTray();
        } catch (const std::exception& e) {
          qWarning("tray update failed: %s", e.what());
        }
      },
      Qt::QueuedConnection);
}

void DesktopShell::_renderTray() {
  // Noted even when the tray has gone meanwhile, so the request counts as taken up.
  _trayState.renderStarted();
  if (!_tray) return;
  // Until the first snapshot arrives the tray shows the disconnected state.
  const VpnStatus status = _view ? _view->vpn : disconnectedStatus();
  const bool busy = _view && _view->busy;
  const TrayView view =
      TrayPresenter::present(busy, lookupAppLocalizations(_language), _loggedIn, _server, status);
  const TrayUpdate update = _trayState.diff(view);
  if (update.icon) {
    _tray->setIcon(trayIcon(*update.icon));
    ++_iconSends;
    // Recorded only after the icon is set, so a throw in between does not count it as sent.
    _trayState.iconSent(*update.icon);
  }
  if (update.menu) {
    _sendMenu(*update.menu);
    ++_menuSends;
    _trayState.menuSent(update.signature);
  }
}

void DesktopShell::_sendMenu(const std::vector<TrayMenuEntry>& entries) {
  if (_menu) _menu->show(entries);
}

QStringList DesktopShell::menuTexts() const { return _menu ? _menu->texts() : QStringList(); }

void DesktopShell::_noteDrawn() {
  const bool drawn = (_window.isVisible() && !_window.isMinimized()) || _popover.shown();
  // The host hears of changes only: hiding the main window while the popover is shown leaves the
  // value true and makes no call.
  if (_drawnTold == drawn) return;
  _drawnTold = drawn;
  if (_host.windowDrawn) _host.windowDrawn(drawn);
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  QWidget* popover = &_popover.popover();
  if ((watched == &_window || watched == popover) &&
      (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange))
    _noteDrawn();
  if (watched == &_window) {
    if (event->type() == QEvent::WindowStateChange && _window.isMinimized()) {
      onWindowMinimize();
    } else if (event->type() == QEvent::Close) {
      if (onWindowClose()) {
        // Ignoring the event tells Qt that the window stays open, and returning true keeps the
        // event from the window's own handler.
        event->ignore();
        return true;
      }
    }
  } else if (watched == popover && event->type() == QEvent::WindowDeactivate) {
    // Only the popover reacts to losing focus; the main window stays as it is.
    onWindowBlur();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace qb::app
