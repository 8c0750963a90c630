/*
 * Shows download and upload speed in two forms: a card with two columns of figures, a line chart
 * and a caption, and a compact row with just the two rates. In both, a new state, speed view or
 * language is stored and followed by one refresh that rebuilds every text from what is stored, so
 * these may arrive in any order. The card's refresh also hands the samples to the chart, which
 * asks for a repaint when they look different and does its drawing later, in its paint event.
 * Localizations are kept by pointer, so the object passed in must outlive the widget or be
 * replaced first.
 */
#include "app/ui/main/speed_card.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/main/main_icons.hpp"

namespace qb::app {
namespace {

// fromRgba keeps the alpha byte; the plain QColor(QRgb) constructor would make every colour
// opaque.
QColor speedRgba(std::uint32_t argb) { return QColor::fromRgba(argb); }
QString speedQs(const std::string& text) { return QString::fromStdString(text); }

// Needs at least one sample, since it reads the last one, and takes that one as the newest: every
// x is worked out against its time. The caller's check for two samples guarantees this.
QPainterPath lineThrough(const std::vector<SpeedSample>& samples, bool download, double w, double h,
                         double scale) {
  QPainterPath path;
  const WallTime newest = samples.back().time;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    const ChartPoint pt = chartPoint(newest, s.time, download ? s.down : s.up, w, h, scale);
    if (i == 0)
      path.moveTo(pt.x, pt.y);
    else
      path.lineTo(pt.x, pt.y);
  }
  return path;
}

// Clears the brush because the painter may still hold the chart's gradient, and drawPath would
// then fill the open line as if it were closed.
void strokeLine(QPainter& p, const QPainterPath& path, const QColor& color) {
  QPen pen(color, 2);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

// Works on a copy, so the caller's font stays as it is. Bold is set either way, so a bold
// inherited from the widget is cleared unless asked for.
QFont sized(QFont font, double points, bool bold = false) {
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

// An accessible name changes only when its text does: each change is an
// event for the screen reader.
void nameOnce(QWidget* widget, const QString& name) {
  if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

// Starts from the label's own palette and replaces the text colour alone. The colour is fixed
// until the next call, so it has to be applied again after a theme change.
void paintMuted(QLabel* label, const ThemeColors& c) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, speedRgba(c.onSurfaceVariant));
  label->setPalette(p);
}

}  // namespace

SpeedChart::SpeedChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("speedChart"));
  // A layer of its own: a redraw paints only the chart, over its own fill.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumHeight(60);
}

// The samples are stored even when no repaint is asked for, so a paint that comes for another
// reason uses the latest list.
void SpeedChart::setSamples(const std::vector<SpeedSample>& samples, double windowMax) {
  const double scale = chartScale(windowMax);
  // Compares the scale, the count and the newest sample instead of the whole list. When a full
  // window slides by one, say 60 samples before and after, the count is equal but the last sample
  // differs, so the chart still repaints.
  const bool changed = scale != _scale || samples.size() != _samples.size() ||
                       (!samples.empty() && !(samples.back() == _samples.back()));
  _samples = samples;
  _scale = scale;
  if (!changed) return;
  // Counts requests, not paints: Qt may merge several update() calls into one paint event.
  ++_requests;
  update();
}

QString SpeedChart::scaleLabel() const { return speedQs(chartScaleLabel(_scale)); }

// Replaces the minimum of 60 from the constructor. It is a lower bound only; the expanding size
// policy still lets the layout make the chart taller.
void SpeedChart::setChartHeight(int height) { setMinimumHeight(std::max(0, height)); }

void SpeedChart::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) {
    ++_requests;
    update();
  }
  QWidget::changeEvent(event);
}

