#pragma once

// A row of two to a few segments of which exactly one is chosen, as a
// compact alternative to radio buttons. Segments are named by keys, which
// are also their object names.

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <optional>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

class SegmentedControl : public QWidget {
  Q_OBJECT

 public:
  explicit SegmentedControl(QWidget* parent = nullptr);

  // The first segment added is chosen until another is.
  QToolButton* addSegment(const QString& key, const QString& text);
  void setSegmentText(const QString& key, const QString& text);
  QString currentKey() const;
  // Chooses without a `currentChanged`, as the owner's own value.
  void setCurrentKey(const QString& key);

 Q_SIGNALS:
  // The user chose another segment.
  void currentChanged(const QString& key);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _restyle();

  QButtonGroup _group;
  QHBoxLayout* _row;
  std::optional<ColorScheme> _styled;
};

}  // namespace qb::app
