#pragma once

// What an action button shows while its call runs: the button stays in
// place, disabled, and a small circular spinner (22 by 22 logical pixels,
// stroke 2.5, in the colour of the button's text) stands where its label
// was. The spinner is one accessible element; its label is handed in by
// the page in the page's language ("Working…").

#include <QPushButton>
#include <QVariantAnimation>

namespace qb::app {

class BusySpinner : public QWidget {
  Q_OBJECT

 public:
  explicit BusySpinner(QWidget* parent = nullptr);

  QSize sizeHint() const override { return {22, 22}; }
  void setColor(const QColor& color);
  // Turns only while shown.
  bool spinning() const { return _turn.state() == QAbstractAnimation::Running; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QVariantAnimation _turn;
  QColor _color;
  double _angle = 0.0;
};

class BusyButton : public QPushButton {
  Q_OBJECT

 public:
  explicit BusyButton(const QString& text = {}, QWidget* parent = nullptr);

  // Busy disables the button and shows the spinner instead of the label;
  // not busy gives back the label and the enabled state the page set.
  void setBusy(bool busy);
  bool busy() const noexcept { return _busy; }
  // The page's own wish; while busy the button stays disabled whatever it is.
  void setActionEnabled(bool enabled);
  bool actionEnabled() const noexcept { return _actionEnabled; }
  // The filled look of the main action (the theme's style sheet).
  void setFilled(bool filled);
  void setBusyLabel(const QString& label);
  BusySpinner* spinner() const noexcept { return _spinner; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place();

  BusySpinner* _spinner;
  bool _busy = false;
  bool _actionEnabled = true;
};

}  // namespace qb::app
