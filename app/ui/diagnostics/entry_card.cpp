/*
 * Builds the widgets of a diagnostics card from the rows a model gives. EntryCard gets its whole
 * view from entryCardView once, in its constructor, draws the header from the time and mode, and
 * hands the rows to addCardRows, which picks a builder by row kind. The line test card uses
 * addCardRows too, so a change to a row builder shows on both cards. Texts are fixed once built;
 * afterwards only a MetricChip's icon follows the colour scheme and a CardActionRow follows its
 * width.
 */
#include "app/ui/diagnostics/entry_card.hpp"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>

#include "app/ui/diagnostics/card_paint.hpp"
#include "app/ui/diagnostics/diag_format.hpp"
#include "app/ui/kit/chips.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/text_button.hpp"
#include "app/ui/main/main_icons.hpp"

namespace qb::app {

namespace {

// Logical pixels: the pixmaps are made larger on dense screens, but take the same room in the
// layout.
constexpr int kMetricIconSize = 15;
constexpr int kMetricGap = 14;

QString entryQs(const std::string& text) { return QString::fromStdString(text); }

// A stopwatch: a ring, its crown and one hand.
QPixmap timerPixmap(const QColor& color, int size, qreal devicePixelRatio) {
  // The pixmap holds device pixels while the painter works in logical ones: size 15 at ratio 2
  // gives 30 by 30 pixels, still drawn with coordinates from 0 to 15. The ratio must be set before
  // the painter is opened, and it never goes below 1.
  const qreal ratio = std::max<qreal>(1, devicePixelRatio);
  QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPen pen(color, s / 9.0);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The ring sits below the middle to leave room for the crown. At size 15 the centre is at y 8.4
  // and the radius is 5.4, so the ring starts at y 3.0 and the crown lies above it at y 1.2.
  const QPointF centre(s / 2, s * 0.56);
  const qreal radius = s * 0.36;
  p.drawEllipse(centre, radius, radius);
  p.drawLine(QPointF(s * 0.4, s * 0.08), QPointF(s * 0.6, s * 0.08));
  p.drawLine(centre, QPointF(centre.x(), centre.y() - radius * 0.6));
  p.drawLine(centre, QPointF(centre.x() + radius * 0.45, centre.y()));
  return pixmap;
}

// The text and its button on one row spread to both ends; one under the
// other when the row is too narrow for both.
class CardActionRow : public QWidget {
 public:
  // Adding the two widgets to the layout makes this row their parent, so the caller may create
  // them without one. The text has the stretch and takes all the width the button leaves.
  CardActionRow(QLabel* text, QPushButton* button, QWidget* parent)
      : QWidget(parent),
        _layout(new QBoxLayout(QBoxLayout::LeftToRight, this)),
        _text(text),
        _button(button) {
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(8);
    _layout->addWidget(text, 1);
    _layout->addWidget(button, 0, Qt::AlignRight | Qt::AlignVCenter);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // Measures the text as one unwrapped line, since a wrapping label fits in less. Text 200,
    // spacing 8 and button 90 want 298: a row of 298 stays side by side, one of 297 stacks. The
    // sum doesn't depend on the present direction, so the row can't flip back and forth at one
    // width.
    const int wanted = _text->fontMetrics().horizontalAdvance(_text->text()) + _layout->spacing() +
                       _button->sizeHint().width();
    const auto direction =
        event->size().width() >= wanted ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Relayout only on a real change, not on each resize step. The button's alignment has to
    // change with the direction: right when beside the text, left when under it.
    if (_layout->direction() != direction) {
      _layout->setDirection(direction);
      _layout->setAlignment(
          _button, direction == QBoxLayout::LeftToRight ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft);
    }
    QWidget::resizeEvent(event);
  }

