#include "app/ui/main/connect_button.hpp"

namespace qb::app {

ConnectButton::ConnectButton(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("connectButton"));
}

void ConnectButton::setState(VpnState state) { _state = state; }
void ConnectButton::setLabel(const QString& label) { setAccessibleName(label); }
void ConnectButton::setDiameter(double diameter) { _diameter = diameter; }
double ConnectButton::shownDiameter() const noexcept { return _diameter; }
QSize ConnectButton::sizeHint() const { return {236, 236}; }
void ConnectButton::paintEvent(QPaintEvent*) {}
bool ConnectButton::hitButton(const QPoint& pos) const { return QAbstractButton::hitButton(pos); }
void ConnectButton::focusInEvent(QFocusEvent* event) { QAbstractButton::focusInEvent(event); }
void ConnectButton::focusOutEvent(QFocusEvent* event) { QAbstractButton::focusOutEvent(event); }
void ConnectButton::showEvent(QShowEvent* event) { QAbstractButton::showEvent(event); }
void ConnectButton::changeEvent(QEvent* event) { QAbstractButton::changeEvent(event); }
void ConnectButton::_sync() {}
void ConnectButton::_startChange() {}
ConnectButtonGeometry ConnectButton::_shownGeometry() const { return connectButtonGeometry(_diameter); }

ConnectedFor::ConnectedFor(const AppLocalizations& texts, VpnStatus::Time since, QWidget* parent)
    : QLabel(parent), _texts(&texts), _since(since) {
  setObjectName(QStringLiteral("connectedFor"));
}
void ConnectedFor::setSince(VpnStatus::Time since) { _since = since; }
void ConnectedFor::setLocalizations(const AppLocalizations& texts) { _texts = &texts; }
void ConnectedFor::setClock(Clock clock) { _clock = std::move(clock); }
void ConnectedFor::refresh() {}
void ConnectedFor::showEvent(QShowEvent* event) { QLabel::showEvent(event); }
void ConnectedFor::hideEvent(QHideEvent* event) { QLabel::hideEvent(event); }

}  // namespace qb::app
