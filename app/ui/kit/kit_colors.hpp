#pragma once

// Which of the app's two looks a widget is drawn in, read from the colours
// the theme put in force: the app's palette is the theme's one output, so a
// kit widget follows a change of look without being handed the theme.

#include <QObject>
#include <QPalette>
#include <QString>
#include <cstdint>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

// Dark when the page background's relative lightness is below one half.
// Plain arithmetic; mid-transition the look turns where the blend crosses.
ColorScheme schemeOfBackground(std::uint32_t argb);

// The look of a palette (its window colour) and that look's colour roles.
ColorScheme schemeOf(const QPalette& palette);
const ThemeColors& kitColors(const QPalette& palette);

// The look of the app's palette. Widgets that style themselves read this,
// not their own palette, which their style sheet changes; and restyle only
// when it differs from the look they were styled for, since a style sheet
// set from a palette change raises another palette change.
ColorScheme appScheme();

// Tells the widgets that style themselves of a new app palette. A widget
// with a style sheet of its own has a palette of its own too, so Qt sends
// it no palette change; this hears the application's one event instead.
class KitLook : public QObject {
  Q_OBJECT

 public:
  static KitLook& instance();

 Q_SIGNALS:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  KitLook();
};

// "#AARRGGBB" for style sheets.
QString cssColor(std::uint32_t argb);

}  // namespace qb::app