 private:
  QBoxLayout* _layout;
  QLabel* _text;
  QPushButton* _button;
};

QLabel* rowLabel(const CardRow& row, QWidget* parent) {
  auto* label = new QLabel(entryQs(row.text), parent);
  label->setObjectName(entryQs(row.key));
  label->setWordWrap(true);
  // Texts can come from stored entries, so they are shown literally and never read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setAccessibleName(entryQs(diagAccessibleLabel(row.text)));
  markCardText(label, row.tone, row.small, row.strong);
  return label;
}

QWidget* metricRow(const CardRow& row, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(entryQs(row.key));
  auto* flow = new FlowLayout(box, kMetricGap);
  flow->setContentsMargins(0, 0, 0, 0);
  for (const auto& item : row.metrics) flow->addWidget(new MetricChip(item, box));
  return box;
}

QWidget* errorChip(const CardRow& row, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(0, 0, 0, 0);
  auto* chip = new QLabel(entryQs(row.text), box);
  chip->setObjectName(entryQs(row.key));
  chip->setTextFormat(Qt::PlainText);
  chip->setProperty(kCardChipProperty, true);
  line->addWidget(chip);
  // The stretch takes the spare width, so the chip stays as wide as its text instead of filling
  // the card.
  line->addStretch(1);
  return box;
}

}  // namespace

MetricChip::MetricChip(const MetricItem& item, QWidget* parent)
    : QWidget(parent),
      _icon(item.icon),
      _image(new QLabel(this)),
      _text(new QLabel(entryQs(item.text), this)) {
  // Indexed by the icon's enum value: the names must keep the order of MetricIcon, and a new icon
  // needs a name here or the lookup runs past the end.
  static constexpr const char* kNames[] = {"metricDown", "metricUp", "metricTimer"};
  setObjectName(QString::fromLatin1(kNames[static_cast<int>(item.icon)]));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(3);
  line->addWidget(_image);
  line->addWidget(_text);
  _text->setTextFormat(Qt::PlainText);
  QFont semiBold = _text->font();
  semiBold.setWeight(QFont::DemiBold);
  _text->setFont(semiBold);
  setAccessibleName(_text->text());
  _paintIcon();
  // The icon is a finished pixmap and doesn't recolour by itself. With the chip as context object
  // the connection ends with it, and the comparison skips repainting while the scheme is the one
  // already drawn.
  connect(&KitLook::instance(), &KitLook::changed, this, [this] {
    if (_look != appScheme()) _paintIcon();
  });
}

QString MetricChip::text() const { return _text->text(); }

void MetricChip::_paintIcon() {
  // Remembers the scheme drawn, which the changed handler compares with.
  _look = appScheme();
  const QColor primary = QColor::fromRgba(themeColors(_look).primary);
  const qreal ratio = devicePixelRatioF();
  switch (_icon) {
    case MetricIcon::down:
      _image->setPixmap(mainIconPixmap(MainIcon::south, primary, kMetricIconSize, ratio));
      break;
    case MetricIcon::up:
      _image->setPixmap(mainIconPixmap(MainIcon::north, primary, kMetricIconSize, ratio));
      break;
    case MetricIcon::timer:
      _image->setPixmap(timerPixmap(primary, kMetricIconSize, ratio));
      break;
  }
}

// Appends below whatever the column already holds, in the order of `rows`. The column should
// already belong to a widget, since that widget becomes the parent of the rows.
void addCardRows(QVBoxLayout* column, const std::vector<CardRow>& rows, const std::function<void()>& action) {
  QWidget* parent = column->parentWidget();
  for (const auto& row : rows) {
    switch (row.kind) {
      case CardRowKind::text:
        column->addWidget(rowLabel(row, parent));
        break;
      case CardRowKind::errorChip:
        column->addWidget(errorChip(row, parent));
        break;
      case CardRowKind::gap:
        column->addSpacing(8);
        break;
      case CardRowKind::metrics:
        column->addWidget(metricRow(row, parent));
        break;
      case CardRowKind::textAction: {
        auto* button = new QPushButton(entryQs(row.actionText));
        button->setObjectName(entryQs(row.actionKey));
        styleTextButton(button);
        // The action is copied into the connection, so the caller's function object need not
        // outlive this call. With an empty action the button still shows but does nothing.
        if (action) QObject::connect(button, &QPushButton::clicked, button, [action] { action(); });
        // Label and button are made without a parent here; CardActionRow's layout adopts both.
        column->addWidget(new CardActionRow(rowLabel(row, nullptr), button, parent));
        break;
      }
    }
  }
}

EntryCard::EntryCard(const AppLocalizations& texts, const DiagnosticsEntry& entry,
                     const std::vector<VpnServer>& servers, std::function<void()> useMtu, QWidget* parent)
    : Card(parent),
      _view(entryCardView(texts, entry, servers, static_cast<bool>(useMtu))),
      _useMtu(std::move(useMtu)) {
  setObjectName(QStringLiteral("diagEntry"));
  body()->setSpacing(4);
  auto* header = new QWidget(this);
  auto* line = new QHBoxLayout(header);
  line->setContentsMargins(0, 0, 0, 0);
  auto* time = new QLabel(entryQs(_view.time), header);
  time->setObjectName(QStringLiteral("diagTime"));
  markCardText(time, CardTone::normal, false, false);
  QFont bold = time->font();
  bold.setBold(true);
  time->setFont(bold);
  auto* mode = new QLabel(entryQs(_view.mode), header);
  mode->setObjectName(QStringLiteral("diagMode"));
  mode->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  mode->setWordWrap(true);
  mode->setAccessibleName(entryQs(diagAccessibleLabel(_view.mode)));
  markCardText(mode, CardTone::secondary, false, false);
  line->addWidget(time);
  // The mode takes all the width the time leaves and wraps within it.
  line->addWidget(mode, 1);
  body()->addWidget(header);
  // This wrapper is never empty itself, so whether a button appears is decided by the model, which
  // was told above if an action exists.
  addCardRows(body(), _view.rows, [this] {
    if (_useMtu) _useMtu();
  });
  followCardLook(this);
}

}  // namespace qb::app
