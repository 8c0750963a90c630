/*
 * Stacks two labels in one window. The upper holds a text picked by the login flag and the
 * language, and changes only through the two setters, which both end in the same rendering step.
 * The lower holds the VPN state's name and follows the bridge's signal.
 */
#include "app/shell/app_window.hpp"

#include <QVBoxLayout>

#include "app/l10n/app_localizations.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::app {

AppWindow::AppWindow(ViewStateBridge& bridge, QWidget* parent)
    : QWidget(parent), _screen(new QLabel(this)), _state(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Quillbarrow VPN"));
  setObjectName(QStringLiteral("mainWindow"));
  _screen->setObjectName(QStringLiteral("screen"));
  _state->setObjectName(QStringLiteral("vpnState"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(_screen);
  layout->addWidget(_state);
  resize(420, 640);
  connect(&bridge, &ViewStateBridge::viewStateChanged, this, &AppWindow::_show);
}

void AppWindow::showRootView(bool initiallyLoggedIn) {
  _rootShown = true;
  _loggedIn = initiallyLoggedIn;
  _retranslate();
}

void AppWindow::setLanguage(const std::string& language) {
  _language = language;
  _retranslate();
}

void AppWindow::_retranslate() {
  // A language set before the root view is shown is only stored; showRootView then renders in it.
  if (!_rootShown) return;
  const auto& texts = lookupAppLocalizations(_language);
  auto text = _loggedIn ? texts.text("connectLabelConnect") : texts.text("loginSubmit");
  _screen->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void AppWindow::_show(const ViewSnapshot& snapshot) {
  _state->setText(QString::fromUtf8(std::string(name(snapshot->vpn.state))));
}

}  // namespace qb::app
