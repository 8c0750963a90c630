/*
 * Draws a status block as a centred column: the title with an error mark, the detail, the time
 * since connecting, a note and an action button. setBlock stores the block and _render pushes it
 * into the child widgets, hiding the optional parts it lacks; _restyle sets the fonts and colours
 * that follow the look. Text is laid out by StatusTextLine, whose one line-breaking routine serves
 * both measuring and painting, so heights and drawn lines agree. Heights depend on the width
 * given, so a change of text or font has to reach the layout through updateGeometry.
 */
#include "app/ui/main/status_block_view.hpp"

#include <QAccessible>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/main/status_icons.hpp"

namespace qb::app {

namespace {

constexpr int kTitleLines = 3;
constexpr int kDetailLines = 3;
constexpr int kNoteTextLines = 3;
constexpr int kNoteDetailLines = 5;
constexpr int kNoteIcon = 18;
constexpr int kNotePadding = 10;
constexpr int kNoteGap = 8;
constexpr int kActionMinHeight = 48;
constexpr int kActionIcon = 18;
// The widest a line asks for; it takes less when its box is narrower.
constexpr int kPreferredWidth = 360;

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor toneColor(StatusTone tone, const QPalette& palette) {
  return QColor::fromRgba(statusToneArgb(tone, schemeOf(palette)));
}

QColor secondaryText(const QPalette& palette) {
  return QColor::fromRgba(kitColors(palette).onSurfaceVariant);
}

// The error mark before a failure's title.
class ErrorMark : public QWidget {
 public:
  explicit ErrorMark(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintStatusGlyph(p, StatusGlyph::error, QRectF(rect()), toneColor(StatusTone::error, palette()));
  }
};

// The outlined action button: its glyph and label, 3 wide in the text colour
// while focused, else 1.5 in the outline colour.
class ActionButton : public QPushButton {
 public:
  explicit ActionButton(QWidget* parent) : QPushButton(parent) {
    setMinimumHeight(kActionMinHeight);
    setCursor(Qt::PointingHandCursor);
    // Maximum lets the button be narrower than its hint but not wider, which is why the label may
    // have to be elided when painted.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  }
  void setKind(StatusActionKind kind) {
    _kind = kind;
    update();
  }

  QSize sizeHint() const override {
    const QFontMetrics m(font());
    // A label 60 wide asks for 60 + 18 + 8 + 40 = 126: label, icon, gap and 20 of padding at both
    // sides.
    return {m.horizontalAdvance(text()) + kActionIcon + 8 + 2 * 20, kActionMinHeight};
  }
  QSize minimumSizeHint() const override { return {kActionIcon + 2 * 20, kActionMinHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeColors& c = kitColors(palette());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = hasFocus();
    const qreal border = focused ? 3.0 : 1.5;
    // The pen is centred on the outline, so the box is drawn in by half the pen's width; without
    // this the 3 wide focus ring would be cut off at the edges.
    const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    p.setPen(QPen(QColor::fromRgba(focused ? c.onSurface : c.outline), border));
    p.setBrush(isDown() ? QColor::fromRgba(c.surfaceContainerHighest) : QColor(Qt::transparent));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    QColor ink = QColor::fromRgba(c.onSurface);
    if (!isEnabled()) ink.setAlphaF(0.4);
    const QFontMetrics m(font());
    // The room is what padding, icon and gap leave; icon and label are then centred as one group
    // by the width of the elided label. At width 126 the room is 60, and a label filling it gives
    // 86 in all and x = 20.
    const int room = width() - 2 * 20 - kActionIcon - 8;
    const QString label = m.elidedText(text(), Qt::ElideRight, std::max(0, room));
    const int wide = kActionIcon + 8 + m.horizontalAdvance(label);
    const int x = (width() - wide) / 2;
    paintStatusGlyph(p, glyphOf(_kind), QRectF(x, (height() - kActionIcon) / 2.0, kActionIcon, kActionIcon),
                     ink);
    p.setPen(ink);
    p.drawText(QRect(x + kActionIcon + 8, 0, wide - kActionIcon - 8, height()),
               Qt::AlignVCenter | Qt::AlignLeft, label);
  }

 private:
  StatusActionKind _kind = StatusActionKind::tryAgain;
};

}  // namespace

// ---- StatusTextLine -----------------------------------------------------------

StatusTextLine::StatusTextLine(int maxLines, QWidget* parent)
    : QWidget(parent), _maxLines(std::max(1, maxLines)) {
  // Layouts ask for heightForWidth only when the size policy says so; without the flag wrapped
  // lines would not get their height.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void StatusTextLine::setText(const QString& text) {
  // The same text leaves the layout alone. A new one can break into another number of lines, so
  // the geometry is announced beside the repaint.
  if (text == _text) return;
  _text = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void StatusTextLine::setAlignment(Qt::Alignment horizontal) {
  _alignment = horizontal & Qt::AlignHorizontal_Mask;
  update();
}

void StatusTextLine::setColor(const QColor& color) {
  _color = color;
  update();
}

QStringList StatusTextLine::_layoutLines(int width) const {
  QStringList out;
  // Empty text or no width gives no lines, which makes the height 0.
  if (_text.isEmpty() || width <= 0) return out;
  QTextLayout layout(_text, font());
  QTextOption option(_alignment);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  while (out.size() < _maxLines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    const bool last = out.size() == _maxLines - 1;
    const int end = line.textStart() + line.textLength();
    if (last && end < _text.size()) {
      // More text than lines: the rest of it, cut to the width with "…".
      const QString rest = _text.mid(line.textStart()).simplified();
      out << QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width);
    } else {
      // Trimming removes the space left at a break, which would shift a centred line.
      out << _text.mid(line.textStart(), line.textLength()).trimmed();
    }
  }
  layout.endLayout();
  return out;
}

int StatusTextLine::heightForWidth(int width) const {
  const QFontMetrics m(font());
  return static_cast<int>(_layoutLines(width).size()) * m.lineSpacing();
}

QSize StatusTextLine::sizeHint() const {
  const QFontMetrics m(font());
  // Two spare pixels keep text that fits on one line from wrapping through rounding. Text 700 wide
  // asks for 360 and the height of the lines it then breaks into.
  const int wide = std::min(kPreferredWidth, m.horizontalAdvance(_text) + 2);
  return {wide, heightForWidth(wide)};
}

QSize StatusTextLine::minimumSizeHint() const {
  const QFontMetrics m(font());
  return {std::min(m.averageCharWidth() * 4, sizeHint().width()), _text.isEmpty() ? 0 : m.lineSpacing()};
}

void StatusTextLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font());
  p.setPen(_color.isValid() ? _color : palette().color(QPalette::WindowText));
  const QFontMetrics m(font());
  int y = 0;
  for (const QString& line : _layoutLines(width())) {
    p.drawText(QRect(0, y, width(), m.lineSpacing()), _alignment | Qt::AlignVCenter, line);
    y += m.lineSpacing();
  }
}

void StatusTextLine::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

// ---- StatusNoteView -----------------------------------------------------------

StatusNoteView::StatusNoteView(QWidget* parent)
    : QWidget(parent),
      _text(new StatusTextLine(kNoteTextLines, this)),
      _detail(new StatusTextLine(kNoteDetailLines, this)) {
  _text->setObjectName(QStringLiteral("statusNoteText"));
  _detail->setObjectName(QStringLiteral("statusNoteDetail"));
  _text->setAlignment(Qt::AlignLeft);
  _detail->setAlignment(Qt::AlignLeft);
  QFont medium = font();
  medium.setWeight(QFont::Medium);
  _text->setFont(medium);
  QFont small = font();
  // A font sized in pixels reports a point size of -1; the lower bound of 6 keeps the size valid
  // then. 10 points become 8.6.
  small.setPointSizeF(std::max(6.0, font().pointSizeF() * 0.86));
  _detail->setFont(small);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void StatusNoteView::setNote(const StatusNote& note) {
  _note = note;
  setObjectName(qs(note.key));
  _text->setText(qs(note.text));
  _detail->setText(note.detail ? qs(*note.detail) : QString());
  _detail->setVisible(note.detail.has_value());
  setAccessibleName(note.detail ? qs(note.text + " " + *note.detail) : qs(note.text));
  updateGeometry();
  // Placed directly, because a new note in an unchanged size brings no resize event. It has to
  // follow the setText calls, whose texts it measures.
  _place();
  update();
}

int StatusNoteView::heightForWidth(int width) const {
  // Must give the same text width as _place, or the height reserved would not fit the lines drawn.
  // At 300 wide it is 300 − 20 − 18 − 8 = 254. With a text 20 high and a detail 34 high the result
  // is 20 + 2 + 34 + 20 = 76.
  const int textWidth = std::max(1, width - 2 * kNotePadding - kNoteIcon - kNoteGap);
  int h = _text->heightForWidth(textWidth);
  if (_note.detail) h += 2 + _detail->heightForWidth(textWidth);
  return std::max(h, kNoteIcon) + 2 * kNotePadding;
}

QSize StatusNoteView::sizeHint() const {
  const int wide = std::min(
      kPreferredWidth, std::max(_text->sizeHint().width(), _note.detail ? _detail->sizeHint().width() : 0) +
                           2 * kNotePadding + kNoteIcon + kNoteGap);
  return {wide, heightForWidth(wide)};
}

void StatusNoteView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

void StatusNoteView::_place() {
  const int x = kNotePadding + kNoteIcon + kNoteGap;
  const int textWidth = std::max(1, width() - x - kNotePadding);
  const int textHeight = _text->heightForWidth(textWidth);
  _text->setGeometry(x, kNotePadding, textWidth, textHeight);
  // An absent detail has empty text and so gets height 0 here.
  _detail->setGeometry(x, kNotePadding + textHeight + 2, textWidth, _detail->heightForWidth(textWidth));
}

void StatusNoteView::paintEvent(QPaintEvent*) {
  const QColor tone = toneColor(_note.tone, palette());
  _text->setColor(palette().color(QPalette::WindowText));
  _detail->setColor(secondaryText(palette()));
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = tone;
  fill.setAlphaF(0.10);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), 12, 12);
  paintStatusGlyph(p, glyphOf(_note.icon), QRectF(kNotePadding, kNotePadding, kNoteIcon, kNoteIcon), tone);
}

