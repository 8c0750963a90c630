#include "app/desktop/desktop_shell.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <string>
#include <utility>

#include "app/desktop/popover_window.hpp"
#include "app/desktop/screen_geometry.hpp"
#include "app/desktop/tray_icons.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/runtime/first_frame.hpp"

namespace qb::app {

namespace {

// All displays and the primary one; none without a screen.
std::optional<std::pair<std::vector<Display>, Display>> displays() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  return std::make_pair(displaysOf(QGuiApplication::screens()), displayOf(*primary));
}

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Takes the menu's entries out, its submenus' too, without deleting them:
// the toolkit frees the tray's bus item of an entry when the entry is
// removed, not when its menu is deleted. The entries go with the menu, their
// parent; one of them may be the click that runs this.
void detachTrayEntries(QMenu& menu) {
  const QList<QAction*> actions = menu.actions();
  for (QAction* action : actions) {
    if (QMenu* sub = action->menu<QMenu*>()) detachTrayEntries(*sub);
    menu.removeAction(action);
  }
}

void emptyTrayMenu(const std::unique_ptr<QMenu>& menu) {
  if (menu) detachTrayEntries(*menu);
}

}  // namespace

DesktopShell::DesktopShell(QWidget& window, ShellHost host, std::string language, ServerChoice server)
    : _window(window),
      _host(std::move(host)),
      _popover(std::make_unique<PopoverWindow>()),
      _language(std::move(language)),
      _server(server) {
  if (!_host.exit) _host.exit = [] { QCoreApplication::quit(); };
}

DesktopShell::~DesktopShell() {
  _trayWatch.reset();
  _window.removeEventFilter(this);
  if (_popover) _popover->removeEventFilter(this);
}

QWidget& DesktopShell::popover() noexcept { return *_popover; }

void DesktopShell::_log(const std::string& line) const {
  if (_host.log) _host.log(line);
}

void DesktopShell::start(bool background, Done done) {
  _window.installEventFilter(this);
  _popover->installEventFilter(this);
  _fitMainWindow();
  _normalBounds = rectOf(_window.geometry());
  _watchScreens();
  // The watch starts before the check, so that a host coming between the
  // two is not missed.
  if (_host.watchTrayHost)
    _trayWatch = _host.watchTrayHost([this](bool present) {
      if (!_started) {
        _hostSeenEarly = present;
        return;
      }
      onTrayHostChanged(present);
    });
  auto finish = [this, background, done = std::move(done)](bool trayHost) {
    _started = true;
    if (_hostSeenEarly.value_or(trayHost)) _startTray();
    _policy = WindowPolicy{_tray != nullptr, false};
    _log(std::string("desktop shell: tray ") + (_policy.trayAvailable ? "shown" : "unavailable"));
    // The popover's native window exists before its first opening, unmapped,
    // so that the opening costs no window creation. It is made after the
    // main window's first frame (the window's creation and its icon's
    // drawing at every size are no part of that frame), at once when the
    // window starts hidden.
    if (!background) {
      runAfterFirstFrame(_window, [popover = QPointer<QWidget>(_popover.get())] {
        if (popover) popover->winId();
      });
    } else {
      _popover->winId();
    }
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
  if (!_window.isVisible() || outer == inner) return kFrameGuess;
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

void DesktopShell::_fitMainWindow() {
  try {
    _window.setMinimumSize(kWindowMinWidth, kWindowMinHeight);
    auto all = displays();
    if (!all) return;
    const Rect area = chooseDisplay(all->first, all->second, std::nullopt, DisplayArea::workArea);
    const FrameMargins frame = _frameMargins();
    const QRect inner = _window.geometry();
    const WindowFit fit = fitMainWindow(rectOf(inner).size(), area, frame);
    _window.setMinimumSize(fit.minimum.width, fit.minimum.height);
    const Rect bounds = rectOf(inner);
    const Rect framed{bounds.left, bounds.top, bounds.right + frame.left + frame.right,
                      bounds.bottom + frame.top + frame.bottom};
    if (!fitsWorkArea(framed, area)) _window.setGeometry(qRectOf(fit.bounds));
  } catch (const std::exception& e) {
    qWarning("window sizing failed: %s", e.what());
  }
}

void DesktopShell::_watchScreens() {
  auto follow = [this](QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, this, [this] { _screensChanged(); });
    QObject::connect(screen, &QScreen::availableGeometryChanged, this, [this] { _screensChanged(); });
    QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] { _screensChanged(); });
  };
  for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return;
  QObject::connect(app, &QGuiApplication::screenAdded, this, [this, follow](QScreen* screen) {
    follow(screen);
    _screensChanged();
  });
  QObject::connect(app, &QGuiApplication::screenRemoved, this, [this] { _screensChanged(); });
  QObject::connect(app, &QGuiApplication::primaryScreenChanged, this, [this] { _screensChanged(); });
}