void SpeedChart::paintEvent(QPaintEvent*) {
  const ThemeColors& c = kitColors(palette());
  const double w = width();
  const double h = height();
  QPainter p(this);
  // With opaque painting declared, Qt does not clear the background, so this fill must cover the
  // whole widget before anything else is drawn.
  p.fillRect(rect(), speedRgba(c.surfaceContainer));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(speedRgba(c.outline), 1));
  for (const double y : chartGridLines(h)) p.drawLine(QPointF(0, y), QPointF(w, y));
  p.setFont(sized(font(), 10));
  p.setPen(speedRgba(c.onSurfaceVariant));
  const QFontMetrics metrics(p.font());
  // The label starts 2 pixels in, so a chart 100 wide leaves 98 for the text; below 2 the room
  // stays at 0 instead of going negative.
  const int room = std::max(0, width() - 2);
  p.drawText(QRect(2, 2, room, metrics.height()), Qt::AlignLeft | Qt::AlignTop,
             metrics.elidedText(scaleLabel(), Qt::ElideRight, room));
  // A line needs two points. With fewer, as while warming up, the chart still shows its
  // background, grid and scale label.
  if (_samples.size() < 2 || _scale <= 0) return;
  const QColor down = speedRgba(c.primary);
  // The look's tertiary colour; both looks have one.
  const QColor up = speedRgba(c.tertiary);
  const QPainterPath downLine = lineThrough(_samples, true, w, h, _scale);
  // A copy, so that closing the area along the bottom does not add those edges to the line stroked
  // later.
  QPainterPath area = downLine;
  area.lineTo(w, h);
  // Only the x of the oldest sample is wanted here, so the value passed is 0; the corner itself is
  // put at the bottom edge.
  area.lineTo(chartPoint(_samples.back().time, _samples.front().time, 0, w, h, _scale).x, h);
  area.closeSubpath();
  // The fade spans the chart's full height, not the curve's: opacity goes from 0.28 at the top to
  // 0.02 at the bottom, about 0.15 halfway, however low the line runs.
  QLinearGradient fill(0, 0, 0, h);
  QColor top = down;
  top.setAlphaF(0.28f);
  QColor bottom = down;
  bottom.setAlphaF(0.02f);
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawPath(area);
  // Both lines go over the fill, and upload comes last, so it stays visible where the two cross.
  strokeLine(p, downLine, down);
  strokeLine(p, lineThrough(_samples, false, w, h, _scale), up);
}

struct SpeedCard::Column {
  // Builds one column and hands its labels back through the reference parameters; the column owns
  // them as their Qt parent. The icon is not handed back: the refresh finds it by its object name,
  // so that name must match there.
  static QWidget* make(QWidget* parent, bool download, QLabel*& label, QLabel*& current, QLabel*& average,
                       QLabel*& peak, QLabel*& bytes) {
    auto* column = new QWidget(parent);
    column->setObjectName(download ? QStringLiteral("speedDownColumn") : QStringLiteral("speedUpColumn"));
    auto* box = new QVBoxLayout(column);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(2);
    auto* head = new QHBoxLayout();
    head->setSpacing(6);
    auto* icon = new QLabel(column);
    icon->setObjectName(QStringLiteral("speedIcon"));
    label = new ElidedLabel(QString(), 1, column);
    head->addWidget(icon);
    head->addWidget(label, 1);
    box->addLayout(head);
    current = new ElidedLabel(QString(), 1, column);
    average = new ElidedLabel(QString(), 1, column);
    peak = new ElidedLabel(QString(), 1, column);
    bytes = new ElidedLabel(QString(), 1, column);
    const char* prefix = download ? "speedDown" : "speedUp";
    current->setObjectName(QString::fromLatin1(prefix) + QStringLiteral("Current"));
    average->setObjectName(QString::fromLatin1(prefix) + QStringLiteral("Average"));
    peak->setObjectName(QString::fromLatin1(prefix) + QStringLiteral("Max"));
    bytes->setObjectName(QString::fromLatin1(prefix) + QStringLiteral("Bytes"));
    for (QLabel* l : {current, average, peak, bytes}) box->addWidget(l);
    return column;
  }
};

