/*
 * Holds one page and a state label fed by the bridge's snapshots, and posts short notices over
 * itself. A notice asked for while hidden waits in a single slot until the next show event.
 */
#include "app/ui/root/app_window.hpp"

#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::app {

AppWindow::AppWindow(ViewStateBridge& bridge, QWidget* parent) : QWidget(parent), _state(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Quillbarrow VPN"));
  setObjectName(QStringLiteral("mainWindow"));
  _state->setObjectName(QStringLiteral("vpnState"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(_state);
  resize(420, 640);
  connect(&bridge, &ViewStateBridge::viewStateChanged, this, &AppWindow::_show);
}

void AppWindow::setPage(QWidget* page) {
  if (_page || !page) return;
  _page = page;
  page->setParent(this);
  // Index 0 puts the page above the label, and stretch 1 gives it the spare height. The cast holds
  // because the constructor installed a QVBoxLayout.
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, page, 1);
  // The page's screens show the state now; the line keeps it unseen.
  _state->hide();
  layout()->setContentsMargins(0, 0, 0, 0);
}

void AppWindow::showNotice(TextKey key) {
  if (isVisible()) return _postNotice(key);
  // One slot: a later notice replaces one still waiting.
  _pendingNotice = key;
}

void AppWindow::_postNotice(TextKey key) {
  // Looked up when posted, so a notice that waited appears in the language set meanwhile.
  const auto text = lookupAppLocalizations(_language).text(key);
  SnackBar::post(this, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

QString AppWindow::noticeText() const {
  const auto* snack = SnackBar::current(this);
  return snack ? snack->text() : QString();
}

void AppWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_pendingNotice) return;
  const TextKey key = *_pendingNotice;
  // Emptied before the timer runs, so a second show event does not post the notice again.
  _pendingNotice.reset();
  // After the show has placed the window, so the snack bar lies over it.
  QTimer::singleShot(0, this, [this, key] {
    if (isVisible()) _postNotice(key);
  });
}

void AppWindow::_show(const ViewSnapshot& snapshot) {
  _state->setText(QString::fromUtf8(std::string(name(snapshot->vpn.state))));
}

}  // namespace qb::app
