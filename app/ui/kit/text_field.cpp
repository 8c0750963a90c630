/*
 * Builds a labelled text input from a line edit and four labels, and works out again what they
 * show when the state changes. Text and focus changes lead to _updateLabel(), which decides
 * between floating label and placeholder; text, hint, error and limit changes lead to
 * _updateLines(), which picks what stands below. _restyle() sets the colours for a new look, while
 * _styleLabel() also follows focus and error. The error label's text is itself the error state:
 * hasError() reads it, so it has to be set before the styling runs.
 */
#include "app/ui/kit/text_field.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

TextField::TextField(const QString& label, QWidget* parent)
    : QWidget(parent),
      _labelText(label),
      _label(new QLabel(this)),
      _edit(new QLineEdit(this)),
      _hint(new QLabel(this)),
      _error(new QLabel(this)),
      _counter(new QLabel(this)) {
  _label->setObjectName(QStringLiteral("fieldLabel"));
  _edit->setObjectName(QStringLiteral("fieldEdit"));
  _hint->setObjectName(QStringLiteral("fieldHint"));
  _error->setObjectName(QStringLiteral("fieldError"));
  _counter->setObjectName(QStringLiteral("fieldCounter"));
  // The floating label keeps its place when it stands inside the field, so
  // the field does not jump when it gets the focus.
  QSizePolicy keep = _label->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  _label->setSizePolicy(keep);
  _hint->setWordWrap(true);
  _error->setWordWrap(true);
  _counter->hide();
  _error->hide();
  _hint->hide();

  auto* lines = new QHBoxLayout;
  lines->setContentsMargins(12, 0, 12, 0);
  lines->addWidget(_hint, 1);
  lines->addWidget(_error, 1);
  lines->addWidget(_counter, 0, Qt::AlignRight | Qt::AlignTop);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(_label);
  column->addWidget(_edit);
  column->addLayout(lines);

  // Giving the focus to the whole field puts it in the line edit. The focus events then go to that
  // edit, which is why a filter on it is needed to hear of them.
  setFocusProxy(_edit);
  _edit->installEventFilter(this);
  connect(_edit, &QLineEdit::textEdited, this, &TextField::textEdited);
  connect(_edit, &QLineEdit::returnPressed, this, &TextField::returnPressed);
  // The label and the lines are brought up to date before the signal goes out, so a listener that
  // asks labelFloats() or counterText() gets the new state.
  connect(_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
    _updateLabel();
    _updateLines();
    Q_EMIT textChanged(text);
  });
  _updateLabel();
  connect(&KitLook::instance(), &KitLook::changed, this, &TextField::_restyle);
  _restyle();
}

void TextField::setText(const QString& text) {
  // Setting the same text again would still move the cursor to the end, which would disturb a user
  // whose typing is written back by a page.
  if (_edit->text() != text) _edit->setText(text);
}

void TextField::setLabel(const QString& label) {
  _labelText = label;
  _updateLabel();
}

void TextField::setHint(const QString& hint) {
  _hint->setText(hint);
  _updateLines();
}

void TextField::setError(const QString& error) {
  if (_error->text() == error) return;
  _error->setText(error);
  _edit->setProperty("error", !error.isEmpty());
  // A dynamic property takes effect in the style sheet only after a re-polish.
  _edit->style()->unpolish(_edit);
  _edit->style()->polish(_edit);
  _updateLines();
  _styleLabel();
}

void TextField::setMaxLength(int max, bool showCounter) {
  _edit->setMaxLength(max);
  _showCounter = showCounter;
  _updateLines();
}

void TextField::setLeadingIcon(const QIcon& icon) {
  if (_icon) _edit->removeAction(_icon);
  _icon = icon.isNull() ? nullptr : _edit->addAction(icon, QLineEdit::LeadingPosition);
}

bool TextField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    _updateLabel();
    if (event->type() == QEvent::FocusOut) Q_EMIT focusLeft();
  }
  return QWidget::eventFilter(watched, event);
}

void TextField::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) _restyle();
  QWidget::changeEvent(event);
}

void TextField::_updateLabel() {
  // An empty field without the focus shows the label as its placeholder. With the focus, or with
  // "a" in it, the placeholder is cleared and the label above shows instead.
  _floats = _edit->hasFocus() || !_edit->text().isEmpty();
  _label->setText(_labelText);
  _label->setVisible(_floats && !_labelText.isEmpty());
  _edit->setPlaceholderText(_floats ? QString() : _labelText);
  _styleLabel();
}

void TextField::_styleLabel() {
  // The primary colour while the field has the focus, the error colour
  // while it shows an error, else muted.
  const ThemeColors& c = themeColors(appScheme());
  const std::uint32_t color = hasError() ? c.error : _edit->hasFocus() ? c.primary : c.onSurfaceVariant;
  const QString sheet = QStringLiteral("color: %1; font-size: 9pt;").arg(cssColor(color));
  // This runs on each text change through _updateLabel(); comparing first spares the label a new
  // style sheet when the colour is the same.
  if (_label->styleSheet() != sheet) _label->setStyleSheet(sheet);
}

void TextField::_updateLines() {
  const bool error = !_error->text().isEmpty();
  _error->setVisible(error);
  _hint->setVisible(!error && !_hint->text().isEmpty());
  // 32767 is QLineEdit's own default limit, so a field with no limit set shows no counter even
  // when one was asked for.
  const bool counter = _showCounter && _edit->maxLength() < 32767;
  _counter->setVisible(counter);
  if (counter) _counter->setText(QStringLiteral("%1/%2").arg(_edit->text().size()).arg(_edit->maxLength()));
}

void TextField::_restyle() {
  const ColorScheme scheme = appScheme();
  // Palette events can come many times within one look; only a new look or a change of the enabled
  // state gets past here.
  if (_styled == scheme && _styledEnabled == isEnabled()) return;
  _styled = scheme;
  _styledEnabled = isEnabled();
  const ThemeColors& c = themeColors(scheme);
  const QString muted = QStringLiteral("color: %1;").arg(cssColor(c.onSurfaceVariant));
  _styleLabel();
  _hint->setStyleSheet(muted);
  _counter->setStyleSheet(muted);
  _error->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(c.error)));
}

}  // namespace qb::app
