#pragma once

// An on/off switch: a rounded track with a thumb that slides to the right
// (and the track fills with the primary colour) when on. A checkable
// button, so `toggled` and the keyboard's space work as for a check box.

#include <QAbstractButton>
#include <QVariantAnimation>

namespace qb::app {

class Switch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit Switch(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  // Where the thumb stands: 0 off, 1 on, between while it slides.
  double thumbPosition() const noexcept { return _position; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVariantAnimation _slide;
  double _position = 0.0;
};

}  // namespace qb::app
