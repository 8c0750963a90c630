/*
 * Builds a row of checkable tool buttons whose exclusive group holds the choice; the object name
 * of the checked one is the current key. Clicks go out through currentChanged, while setCurrentKey
 * changes the choice silently. A change of look or palette rebuilds the style sheet, but only if
 * the colour scheme differs from the last one applied.
 */
#include "app/ui/kit/segmented_control.hpp"

#include <QEvent>
#include <QSignalBlocker>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent), _row(new QHBoxLayout(this)) {
  _row->setContentsMargins(0, 0, 0, 0);
  _row->setSpacing(0);
  _group.setExclusive(true);
  // buttonClicked answers to clicks and not to setChecked, so the first choice made in addSegment
  // emits nothing.
  connect(&_group, &QButtonGroup::buttonClicked, this,
          [this](QAbstractButton* button) { Q_EMIT currentChanged(button->objectName()); });
  connect(&KitLook::instance(), &KitLook::changed, this, &SegmentedControl::_restyle);
  _restyle();
}

QToolButton* SegmentedControl::addSegment(const QString& key, const QString& text) {
  auto* segment = new QToolButton(this);
  segment->setObjectName(key);
  segment->setText(text);
  segment->setCheckable(true);
  segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
  segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  segment->setProperty("segment", true);
  if (_group.buttons().isEmpty()) segment->setChecked(true);
  _group.addButton(segment);
  _row->addWidget(segment);
  return segment;
}

void SegmentedControl::setSegmentText(const QString& key, const QString& text) {
  if (auto* segment = findChild<QToolButton*>(key, Qt::FindDirectChildrenOnly)) segment->setText(text);
}

QString SegmentedControl::currentKey() const {
  // Null until the first segment is added, which gives an empty key.
  QAbstractButton* chosen = _group.checkedButton();
  return chosen ? chosen->objectName() : QString();
}

// An unknown key leaves the choice as it is.
void SegmentedControl::setCurrentKey(const QString& key) {
  if (auto* segment = findChild<QToolButton*>(key, Qt::FindDirectChildrenOnly)) {
    // Only the group's signals are blocked; it still unchecks the previous segment.
    QSignalBlocker quiet(&_group);
    segment->setChecked(true);
  }
}

void SegmentedControl::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) _restyle();
  QWidget::changeEvent(event);
}

void SegmentedControl::_restyle() {
  const ColorScheme scheme = appScheme();
  if (_styled == scheme) return;
  // Recorded before setStyleSheet, so a palette event raised by it finds the scheme already
  // applied and does not restyle again.
  _styled = scheme;
  const ThemeColors& c = themeColors(scheme);
  setStyleSheet(
      QStringLiteral("QToolButton[segment=\"true\"] { border: 1px solid %1; padding: 8px 12px;"
                     " border-radius: 0; background-color: transparent; color: %2; }"
                     "QToolButton[segment=\"true\"]:checked { background-color: %3; color: %4; }")
          .arg(cssColor(c.outline), cssColor(c.onSurface), cssColor(c.primary), cssColor(c.onPrimary)));
}

}  // namespace qb::app
