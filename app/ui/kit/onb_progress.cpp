#include "app/ui/kit/onb_progress.hpp"

#include <QAccessible>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QSpacerItem>
#include <cmath>

#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/onb_dial_model.hpp"

namespace qb::app {

namespace {

constexpr int kGap = 16;
// At the 64-pixel size: the number 17.28 and the sign 10.88 pixels high,
// 10.24 pixels of room on the left and right.
constexpr double kNumberPx = 17.28 / 64;
constexpr double kSignPx = 10.88 / 64;
constexpr double kSidePx = 10.24 / 64;

qreal easeOut(qreal t) { return easeOutExpo(t); }

// The percentage in the dial's middle: the number bold in the text colour,
// a smaller semi-bold "%" in the muted colour. Pixel sizes, so the user's
// text scaling does not grow it past the ring; it shrinks to fit.
class DialText : public QLabel {
 public:
  explicit DialText(QWidget* parent) : QLabel(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const QString text = QLabel::text();
    if (text.isEmpty()) return;
    const QString number = text.left(text.size() - 1);
    const ThemeColors& c = kitColors(palette());
    const double side = std::min(width(), height());
    QFont big = font();
    big.setBold(true);
    big.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    big.setPixelSize(std::max(1, static_cast<int>(std::lround(kNumberPx * side))));
    QFont small = font();
    small.setWeight(QFont::DemiBold);
    small.setPixelSize(std::max(1, static_cast<int>(std::lround(kSignPx * side))));
    const double room = width() - 2 * kSidePx * side;
    double wide = QFontMetricsF(big).horizontalAdvance(number) + QFontMetricsF(small).horizontalAdvance('%');
    if (wide > room && room > 0) {
      const double scale = room / wide;
      big.setPixelSize(std::max(1, static_cast<int>(big.pixelSize() * scale)));
      small.setPixelSize(std::max(1, static_cast<int>(small.pixelSize() * scale)));
      wide = QFontMetricsF(big).horizontalAdvance(number) + QFontMetricsF(small).horizontalAdvance('%');
    }
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFontMetricsF bigMetrics(big);
    const double baseline = (height() + bigMetrics.capHeight()) / 2;
    double x = (width() - wide) / 2;
    p.setFont(big);
    p.setPen(QColor::fromRgba(c.onSurface));
    p.drawText(QPointF(x, baseline), number);
    x += bigMetrics.horizontalAdvance(number);
    p.setFont(small);
    p.setPen(QColor::fromRgba(c.onSurfaceVariant));
    p.drawText(QPointF(x, baseline), QStringLiteral("%"));
  }
};

}  // namespace

OnbProgressDial::OnbProgressDial(int percentage, const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), _texts(&texts), _text(new DialText(this)) {
  setObjectName(QStringLiteral("onbDial"));
  _text->setObjectName(QStringLiteral("onbDialText"));
  // The dial reads as one element: its drawn text is not a second one.
  _text->setAccessibleName(QString());
  _text->setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(kSize, kSize);
  _text->setGeometry(rect());
  QEasingCurve curve;
  curve.setCustomType(&easeOut);
  _animation.setEasingCurve(curve);
  _animation.setDuration(static_cast<int>(kDialArcDuration.count()));
  connect(&_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _arc = v.toDouble();
    update();
  });
  setPercentage(percentage);
}

void OnbProgressDial::setPercentage(int percentage) {
  const auto shown = dialPercent(percentage);
  _percentage = shown.value_or(0);
  // Hidden below 1; shown again only if this hid it (a dial without a
  // parent is not opened as a window of its own).
  if (!shown)
    hide();
  else if (isHidden() && testAttribute(Qt::WA_WState_ExplicitShowHide) && parentWidget())
    show();
  _text->setText(shown ? QString::number(*shown) + QLatin1Char('%') : QString());
  _describe();
  const double target = _percentage / 100.0;
  _animation.stop();
  if (!_shownOnce || _reducedMotion || target == _arc) {
    _arc = target;
    update();
    return;
  }
  _animation.setStartValue(_arc);
  _animation.setEndValue(target);
  _animation.start();
}

void OnbProgressDial::setLocalizations(const AppLocalizations& texts) {
  _texts = &texts;
  _describe();
}

void OnbProgressDial::_describe() {
  setAccessibleName(QString::fromUtf8(_texts->text("onbDialLabel")));
  setAccessibleDescription(QString::number(_percentage) + QLatin1Char('%'));
}

void OnbProgressDial::showEvent(QShowEvent* event) {
  _shownOnce = true;
  QWidget::showEvent(event);
}

void OnbProgressDial::paintEvent(QPaintEvent*) {
  const ThemeColors& c = kitColors(palette());
  const DialGeometry g = dialGeometry(width(), height());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(g.centreX, g.centreY);
  p.setPen(QPen(QColor::fromRgba(c.outline), g.tickStroke, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < kDialTicks; ++i) {
    const double a = dialTickDegrees(i) * M_PI / 180.0;
    const QPointF dir(std::cos(a), std::sin(a));
    p.drawLine(centre + dir * g.tickInner, centre + dir * g.tickOuter);
  }
  const QRectF ring(g.centreX - g.trackRadius, g.centreY - g.trackRadius, 2 * g.trackRadius,
                    2 * g.trackRadius);
  p.setPen(QPen(QColor::fromRgba(c.surfaceContainerHighest), g.trackStroke));
  p.drawEllipse(ring);
  const double sweep = dialSweepDegrees(_arc);
  if (sweep <= 0) return;
  p.setPen(QPen(QColor::fromRgba(c.primary), g.trackStroke, Qt::SolidLine, Qt::RoundCap));
  // Qt counts sixteenths of a degree counter-clockwise from three o'clock:
  // start at twelve (90) and sweep negative for clockwise.
  p.drawArc(ring, 90 * 16, -static_cast<int>(std::lround(sweep * 16)));
}

OnbProgressBar::OnbProgressBar(int percentage, const QString& title, const AppLocalizations& texts,
                               QWidget* parent)
    : QWidget(parent),
      _dial(new OnbProgressDial(percentage, texts, this)),
      _gap(new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum)),
      _title(new QLabel(title, this)),
      _row(new QHBoxLayout(this)) {
  setObjectName(QStringLiteral("onbBar"));
  _title->setObjectName(QStringLiteral("onbBarTitle"));
  _title->setWordWrap(true);
  QFont big = _title->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.4);
  _title->setFont(big);
  _row->setContentsMargins(0, 0, 0, 0);
  _row->setSpacing(0);
  _row->addWidget(_dial);
  _row->addSpacerItem(_gap);
  _row->addWidget(_title, 1);
  setPercentage(percentage);
  setTitle(title);
}

void OnbProgressBar::setPercentage(int percentage) {
  _dial->setPercentage(percentage);
  _gap->changeSize(percentage > 0 ? kGap : 0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  _row->invalidate();
}

void OnbProgressBar::setTitle(const QString& title) {
  _title->setText(title);
  // A live region elsewhere; Qt 6.4 has none, so a changed name is sent for
  // a screen reader to announce the new step.
  setAccessibleName(title);
  QAccessibleEvent changed(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&changed);
}

int OnbProgressBar::gap() const { return _gap->sizeHint().width(); }

}  // namespace qb::app
