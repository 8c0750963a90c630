#pragma once

// The kit's text field: a label that floats above the text once the field
// has the focus or a text (until then it stands in the empty field), an
// optional leading icon, and under the field one line that is the error when
// there is one, else the hint, with a character counter at its right when
// the field has a length limit that shows one. The inner line edit is
// reachable for what the kit does not wrap (validators, echo mode).

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

class TextField : public QWidget {
  Q_OBJECT

 public:
  explicit TextField(const QString& label = {}, QWidget* parent = nullptr);

  QLineEdit* edit() const noexcept { return _edit; }
  QString text() const { return _edit->text(); }
  void setText(const QString& text);

  QString label() const { return _labelText; }
  void setLabel(const QString& label);
  QString hint() const { return _hint->text(); }
  void setHint(const QString& hint);
  // An empty text removes the error; while one is shown it takes the hint's
  // place and the field's border turns to the error colour.
  QString error() const { return _error->text(); }
  bool hasError() const { return !_error->text().isEmpty(); }
  void setError(const QString& error);
  // At most `max` characters; the counter ("3/32") only when `showCounter`.
  void setMaxLength(int max, bool showCounter);
  QString counterText() const { return _counter->isVisibleTo(this) ? _counter->text() : QString(); }
  void setLeadingIcon(const QIcon& icon);
  // Whether the label stands above the text (focus or text) or inside it.
  bool labelFloats() const { return _floats; }

 Q_SIGNALS:
  // Typed or pasted by the user.
  void textEdited(const QString& text);
  // Any change, also by setText.
  void textChanged(const QString& text);
  void returnPressed();
  void focusLeft();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _updateLabel();
  void _updateLines();
  void _restyle();
  void _styleLabel();

  QString _labelText;
  QLabel* _label;
  QLineEdit* _edit;
  QLabel* _hint;
  QLabel* _error;
  QLabel* _counter;
  QAction* _icon = nullptr;
  std::optional<ColorScheme> _styled;
  bool _styledEnabled = true;
  bool _floats = false;
  bool _showCounter = false;
};

}  // namespace qb::app