SpeedCard::SpeedCard(const AppLocalizations& texts, QWidget* parent) : Card(parent), _texts(&texts) {
  setObjectName(QStringLiteral("speedCard"));
  _columns = new QWidget(this);
  auto* row = new QHBoxLayout(_columns);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(Column::make(_columns, true, _downLabel, _downCurrent, _downAverage, _downPeak, _downBytes),
                 1);
  row->addWidget(Column::make(_columns, false, _upLabel, _upCurrent, _upAverage, _upPeak, _upBytes), 1);
  _chart = new SpeedChart(this);
  // Two lines: the Romanian caption with a count and "UDP" is wider than a
  // narrow card.
  _caption = new ElidedLabel(QString(), 2, this);
  _caption->setObjectName(QStringLiteral("speedCaption"));
  _caption->setAlignment(Qt::AlignCenter);
  body()->addWidget(_columns);
  body()->addWidget(_chart, 1);
  body()->addWidget(_caption);
  // These two calls come last because they use the labels, the chart and the caption created
  // above.
  setDense(false);
  _show();
}

void SpeedCard::setStatus(const VpnStatus& status) {
  _status = status;
  _show();
}

void SpeedCard::setSpeed(const SpeedView& view) {
  _view = view;
  _show();
}

// Dense means 12 pixels between the columns and 18 point rates, otherwise 20 and 22. The cast
// relies on the constructor having given the columns widget a QHBoxLayout.
void SpeedCard::setDense(bool dense) {
  _dense = dense;
  static_cast<QHBoxLayout*>(_columns->layout())->setSpacing(dense ? 12 : 20);
  const QFont big = sized(font(), dense ? 18 : 22, true);
  _downCurrent->setFont(big);
  _upCurrent->setFont(big);
}

void SpeedCard::setChartHeight(int height) { _chart->setChartHeight(height); }

// A hidden caption still gets its text on each refresh, so it is current when shown again.
void SpeedCard::setCaptionShown(bool shown) {
  _captionShown = shown;
  _caption->setVisible(shown);
}

void SpeedCard::setLocalizations(const AppLocalizations& texts) {
  _texts = &texts;
  _show();
}

void SpeedCard::changeEvent(QEvent* event) {
  // The refresh sets palettes on child labels, never on the card itself, so it does not trigger
  // this event again.
  if (event->type() == QEvent::PaletteChange) _show();
  Card::changeEvent(event);
}

void SpeedCard::_show() {
  const ThemeColors& c = kitColors(palette());
  const qreal ratio = devicePixelRatioF();
  // Icons are drawn again only when a colour or the pixel ratio differs from the last drawing, so
  // ordinary speed updates leave the pixmaps alone.
  if (const std::tuple<QRgb, QRgb, qreal> ink{c.primary, c.tertiary, ratio}; ink != _iconInk) {
    _iconInk = ink;
    ++_iconDraws;
    // Both columns use the same icon name, so the search starts from the label's parent, which is
    // its own column; from the card it could find the wrong one.
    _downLabel->parentWidget()
        ->findChild<QLabel*>(QStringLiteral("speedIcon"))
        ->setPixmap(mainIconPixmap(MainIcon::south, speedRgba(c.primary), 18, ratio));
    _upLabel->parentWidget()
        ->findChild<QLabel*>(QStringLiteral("speedIcon"))
        ->setPixmap(mainIconPixmap(MainIcon::north, speedRgba(c.tertiary), 18, ratio));
  }
  _downLabel->setText(speedQs(std::string(_texts->text("speedDownload"))));
  _upLabel->setText(speedQs(std::string(_texts->text("speedUpload"))));
  const SpeedFigures down = downloadFigures(*_texts, _view, _status);
  const SpeedFigures up = uploadFigures(*_texts, _view, _status);
  _downCurrent->setText(speedQs(down.current));
  _downAverage->setText(speedQs(down.average));
  _downPeak->setText(speedQs(down.peak));
  _downBytes->setText(speedQs(down.bytes));
  _upCurrent->setText(speedQs(up.current));
  _upAverage->setText(speedQs(up.average));
  _upPeak->setText(speedQs(up.peak));
  _upBytes->setText(speedQs(up.bytes));
  // The two current rates are left out and keep the normal text colour, which sets them apart from
  // the muted figures.
  for (QLabel* l : {_downAverage, _downPeak, _downBytes, _upAverage, _upPeak, _upBytes}) paintMuted(l, c);
  // While warming up the chart gets no samples and no maximum.
  if (_view.warmingUp)
    _chart->setSamples({}, 0);
  else
    _chart->setSamples(_view.samples, _view.scaleMax);
  nameOnce(_chart, speedQs(speedChartLabel(*_texts, _view)));
  _caption->setFont(sized(font(), 11));
  paintMuted(_caption, c);
  _caption->setText(speedQs(speedCaption(*_texts, _status)));
}