// ---- StatusBlockView ----------------------------------------------------------

StatusBlockView::StatusBlockView(QWidget* parent)
    : QWidget(parent),
      _column(new QVBoxLayout(this)),
      _titleRow(new QWidget(this)),
      _errorIcon(new ErrorMark(_titleRow)),
      _title(new StatusTextLine(kTitleLines, _titleRow)),
      _detail(new StatusTextLine(kDetailLines, this)),
      _note(new StatusNoteView(this)),
      _action(new ActionButton(this)) {
  // Members are initialised in the order of their declaration, so _titleRow has to be declared
  // before the mark and the title that take it as parent.
  setObjectName(QStringLiteral("statusBlock"));
  _title->setObjectName(QStringLiteral("statusTitle"));
  _detail->setObjectName(QStringLiteral("statusDetail"));
  _errorIcon->setObjectName(QStringLiteral("statusErrorIcon"));
  auto* row = new QHBoxLayout(_titleRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  // The stretches at both ends keep mark and title centred as a pair; with the mark hidden the
  // title is centred alone.
  row->addStretch(1);
  row->addWidget(_errorIcon, 0, Qt::AlignVCenter);
  row->addWidget(_title);
  row->addStretch(1);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(8);
  _column->addWidget(_titleRow);
  _column->addWidget(_detail);
  _column->addWidget(_note);
  _column->addWidget(_action, 0, Qt::AlignHCenter);
  connect(_action, &QPushButton::clicked, this, [this] {
    // The block is read at the time of the click, so the connection made once serves whichever
    // action is shown then.
    if (_block.action) Q_EMIT actionPressed(_block.action->kind);
  });
  // Brings the children in line with the empty default block, so the note and the button start
  // hidden.
  _restyle();
  _render();
}

void StatusBlockView::setBlock(const StatusBlock& block) {
  // The screens hand the block over on every status, about once a second;
  // the same block again leaves the view and its layout alone.
  // Only the action's enabled state follows the view beside the block.
  if (block == _block) {
    if (_block.action) _action->setEnabled(!_actionEnabled || _actionEnabled(_block.action->kind));
    return;
  }
  const bool titleChanged = block.title != _block.title;
  _block = block;
  _render();
  if (titleChanged) {
    // Screen readers announce the title on every change.
    QAccessibleEvent event(_title, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void StatusBlockView::setDense(bool dense) {
  if (dense == _dense) return;
  _dense = dense;
  _restyle();
}

void StatusBlockView::setActionEnabled(ActionEnabled actionEnabled) {
  _actionEnabled = std::move(actionEnabled);
  _render();
}

void StatusBlockView::setConnectedForFactory(ConnectedForFactory factory) {
  _connectedFor = std::move(factory);
  // The widget came from the old factory; clearing _sinceShown with it makes _render build a new
  // one from the same time.
  delete _since;
  _since = nullptr;
  _sinceShown.reset();
  _render();
}

void StatusBlockView::changeEvent(QEvent* event) {
  // The text lines take their title font and their colours from _restyle, so a new look reaches
  // them only by setting these again.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) _restyle();
  QWidget::changeEvent(event);
}

void StatusBlockView::_restyle() {
  QFont title = font();
  title.setBold(true);
  title.setPointSizeF(font().pointSizeF() * (_dense ? 1.2 : 1.5));
  _title->setFont(title);
  // A title font of 24 pixels gives a mark of 23 (22.8 rounded); 24 stands in when no usable pixel
  // size is reported.
  const int mark = static_cast<int>(std::lround(QFontInfo(title).pixelSize() * 0.95));
  _errorIcon->setFixedSize(mark > 0 ? mark : 24, mark > 0 ? mark : 24);
  _title->setColor(toneColor(_block.tone, palette()));
  _detail->setColor(secondaryText(palette()));
}

void StatusBlockView::_render() {
  _title->setText(qs(_block.title));
  _title->setColor(toneColor(_block.tone, palette()));
  _errorIcon->setVisible(_block.tone == StatusTone::error);
  _detail->setText(_block.detail ? qs(*_block.detail) : QString());
  _detail->setVisible(_block.detail.has_value());

  // The widget is rebuilt when the time differs from the one shown, or when there is a time and a
  // factory but no widget yet. The same time keeps the running widget through other changes of the
  // block. When the factory returns null, _sinceShown stays empty and the next render asks it
  // again.
  if (_block.connectedSince != _sinceShown || (_block.connectedSince && !_since && _connectedFor)) {
    delete _since;
    _since = nullptr;
    _sinceShown.reset();
    if (_block.connectedSince && _connectedFor) {
      _since = _connectedFor(*_block.connectedSince, this);
      if (_since) {
        _column->insertWidget(_column->indexOf(_detail) + 1, _since, 0, Qt::AlignHCenter);
        _sinceShown = _block.connectedSince;
      }
    }
  }

  if (_block.note) _note->setNote(*_block.note);
  _note->setVisible(_block.note.has_value());

  if (_block.action) {
    const StatusAction& a = *_block.action;
    _action->setObjectName(qs(a.key));
    _action->setText(qs(a.label));
    _action->setAccessibleName(qs(a.label));
    // The cast holds because the constructor puts an ActionButton here.
    static_cast<ActionButton*>(_action)->setKind(a.kind);
    _action->setEnabled(!_actionEnabled || _actionEnabled(a.kind));
  } else {
    // Takes the old action's key off the hidden button, so a search by that name does not find it.
    _action->setObjectName(QStringLiteral("statusAction"));
  }
  _action->setVisible(_block.action.has_value());
  updateGeometry();
}

}  // namespace qb::app