void DesktopShell::_screensChanged() {
  if (std::exchange(_refitQueued, true)) return;
  QTimer::singleShot(0, this, [this] {
    _refitQueued = false;
    _refitToScreens();
  });
}

void DesktopShell::_refitToScreens() {
  try {
    auto all = displays();
    if (!all) return;
    const Rect area = chooseDisplay(all->first, all->second, std::nullopt, DisplayArea::workArea);
    const FrameMargins frame = _frameMargins();
    const QRect inner = _window.geometry();
    const Size least = fitMainWindow(rectOf(inner).size(), area, frame).minimum;
    _window.setMinimumSize(least.width, least.height);
    if (_mode == ShellMode::popover) {
      // The window comes back to its normal bounds: those must fit.
      if (_normalBounds) _normalBounds = refitWindowBounds(*_normalBounds, area, frame);
      if (_popover->isVisible()) _placePopover();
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
    _menu = std::make_unique<QMenu>();
    _tray->setContextMenu(_menu.get());
    _tray->setToolTip(QStringLiteral("Quillbarrow VPN"));
    QObject::connect(_tray.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason why) {
                       if (why == QSystemTrayIcon::Trigger) onTrayLeftClick();
                     });
    _trayState.requestRender(true);
    _renderTray();
    _tray->show();
  } catch (const std::exception& e) {
    _log(std::string("tray unavailable: ") + e.what());
    _tray.reset();
    emptyTrayMenu(_menu);
    _menu.reset();
  }
}

void DesktopShell::_stopTray() {
  // The menu after the icon: the icon's bus object still points at it.
  _tray.reset();
  emptyTrayMenu(_menu);
  _menu.reset();
  _menuShown.clear();
  _trayState = TrayRenderState{};
}

void DesktopShell::_armTrayGrace() {
  if (!_trayGrace) {
    _trayGrace = std::make_unique<QTimer>();
    _trayGrace->setSingleShot(true);
    QObject::connect(_trayGrace.get(), &QTimer::timeout, this, [this] {
      if (_tray || _quitting) return;
      _log("desktop shell: no tray, window shown");
      _serial([this] { _showMainWindowNow(); });
    });
  }
  _trayGrace->start(_host.trayGrace);
}

