#pragma once

// A text button (a link, a section's toggle): the label in the look's
// primary colour on no background, with the theme's focus ring. The theme
// gives buttons the text colour of a filled button, which on no background
// is unreadable; so each text button takes this style, and takes it again
// at each change of look.

class QAbstractButton;

namespace qb::app {

void styleTextButton(QAbstractButton* button);

}  // namespace qb::app
