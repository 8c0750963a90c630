#pragma once

// The small icons of the main screen's cards, drawn (a bare desktop has no
// icon theme): the download and upload arrows, the plan's speed, devices
// and validity; and a label that cuts its text with an ellipsis instead of
// growing past its box.

#include <QLabel>
#include <QPixmap>

namespace qb::app {

enum class MainIcon { south, north, speed, devices, eventAvailable };

// size × size logical pixels at the device pixel ratio given.
QPixmap mainIconPixmap(MainIcon icon, const QColor& color, int size, qreal devicePixelRatio);

// A QLabel whose text wraps onto at most `maxLines` lines (1: no wrap) and
// ends in "…" when it needs more; its width never asks for more than the
// layout gives.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text, int maxLines = 1, QWidget* parent = nullptr);

  // The text as drawn in the width it has now, its lines joined by blanks;
  // control characters read as blanks.
  QString shownText() const;
  bool elided() const;

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return _maxLines > 1; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QStringList _lines(int width) const;

  int _maxLines;
};

}  // namespace qb::app
