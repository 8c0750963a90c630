#include "app/runtime/button_keys.hpp"

#include <QAbstractButton>
#include <QKeyEvent>

namespace qb::app {

bool ButtonKeys::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
  // Enter with Ctrl, Alt or Shift stays the page's.
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  auto* button = qobject_cast<QAbstractButton*>(watched);
  if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
  // A held key presses once.
  if (!key->isAutoRepeat()) button->click();
  return true;
}

}  // namespace qb::app
