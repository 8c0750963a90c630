/*
 * Puts the window behind a tray icon or shows it plainly, as decided once at start. The menu
 * exists only on the tray path, and the other methods test for it. Without it a language change is
 * just stored and the list of texts is empty.
 */
#include "app/shell/desktop_shell.hpp"

#include <QApplication>
#include <QMenu>
#include <QStyle>

#include "app/l10n/app_localizations.hpp"

namespace qb::app {

namespace {

QString textOf(const AppLocalizations& texts, TextKey key) {
  return QString::fromUtf8(std::string(texts.text(key)));
}

}  // namespace

WindowShell::WindowShell(QWidget& window, std::function<bool()> trayAvailable, std::string language)
    : _window(window), _trayAvailable(std::move(trayAvailable)), _language(std::move(language)) {}

void WindowShell::start(bool background) {
  if (_trayAvailable && _trayAvailable()) {
    _menu = std::make_unique<QMenu>();
    _open = _menu->addAction(QString(), &_window, [this] {
      _window.show();
      _window.raise();
    });
    _quit = _menu->addAction(QString(), qApp, &QApplication::quit);
    // Both actions begin with empty texts, and _render checks only the menu, so both pointers must
    // be set by now.
    _render();
    _tray = std::make_unique<QSystemTrayIcon>(_window.style()->standardIcon(QStyle::SP_ComputerIcon));
    // The icon does not take ownership; _menu keeps the menu alive.
    _tray->setContextMenu(_menu.get());
    _tray->show();
    if (background) return;
  }
  _window.show();
}

void WindowShell::languageChanged(const std::string& language) {
  _language = language;
  _render();
}

void WindowShell::_render() {
  if (!_menu) return;
  const auto& texts = lookupAppLocalizations(_language);
  _open->setText(textOf(texts, "openApp"));
  _quit->setText(textOf(texts, "quit"));
}

QStringList WindowShell::menuTexts() const {
  QStringList out;
  if (!_menu) return out;
  for (const auto* action : _menu->actions()) out << action->text();
  return out;
}

}  // namespace qb::app