LiveSpeed::LiveSpeed(const AppLocalizations& texts, QWidget* parent) : QWidget(parent), _texts(&texts) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // Makes one half of the row. The equal stretches on both sides keep the icon and rate together
  // in the middle of the half.
  const auto cell = [this, row](bool download, QLabel*& rate) {
    auto* box = new QWidget(this);
    box->setObjectName(download ? QStringLiteral("popoverDown") : QStringLiteral("popoverUp"));
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* icon = new QLabel(box);
    icon->setObjectName(QStringLiteral("liveSpeedIcon"));
    rate = new ElidedLabel(QString(), 1, box);
    rate->setObjectName(QStringLiteral("liveSpeedRate"));
    QFont bold = rate->font();
    bold.setBold(true);
    rate->setFont(bold);
    line->addStretch(1);
    line->addWidget(icon);
    line->addWidget(rate, 0);
    line->addStretch(1);
    row->addWidget(box, 1);
    return box;
  };
  _down = cell(true, _downRate);
  _up = cell(false, _upRate);
  _show();
}

void LiveSpeed::setState(VpnState state) {
  _state = state;
  _show();
}

void LiveSpeed::setSpeed(const SpeedView& view) {
  _view = view;
  _show();
}

void LiveSpeed::setLocalizations(const AppLocalizations& texts) {
  _texts = &texts;
  _show();
}

void LiveSpeed::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) _show();
  QWidget::changeEvent(event);
}

void LiveSpeed::_show() {
  const QRgb primaryInk = kitColors(palette()).primary;
  const qreal ratio = devicePixelRatioF();
  // Both icons share the primary colour here, unlike the card's, so one colour and the ratio are
  // enough to tell whether they are out of date.
  if (const std::tuple<QRgb, qreal> ink{primaryInk, ratio}; ink != _iconInk) {
    _iconInk = ink;
    ++_iconDraws;
    const QColor primary = speedRgba(primaryInk);
    _down->findChild<QLabel*>(QStringLiteral("liveSpeedIcon"))
        ->setPixmap(mainIconPixmap(MainIcon::south, primary, 18, ratio));
    _up->findChild<QLabel*>(QStringLiteral("liveSpeedIcon"))
        ->setPixmap(mainIconPixmap(MainIcon::north, primary, 18, ratio));
  }
  _downRate->setText(speedQs(liveSpeedRate(_state, _view, true)));
  _upRate->setText(speedQs(liveSpeedRate(_state, _view, false)));
  // The spoken name goes on the box around icon and rate, so each direction is described as one
  // item.
  nameOnce(_down, speedQs(liveSpeedLabel(*_texts, _state, _view, true)));
  nameOnce(_up, speedQs(liveSpeedLabel(*_texts, _state, _view, false)));
}

}  // namespace qb::app
