#pragma once

// A card: a rounded panel in the surface-container colour (the theme's
// style sheet draws frames with the "card" property) holding a column.

#include <QFrame>
#include <QVBoxLayout>

namespace qb::app {

class Card : public QFrame {
  Q_OBJECT

 public:
  explicit Card(QWidget* parent = nullptr);

  // The card's column, 16 logical pixels inside its edge.
  QVBoxLayout* body() const noexcept { return _body; }

 private:
  QVBoxLayout* _body;
};

}  // namespace qb::app
