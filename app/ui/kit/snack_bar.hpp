#pragma once

// A short message at the bottom of a window that goes away by itself. One
// at a time per window: a new one replaces the one shown. It lies over the
// page (a child of the window, raised), centred, at most 560 logical pixels
// wide, 16 above the bottom edge.

#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <optional>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

inline constexpr std::chrono::milliseconds kSnackBarDuration{4000};

class SnackBar : public QFrame {
  Q_OBJECT

 public:
  // Shows `text` over the window of `host` for `duration`. The snack bar
  // belongs to that window and is deleted when it goes.
  static SnackBar* post(QWidget* host, const QString& text,
                        std::chrono::milliseconds duration = kSnackBarDuration);
  // The snack bar shown on the window of `host`, or null.
  static SnackBar* current(const QWidget* host);

  QString text() const { return _text->text(); }
  // Goes at once.
  void dismiss();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  SnackBar(QWidget* window, const QString& text, std::chrono::milliseconds duration);
  void _place();
  void _restyle();

  QLabel* _text;
  QTimer _timer;
  std::optional<ColorScheme> _styled;
};

}  // namespace qb::app
