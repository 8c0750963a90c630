/*
 * Tags the frame for the style sheet and installs its padded column.
 */
#include "app/ui/kit/card.hpp"

namespace qb::app {

Card::Card(QWidget* parent) : QFrame(parent), _body(new QVBoxLayout(this)) {
  setProperty("card", true);
  _body->setContentsMargins(16, 16, 16, 16);
  _body->setSpacing(8);
}

}  // namespace qb::app
