#pragma once

// The header of the sign-up steps: OnbProgressDial, a ring of ticks around
// a track on which the arc grows clockwise from twelve o'clock, with the
// percentage in its middle; and OnbProgressBar, the dial beside the step's
// title. The arc animates over 600 ms; the number changes at once.

#include <QLabel>
#include <QVariantAnimation>
#include <QWidget>

#include "app/l10n/app_localizations.hpp"

class QHBoxLayout;
class QSpacerItem;

namespace qb::app {

class OnbProgressDial : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSize = 64;

  OnbProgressDial(int percentage, const AppLocalizations& texts, QWidget* parent = nullptr);

  // Before the first display the arc stands at its value; afterwards it
  // moves there. Below 1 the dial hides and takes no space.
  void setPercentage(int percentage);
  int percentage() const noexcept { return _percentage; }
  // The arc's value now, a fraction of the ring.
  double arcValue() const noexcept { return _arc; }
  bool animating() const { return _animation.state() == QAbstractAnimation::Running; }
  // Qt on Linux reports no reduced-motion wish; the owner may set one.
  void setReducedMotion(bool reduced) noexcept { _reducedMotion = reduced; }
  void setLocalizations(const AppLocalizations& texts);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _describe();

  const AppLocalizations* _texts;
  QLabel* _text;
  QVariantAnimation _animation;
  int _percentage = 0;
  double _arc = 0.0;
  bool _shownOnce = false;
  bool _reducedMotion = false;
};

class OnbProgressBar : public QWidget {
  Q_OBJECT

 public:
  OnbProgressBar(int percentage, const QString& title, const AppLocalizations& texts,
                 QWidget* parent = nullptr);

  void setPercentage(int percentage);
  void setTitle(const QString& title);
  OnbProgressDial* dial() const noexcept { return _dial; }
  QString title() const { return _title->text(); }
  // The gap between the dial and the title: 16 only when the dial shows.
  int gap() const;

 private:
  OnbProgressDial* _dial;
  QSpacerItem* _gap;
  QLabel* _title;
  QHBoxLayout* _row;
};

}  // namespace qb::app
