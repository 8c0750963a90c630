#pragma once

// Chips: small rounded buttons that wrap onto further rows when the row is
// full (FlowLayout). ChipFlow holds a set of them; a chip may be checkable
// (a filter or a choice) or a plain action.

#include <QLayout>
#include <QList>
#include <QPushButton>
#include <QWidget>
#include <optional>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

// Items left to right, wrapping to a new row when the next does not fit;
// its height follows its width.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(_items.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int _arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> _items;
  int _gap;
};

// Styled by the ChipFlow that holds it.
class Chip : public QPushButton {
  Q_OBJECT

 public:
  explicit Chip(const QString& text, bool checkable, QWidget* parent = nullptr);
};

class ChipFlow : public QWidget {
  Q_OBJECT

 public:
  explicit ChipFlow(QWidget* parent = nullptr);

  // A chip with the object name `key`.
  Chip* addChip(const QString& key, const QString& text, bool checkable = false);
  Chip* chip(const QString& key) const;
  QList<Chip*> chips() const;

 Q_SIGNALS:
  void chipClicked(const QString& key);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _restyle();

  FlowLayout* _flow;
  std::optional<ColorScheme> _styled;
};

}  // namespace qb::app
