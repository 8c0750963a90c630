/*
 * Shows a title, a value, a subtitle and a slider whose positions are the value times kSubSteps.
 * _moved turns a position back into a whole number and emits changed only when that differs from
 * _reported. The value label is written from the configuration alone, so the owner must answer
 * changed with update for the new number to appear.
 */
#include "app/ui/kit/slider_tile.hpp"

#include <QEvent>
#include <QGridLayout>
#include <QSignalBlocker>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

SliderTile::SliderTile(const SliderTileConfig& config, QWidget* parent)
    : QWidget(parent),
      _config(config),
      _title(new QLabel(this)),
      _value(new QLabel(this)),
      _subtitle(new QLabel(this)),
      _slider(new QSlider(Qt::Horizontal, this)),
      _reported(config.value) {
  _title->setObjectName(QStringLiteral("sliderTitle"));
  _value->setObjectName(QStringLiteral("sliderValue"));
  _subtitle->setObjectName(QStringLiteral("sliderSubtitle"));
  _slider->setObjectName(QStringLiteral("tuning-maxConnections"));
  _subtitle->setWordWrap(true);
  QFont big = _value->font();
  big.setBold(true);
  big.setPointSize(16);
  // Figures of equal width: Qt 6.4 cannot ask a font for them, and the
  // desktop's sans faces draw their digits so by default.
  _value->setFont(big);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(_title, 0, 0);
  grid->addWidget(_value, 0, 1, Qt::AlignRight);
  grid->addWidget(_subtitle, 1, 0, 1, 2);
  grid->addWidget(_slider, 2, 0, 1, 2);
  connect(_slider, &QSlider::valueChanged, this, &SliderTile::_moved);
  // Let go between two numbers: the slider settles on the reported one.
  connect(_slider, &QSlider::sliderReleased, this, [this] {
    // Blocked so that this snap does not count as another move by the user.
    QSignalBlocker quiet(_slider);
    _slider->setValue(static_cast<int>(_reported * kSubSteps));
  });
  connect(&KitLook::instance(), &KitLook::changed, this, &SliderTile::_restyle);
  _show();
}

void SliderTile::update(const SliderTileConfig& config) {
  _config = config;
  // The next move is compared with the owner's value, not with the last one emitted.
  _reported = config.value;
  _show();
}

void SliderTile::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) _restyle();
  QWidget::changeEvent(event);
}

void SliderTile::_moved(int position) {
  if (!_config.enabled) return;
  const std::int64_t value = sliderValue(static_cast<double>(position) / kSubSteps, _config.range);
  if (value == _reported) return;
  // Stored before the signal, so that a slot calling update has the last word on _reported.
  _reported = value;
  Q_EMIT changed(value);
}

void SliderTile::_restyle() {
  const ColorScheme scheme = appScheme();
  // Both are compared because the title is muted only while the tile is disabled.
  if (_styled == scheme && _styledEnabled == _config.enabled) return;
  _styled = scheme;
  _styledEnabled = _config.enabled;
  const QString muted = QStringLiteral("color: %1;").arg(cssColor(themeColors(scheme).onSurfaceVariant));
  const QString large = QStringLiteral("font-size: 12pt;");
  _title->setStyleSheet(_config.enabled ? large : muted + large);
  _subtitle->setStyleSheet(muted);
}

void SliderTile::_show() {
  _restyle();
  _title->setText(_config.title);
  _value->setText(QString::number(_config.value));
  _subtitle->setText(_config.subtitle);
  // Without the blocker, setRange could clamp the old position and _moved would report that as the
  // user's change.
  QSignalBlocker quiet(_slider);
  // The range comes before the value, since QSlider clips a value to the range it has at that
  // moment.
  _slider->setRange(static_cast<int>(_config.range.min * kSubSteps),
                    static_cast<int>(_config.range.max * kSubSteps));
  // One key or page step moves by a whole value, not by one of the finer positions.
  _slider->setSingleStep(kSubSteps);
  _slider->setPageStep(kSubSteps);
  _slider->setValue(static_cast<int>(_config.value * kSubSteps));
  _slider->setEnabled(_config.enabled);
  _slider->setAccessibleName(QString::number(_config.value));
}

}  // namespace qb::app
