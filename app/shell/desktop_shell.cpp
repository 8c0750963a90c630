#include "app/shell/desktop_shell.hpp"

#include <QApplication>
#include <QMenu>
#include <QStyle>

#include "app/l10n/app_localizations.hpp"

namespace qb::app {

WindowShell::WindowShell(QWidget& window, std::function<bool()> trayAvailable, std::string language)
    : _window(window), _trayAvailable(std::move(trayAvailable)), _language(std::move(language)) {}

void WindowShell::start(bool background) {
  if (_trayAvailable && _trayAvailable()) {
    const auto& texts = lookupAppLocalizations(_language);
    _menu = std::make_unique<QMenu>();
    _menu->addAction(QString::fromUtf8(std::string(texts.text("openApp"))), &_window, [this] {
      _window.show();
      _window.raise();
    });
    _menu->addAction(QString::fromUtf8(std::string(texts.text("quit"))), qApp, &QApplication::quit);
    _tray = std::make_unique<QSystemTrayIcon>(_window.style()->standardIcon(QStyle::SP_ComputerIcon));
    _tray->setContextMenu(_menu.get());
    _tray->show();
    if (background) return;
  }
  _window.show();
}

}  // namespace qb::app
