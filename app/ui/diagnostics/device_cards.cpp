/*
 * Keeps the two device lines on screen in step with their inputs. Both widgets store what their
 * setters receive and rebuild their labels in _show() from the model functions, so no text is
 * composed here. The state widget also passes each status to its session object, which decides
 * when to ask for capabilities; the answer comes back through a guarded callback and causes one
 * more _show(). The power widget uses show and hide events to start one refresh per opening.
 */
#include "app/ui/diagnostics/device_cards.hpp"

#include <QEvent>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/ui/diagnostics/card_paint.hpp"
#include "app/ui/diagnostics/diag_format.hpp"

namespace qb::app {

namespace {

// Labels start hidden, so a line takes no room before showDeviceText gives it text. Plain text
// format keeps markup characters in a value from being read as rich text.
QLabel* deviceLabel(const char* key, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(key));
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  markCardText(label, CardTone::secondary, true, false);
  label->hide();
  return label;
}

// Clearing as well as hiding leaves no stale text for a caller that reads the label. An empty
// string still counts as text; only a missing one hides the label.
void showDeviceText(QLabel* label, const std::optional<std::string>& text) {
  if (!text) {
    label->hide();
    label->clear();
    return;
  }
  label->setText(QString::fromStdString(*text));
  label->setAccessibleName(QString::fromStdString(diagAccessibleLabel(*text)));
  label->show();
}

QVBoxLayout* deviceColumn(QWidget* owner) {
  auto* column = new QVBoxLayout(owner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  return column;
}

}  // namespace

DiagnosticsDeviceState::DiagnosticsDeviceState(const AppLocalizations& texts, CpuCapsAsk ask, QWidget* parent)
    : QWidget(parent), _texts(&texts), _ask(std::move(ask)), _label(deviceLabel("diagDeviceState", this)) {
  deviceColumn(this)->addWidget(_label);
  followCardLook(this);
  _show();
}

void DiagnosticsDeviceState::setStatus(const VpnStatus& status) {
  _status = status;
  std::uint64_t round = 0;
  // onStatus comes first in the condition so that the session is followed even without an ask
  // function. It sets `round` only when it returns true, and the callback carries that number back
  // so that a late answer can be told from a current one.
  if (_session.onStatus(status, round) && _ask) {
    QPointer<DiagnosticsDeviceState> self(this);
    _ask(_life.guard([self, round](std::optional<AutoCpuCaps> caps) {
      if (!self) return;
      self->_session.answered(round, std::move(caps));
      self->_show();
    }));
  }
  // Runs whether or not a question went out: the sample is shown at once, and the answer redraws
  // the line later.
  _show();
}

void DiagnosticsDeviceState::_show() {
  const auto line = deviceStateShown(*_texts, _status, _session.caps());
  showDeviceText(_label, line);
  // Nothing to say takes no space either. Shown again only inside a parent:
  // a widget without one would open as a window of its own.
  if (!line) {
    hide();
  } else if (parentWidget()) {
    show();
  }
}

DiagnosticsDevicePower::DiagnosticsDevicePower(const AppLocalizations& texts, std::function<void()> refresh,
                                               QWidget* parent)
    : QWidget(parent),
      _texts(&texts),
      _refresh(std::move(refresh)),
      _line(deviceLabel("diagDevicePower", this)),
      _note(deviceLabel("diagDevicePowerAuto", this)) {
  auto* column = deviceColumn(this);
  column->addWidget(_line);
  column->addWidget(_note);
  followCardLook(this);
  _show();
}

void DiagnosticsDevicePower::setState(const DevicePowerState& state) {
  _state = state;
  _show();
}

void DiagnosticsDevicePower::setAutoTuning(bool autoTuning) {
  _autoTuning = autoTuning;
  _show();
}

void DiagnosticsDevicePower::showEvent(QShowEvent* event) {
  // One fresh reading per opening of the screen: a window restored from
  // the task bar is no new opening.
  if (!event->spontaneous() && !_refreshed) {
    _refreshed = true;
    if (_refresh) _refresh();
  }
  QWidget::showEvent(event);
}

void DiagnosticsDevicePower::hideEvent(QHideEvent* event) {
  // Only a hide made by the application rearms the refresh. Minimising arrives as a spontaneous
  // event and leaves the flag set, so restoring the window asks for nothing.
  if (!event->spontaneous()) _refreshed = false;
  QWidget::hideEvent(event);
}

void DiagnosticsDevicePower::_show() {
  const DevicePowerView view = devicePowerView(*_texts, _state, _autoTuning);
  showDeviceText(_line, view.line);
  showDeviceText(_note, view.note);
}

}  // namespace qb::app
