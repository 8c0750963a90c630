/*
 * Joins a text field to the model that holds its rules. Each edit and focus loss goes to the
 * model, whose answer is then written back to the text, enabled state, hint and error.
 */
#include "app/ui/kit/int_field.hpp"

#include <QRegularExpressionValidator>

namespace qb::app {

IntField::IntField(const QString& fieldKey, const QString& label, const IntFieldConfig& config,
                   const AppLocalizations& texts, QWidget* parent)
    : TextField(label, parent), _model(config), _texts(&texts) {
  setObjectName(fieldKey);
  // Digits only, so no sign can be typed.
  edit()->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit()));
  edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  connect(this, &TextField::textEdited, this, &IntField::_edited);
  connect(this, &TextField::focusLeft, this, [this] {
    if (_model.focusLost()) _show();
  });
  _show();
}

void IntField::update(const IntFieldConfig& config) {
  _model.update(config);
  _show();
}

void IntField::setLocalizations(const AppLocalizations& texts) {
  // Only the address is kept, so the texts must outlive the field or be replaced here first.
  _texts = &texts;
  _show();
}

void IntField::_edited(const QString& text) {
  const auto report = _model.edited(text.toStdString());
  _show();
  // Sent last, since a receiver may call update() at once and change the model again.
  if (report) Q_EMIT changed(*report);
}

void IntField::_show() {
  setText(QString::fromStdString(_model.text()));
  setEnabled(_model.config().enabled);
  setHint(QString::fromStdString(_model.hintText(*_texts)));
  setError(QString::fromStdString(_model.errorText(*_texts)));
}

}  // namespace qb::app
