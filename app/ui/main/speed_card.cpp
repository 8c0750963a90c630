#include "app/ui/main/speed_card.hpp"

namespace qb::app {

SpeedChart::SpeedChart(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("speedChart")); }
void SpeedChart::setSamples(const std::vector<SpeedSample>& samples, double windowMax) {
  _samples = samples;
  _scale = chartScale(windowMax);
}
QString SpeedChart::scaleLabel() const { return QString::fromStdString(chartScaleLabel(_scale)); }
void SpeedChart::setChartHeight(int height) { setMinimumHeight(height); }
void SpeedChart::paintEvent(QPaintEvent*) {}
void SpeedChart::changeEvent(QEvent* event) { QWidget::changeEvent(event); }

SpeedCard::SpeedCard(const AppLocalizations& texts, QWidget* parent)
    : Card(parent),
      _texts(&texts),
      _columns(new QWidget(this)),
      _downLabel(new QLabel(this)),
      _downCurrent(new QLabel(this)),
      _downAverage(new QLabel(this)),
      _downPeak(new QLabel(this)),
      _downBytes(new QLabel(this)),
      _upLabel(new QLabel(this)),
      _upCurrent(new QLabel(this)),
      _upAverage(new QLabel(this)),
      _upPeak(new QLabel(this)),
      _upBytes(new QLabel(this)),
      _chart(new SpeedChart(this)),
      _caption(new QLabel(this)) {
  setObjectName(QStringLiteral("speedCard"));
}
void SpeedCard::setStatus(const VpnStatus& status) { _status = status; }
void SpeedCard::setSpeed(const SpeedView& view) { _view = view; }
void SpeedCard::setDense(bool dense) { _dense = dense; }
void SpeedCard::setChartHeight(int height) { _chart->setChartHeight(height); }
void SpeedCard::setCaptionShown(bool shown) { _captionShown = shown; }
void SpeedCard::setLocalizations(const AppLocalizations& texts) { _texts = &texts; }
void SpeedCard::_show() {}

LiveSpeed::LiveSpeed(const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent),
      _texts(&texts),
      _down(new QWidget(this)),
      _up(new QWidget(this)),
      _downRate(new QLabel(_down)),
      _upRate(new QLabel(_up)) {
  _down->setObjectName(QStringLiteral("popoverDown"));
  _up->setObjectName(QStringLiteral("popoverUp"));
}
void LiveSpeed::setState(VpnState state) { _state = state; }
void LiveSpeed::setSpeed(const SpeedView& view) { _view = view; }
void LiveSpeed::setLocalizations(const AppLocalizations& texts) { _texts = &texts; }
void LiveSpeed::_show() {}

}  // namespace qb::app
