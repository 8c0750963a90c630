#pragma once

// ConnectButton: the large round power button of the main screen and the
// popover. It draws the engine state and reports taps (`clicked`); the
// screen sets its label, its enabled flag and its diameter. While busy a
// ring pulses outward from its edge every 1400 ms; a new diameter or state
// eases in over 300 ms. Neither animation runs at rest.
//
// ConnectedFor: the "Connected for hh:mm:ss" line under the status detail,
// redrawn once a second while shown.

#include <QAbstractButton>
#include <QLabel>
#include <QTimer>
#include <QVariantAnimation>
#include <chrono>
#include <functional>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/main/connect_button_model.hpp"

namespace qb::app {

class ConnectButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ConnectButton(QWidget* parent = nullptr);

  void setState(VpnState state);
  VpnState state() const noexcept { return _state; }
  // The screen reader's name of the button; no text is drawn.
  void setLabel(const QString& label);
  QString label() const { return accessibleName(); }
  void setDiameter(double diameter);
  double diameter() const noexcept { return _diameter; }
  // The diameter drawn now: mid-change it lies between the old and new.
  double shownDiameter() const noexcept;
  // Takes the keyboard focus when the button first shows.
  void setAutofocus(bool autofocus) noexcept { _autofocus = autofocus; }

  // The pulse is on (while busy); it ticks only while the button shows, and
  // waits paused while it is hidden.
  bool pulsing() const { return _pulse.state() != QAbstractAnimation::Stopped; }
  bool pulseTicking() const { return _pulse.state() == QAbstractAnimation::Running; }
  double pulseProgress() const noexcept { return _progress; }
  bool changing() const { return _change.state() == QAbstractAnimation::Running; }
  bool focusedFlag() const noexcept { return _focused; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _sync();
  void _startChange();
  ConnectButtonGeometry _shownGeometry() const;

  VpnState _state = VpnState::disconnected;
  double _diameter = kConnectButtonBaseDiameter;
  double _fromDiameter = kConnectButtonBaseDiameter;
  ConnectButtonColors _fromColors{};
  QVariantAnimation _pulse;
  QVariantAnimation _change;
  double _progress = 0;
  double _changeT = 1;
  bool _focused = false;
  bool _autofocus = false;
  bool _shownOnce = false;
};

class ConnectedFor : public QLabel {
  Q_OBJECT

 public:
  using Clock = std::function<VpnStatus::Time()>;

  ConnectedFor(const AppLocalizations& texts, VpnStatus::Time since, QWidget* parent = nullptr);

  void setSince(VpnStatus::Time since);
  void setLocalizations(const AppLocalizations& texts);
  // The wall clock by default.
  void setClock(Clock clock);
  bool ticking() const { return _timer.isActive(); }
  // The text again from the clock: what each tick does.
  void refresh();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _fit();

  const AppLocalizations* _texts;
  VpnStatus::Time _since;
  Clock _clock;
  QTimer _timer;
  QSize _fixedSize;
};

}  // namespace qb::app
