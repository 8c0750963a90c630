#include "app/ui/kit/text_button.hpp"

#include <QAbstractButton>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

namespace {

// The look a text button was last styled for, as an int.
constexpr const char* kStyledLook = "kitTextButtonLook";

void restyle(QAbstractButton* button) {
  // The app's look, not the button's palette: the style sheet changes that.
  const ColorScheme look = appScheme();
  button->setProperty(kStyledLook, static_cast<int>(look));
  const ThemeColors& c = themeColors(look);
  const QString width = QString::number(kFocusOutlineWidth) + QStringLiteral("px solid ");
  button->setStyleSheet(
      QStringLiteral("QAbstractButton { color: %1; background: transparent; border: %2transparent;"
                     " padding: 4px; }"
                     "QAbstractButton:focus { border: %2%3; }")
          .arg(cssColor(c.primary), width, cssColor(c.onSurface)));
}

}  // namespace

void styleTextButton(QAbstractButton* button) {
  const bool following = button->property(kStyledLook).isValid();
  restyle(button);
  if (following) return;
  QObject::connect(&KitLook::instance(), &KitLook::changed, button, [button] {
    // The palette changes on every step of a transition; the look once.
    if (button->property(kStyledLook).toInt() != static_cast<int>(appScheme())) restyle(button);
  });
}

}  // namespace qb::app
