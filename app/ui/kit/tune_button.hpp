#pragma once

// The settings button's "tune" icon (three sliders) on a 40 px round
// button, drawn in the look's text colour, with the theme's focus ring. A
// bare desktop has no icon theme to take it from.

#include <QAbstractButton>

namespace qb::app {

class TuneButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit TuneButton(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, 40}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace qb::app