void DesktopShell::onTrayHostChanged(bool present) {
  if (_quitting || !_started) return;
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
    if (_tray) return;
    if (_mode == ShellMode::popover && _popover->isVisible()) return _showMainWindowNow();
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
  _stepScheduled = false;
  if (_chain.empty()) return;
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

void DesktopShell::_setMode(ShellMode mode) {
  if (_mode == mode) return;
  _mode = mode;
  Q_EMIT modeChanged(mode);
}

void DesktopShell::_showMainWindowNow() {
  if (_mode == ShellMode::popover) {
    _setMode(ShellMode::window);
    _popover->hide();
    if (_normalBounds) _window.setGeometry(qRectOf(*_normalBounds));
    _run(_policy.leavePopoverSteps(_wasMaximized));
    _wasMaximized = false;
  }
  _run(_policy.showSteps(_window.isMinimized()));
  _window.show();
  _window.raise();
  _window.activateWindow();
}

void DesktopShell::_showPopover() {
  if (!_loggedIn) return _showMainWindowNow();
  // Made before the main window hides: a panel that fails to be made leaves
  // the window where it was.
  if (auto make = std::exchange(_makePopoverContent, {})) make();
  if (_mode == ShellMode::window) {
    const bool maximized = _window.isMaximized();
    const bool minimized = _window.isMinimized();
    // The normal rectangle of a maximised window is the one it comes back to.
    const QRect normal = maximized ? _window.normalGeometry() : _window.geometry();
    _run(_policy.enterPopoverSteps(maximized, minimized));
    _wasMaximized = maximized;
    if (_window.isVisible()) {
      if (normal.isValid()) _normalBounds = rectOf(normal);
      // The main window waits hidden, its pages intact, while the popover
      // shows.
      _window.hide();
    }
  }
  _placePopover();
  _setMode(ShellMode::popover);
  _popover->show();
  _popover->raise();
  _popover->activateWindow();
}

void DesktopShell::_placePopover() {
  // Under a D-Bus tray the icon has no geometry: the corner placement.
  const std::optional<Rect> icon = _tray ? iconBoundsOf(_tray->geometry()) : std::nullopt;
  auto all = displays();
  if (!all) throw std::runtime_error("no screen");
  const Rect area = chooseDisplay(all->first, all->second, icon, DisplayArea::workArea);
  const Rect frame = chooseDisplay(all->first, all->second, icon, DisplayArea::screenFrame);
  // A small screen at a large scale factor takes a shorter popover.
  const Size size = popoverSizeFor(area);
  applyPopoverFrame(Rect::of(popoverOrigin(frame, icon, area, size), size));
}

void DesktopShell::setSkipTaskbar(bool skip) { _popover->setSkipTaskbar(skip); }

void DesktopShell::applyPopoverFrame(const Rect& bounds) {
  setSkipTaskbar(true);
  _popover->setFixedSize(bounds.width(), bounds.height());
  _popover->setGeometry(qRectOf(bounds));
}

void DesktopShell::setPopoverContent(QWidget* content) { _popover->setContent(content); }

void DesktopShell::setPopoverContentMaker(std::function<void()> make) {
  _makePopoverContent = std::move(make);
}

void DesktopShell::onWindowMinimize() {
  _log("window minimize (mode " + std::string(name(_mode)) + ")");
  auto steps = _policy.minimizeSteps(_loggedIn);
  if (steps.empty()) return;
  _serial([this, steps = std::move(steps)] { _run(steps); });
}

void DesktopShell::onWindowBlur() {
  _serial([this] {
    // Hiding the popover takes its focus too: only a focus loss of the
    // shown popover is one it hides itself on.
    if (_mode != ShellMode::popover || !_popover->isVisible()) return;
    _lastBlurHide = std::chrono::steady_clock::now();
    _popover->hide();
  });
}

bool DesktopShell::onWindowClose() {
  _log("window close (mode " + std::string(name(_mode)) + ", quitting " + (_quitting ? "true" : "false") +
       ")");
  if (_quitting || !_policy.trayAvailable) return false;
  _serial([this] { _window.hide(); });
  return true;
}

void DesktopShell::onTrayLeftClick() {
  _serial([this] {
    std::optional<std::chrono::milliseconds> since;
    if (_lastBlurHide)
      since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    *_lastBlurHide);
    const bool visible = _mode == ShellMode::popover ? _popover->isVisible() : _window.isVisible();
    const TrayClickAction action = _policy.onTrayLeftClick(_loggedIn, _mode, since, visible);
    _lastClick = TrayClickSeen{action, since};
    _lastBlurHide.reset();
    switch (action) {
      case TrayClickAction::showPopover:
        return _showPopover();
      case TrayClickAction::hidePopover:
        return _popover->hide();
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
  if (method == "hiddenToTray") _log("window hidden to the tray (mode " + std::string(name(_mode)) + ")");
}

void DesktopShell::quit(std::string_view cause) {
  if (_quitting) return;
  _quitting = true;
  _log("quit from " + std::string(cause));
  auto finish = [this] {
    if (_exited) return;
    _exited = true;
    // Later, not now: a menu's own click may be what runs this.
    if (_tray) _tray.release()->deleteLater();
    emptyTrayMenu(_menu);
    if (_menu) _menu.release()->deleteLater();
    _popover->hide();
    _window.close();
    _host.exit();
  };
  if (!_host.disconnectForQuit) return finish();
  _host.disconnectForQuit(finish);
}

void DesktopShell::_loginChanged(bool loggedIn) {
  if (!loggedIn && _mode == ShellMode::popover && _popover->isVisible()) _showMainWindowNow();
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
  _trayState.renderStarted();
  if (!_tray) return;
  const VpnStatus status = _view ? _view->vpn : disconnectedStatus();
  const bool busy = _view && _view->busy;
  const TrayView view =
      TrayPresenter::present(busy, lookupAppLocalizations(_language), _loggedIn, _server, status);
  const TrayUpdate update = _trayState.diff(view);
  if (update.icon) {
    _tray->setIcon(trayIcon(*update.icon));
    ++_iconSends;
    _trayState.iconSent(*update.icon);
  }
  if (update.menu) {
    _sendMenu(*update.menu);
    ++_menuSends;
    _trayState.menuSent(update.signature);
  }
}

namespace {

// True when the menu holds the entries' shape: the same keys, separators,
// submenus and check items in the same order.
bool sameTrayShape(const QMenu& menu, const std::vector<TrayMenuEntry>& entries) {
  const QList<QAction*> actions = menu.actions();
  if (actions.size() != static_cast<qsizetype>(entries.size())) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TrayMenuEntry& entry = entries[i];
    const QAction* action = actions[static_cast<qsizetype>(i)];
    if (entry.separator != action->isSeparator()) return false;
    if (entry.separator) continue;
    if (action->objectName() != qtext(entry.key)) return false;
    const QMenu* sub = action->menu<QMenu*>();
    if ((sub != nullptr) != !entry.children.empty()) return false;
    if (sub && !sameTrayShape(*sub, entry.children)) return false;
    if (!sub && action->isCheckable() != entry.checked.has_value()) return false;
  }
  return true;
}

void updateTrayTexts(QMenu& menu, const std::vector<TrayMenuEntry>& entries) {
  const QList<QAction*> actions = menu.actions();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TrayMenuEntry& entry = entries[i];
    QAction* action = actions[static_cast<qsizetype>(i)];
    if (entry.separator) continue;
    if (action->text() != qtext(entry.label)) action->setText(qtext(entry.label));
    if (QMenu* sub = action->menu<QMenu*>()) {
      updateTrayTexts(*sub, entry.children);
      continue;
    }
    if (action->isEnabled() != entry.enabled) action->setEnabled(entry.enabled);
    if (entry.checked && action->isChecked() != *entry.checked) action->setChecked(*entry.checked);
  }
}

// Empties the menu; its submenus go with their items (taken out first, so
// that their bus items go too).
void clearTrayMenu(QMenu& menu) {
  std::vector<QMenu*> subs;
  for (QAction* action : menu.actions())
    if (QMenu* sub = action->menu<QMenu*>()) subs.push_back(sub);
  for (QMenu* sub : subs) detachTrayEntries(*sub);
  menu.clear();
  // Later, not now: a submenu's own click may be what runs this.
  for (QMenu* sub : subs) sub->deleteLater();
}

}  // namespace

void DesktopShell::_sendMenu(const std::vector<TrayMenuEntry>& entries) {
  // One menu for the tray's whole life, changed in place. Handing the tray a
  // new menu makes the toolkit replace the bus object that serves it, and a
  // tray host reading the old object at that moment read freed memory.
  if (!_menu) return;
  _menuShown = entries;
  if (sameTrayShape(*_menu, entries)) {
    updateTrayTexts(*_menu, entries);
    return;
  }
  clearTrayMenu(*_menu);
  std::function<void(QMenu&, const std::vector<TrayMenuEntry>&)> fill = [&](QMenu& into, const auto& list) {
    for (const TrayMenuEntry& entry : list) {
      if (entry.separator) {
        into.addSeparator();
      } else if (!entry.children.empty()) {
        QMenu* sub = into.addMenu(qtext(entry.label));
        sub->menuAction()->setObjectName(qtext(entry.key));
        fill(*sub, entry.children);
      } else {
        QAction* action = into.addAction(qtext(entry.label));
        action->setObjectName(qtext(entry.key));
        action->setEnabled(entry.enabled);
        if (entry.checked) {
          action->setCheckable(true);
          action->setChecked(*entry.checked);
        }
        // The toolkit flips a check item on its click, the chosen one too;
        // the checks follow the server setting alone, so they are put back
        // as sent and the render after a change of the setting moves them.
        QObject::connect(action, &QAction::triggered, this, [this, key = entry.key] {
          onTrayMenuItemClick(key);
          if (_menu) updateTrayTexts(*_menu, _menuShown);
        });
      }
    }
  };
  fill(*_menu, entries);
}

QStringList DesktopShell::menuTexts() const {
  QStringList out;
  if (!_menu) return out;
  for (const QAction* action : _menu->actions())
    if (!action->isSeparator()) out << action->text();
  return out;
}

void DesktopShell::_noteDrawn() {
  const bool drawn = (_window.isVisible() && !_window.isMinimized()) || (_popover && _popover->isVisible());
  if (_drawnTold == drawn) return;
  _drawnTold = drawn;
  if (_host.windowDrawn) _host.windowDrawn(drawn);
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((watched == &_window || watched == _popover.get()) &&
      (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange))
    _noteDrawn();
  if (watched == &_window) {
    if (event->type() == QEvent::WindowStateChange && _window.isMinimized()) {
      onWindowMinimize();
    } else if (event->type() == QEvent::Close) {
      if (onWindowClose()) {
        event->ignore();
        return true;
      }
    }
  } else if (watched == _popover.get() && event->type() == QEvent::WindowDeactivate) {
    onWindowBlur();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace qb::app
