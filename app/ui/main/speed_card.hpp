#pragma once

// The live speed while connected: SpeedChart (the last 60 seconds of both
// directions over a grid, with the scale's label), SpeedCard (the two
// columns of figures over the chart, then the caption) and LiveSpeed (the
// popover's row of the two current rates). They read the speed meter's
// view and the engine status; the figures come from speed_card_model.

#include <QLabel>
#include <QWidget>
#include <tuple>
#include <vector>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/kit/card.hpp"
#include "app/ui/main/speed_card_model.hpp"

namespace qb::app {

class SpeedChart : public QWidget {
  Q_OBJECT

 public:
  explicit SpeedChart(QWidget* parent = nullptr);

  // Repaints only when the scale or the samples' count or newest sample
  // changed (or a colour, on a change of look).
  void setSamples(const std::vector<SpeedSample>& samples, double windowMax);
  double scale() const noexcept { return _scale; }
  QString scaleLabel() const;
  const std::vector<SpeedSample>& samples() const noexcept { return _samples; }
  // The least height; 0 fills what the parent gives.
  void setChartHeight(int height);
  // How often the chart asked for a repaint (its own, not its parent's).
  int repaintRequests() const noexcept { return _requests; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::vector<SpeedSample> _samples;
  double _scale = kLeastChartScale;
  int _requests = 0;
};

class SpeedCard : public Card {
  Q_OBJECT

 public:
  explicit SpeedCard(const AppLocalizations& texts, QWidget* parent = nullptr);

  void setStatus(const VpnStatus& status);
  void setSpeed(const SpeedView& view);
  void setDense(bool dense);
  void setChartHeight(int height);
  void setCaptionShown(bool shown);
  void setLocalizations(const AppLocalizations& texts);
  SpeedChart* chart() const noexcept { return _chart; }
  // How often the card drew its two icons (on a change of look or scale).
  int iconDraws() const noexcept { return _iconDraws; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  struct Column;
  void _show();

  const AppLocalizations* _texts;
  VpnStatus _status;
  SpeedView _view;
  // The colours and pixel ratio the icons were drawn in: a status or a
  // sample a second changes neither, so the icons stay as they are.
  std::tuple<QRgb, QRgb, qreal> _iconInk{0, 0, 0};
  int _iconDraws = 0;
  bool _dense = false;
  bool _captionShown = true;
  QWidget* _columns;
  QLabel* _downLabel;
  QLabel* _downCurrent;
  QLabel* _downAverage;
  QLabel* _downPeak;
  QLabel* _downBytes;
  QLabel* _upLabel;
  QLabel* _upCurrent;
  QLabel* _upAverage;
  QLabel* _upPeak;
  QLabel* _upBytes;
  SpeedChart* _chart;
  QLabel* _caption;
};

class LiveSpeed : public QWidget {
  Q_OBJECT

 public:
  explicit LiveSpeed(const AppLocalizations& texts, QWidget* parent = nullptr);

  void setState(VpnState state);
  void setSpeed(const SpeedView& view);
  void setLocalizations(const AppLocalizations& texts);
  int iconDraws() const noexcept { return _iconDraws; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _show();

  const AppLocalizations* _texts;
  VpnState _state = VpnState::disconnected;
  SpeedView _view;
  std::tuple<QRgb, qreal> _iconInk{0, 0};
  int _iconDraws = 0;
  QWidget* _down;
  QWidget* _up;
  QLabel* _downRate;
  QLabel* _upRate;
};

}  // namespace qb::app
