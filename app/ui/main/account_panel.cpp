/*
 * Builds the account cards by throwing their content away and filling a new widget at each change.
 * The setters of AccountCard store the facts, the stale flag or the texts and then call the
 * virtual rebuild(); the derived class takes an empty widget from freshContent() and adds a pill,
 * elided labels and layouts. Which lines appear follows from the optional or empty results of the
 * model's functions. Child widgets therefore live only until the next rebuild, and no pointer to
 * one may be kept across it.
 */
#include "app/ui/main/account_panel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/kit/chips.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/main/main_icons.hpp"

namespace qb::app {
namespace {

constexpr int kDot = 7;
constexpr int kIcon = 16;

QColor panelRgba(std::uint32_t argb) { return QColor::fromRgba(argb); }
QString panelQs(const std::string& text) { return QString::fromStdString(text); }

// Writes the colour into the widget's own palette, where it stays fixed when the card's palette
// changes. AccountCard::changeEvent() rebuilds for that reason.
void setTextColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  w->setPalette(p);
}

// One fact: a 16-pixel icon and its text, both in the fact's colour (the
// secondary text colour for the icon and the ordinary one for the text
// unless the fact has a colour of its own).
QWidget* fact(QWidget* parent, const char* key, MainIcon icon, const QString& text, const QString& accessible,
              const ThemeColors& c, std::optional<QColor> own, int maxLines) {
  auto* box = new QWidget(parent);
  box->setObjectName(QString::fromLatin1(key));
  box->setAccessibleName(accessible);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* iconLabel = new QLabel(box);
  iconLabel->setPixmap(
      mainIconPixmap(icon, own.value_or(panelRgba(c.onSurfaceVariant)), kIcon, parent->devicePixelRatioF()));
  iconLabel->setFixedSize(kIcon, kIcon);
  auto* label = new ElidedLabel(text, maxLines, box);
  label->setObjectName(QStringLiteral("factText"));
  QFont medium = label->font();
  medium.setWeight(QFont::Medium);
  label->setFont(medium);
  setTextColor(label, own.value_or(panelRgba(c.onSurface)));
  // Aligned to the top, the icon stays beside the first line when the text takes two.
  row->addWidget(iconLabel, 0, Qt::AlignTop);
  row->addWidget(label, 1);
  return box;
}

QLabel* smallLine(QWidget* parent, const char* key, const std::string& text, const ThemeColors& c) {
  auto* line = new ElidedLabel(panelQs(text), 2, parent);
  line->setObjectName(QString::fromLatin1(key));
  QFont small = line->font();
  // A font of 10 points becomes 8.6. This needs a font sized in points, as pointSizeF() gives -1
  // for one sized in pixels.
  small.setPointSizeF(small.pointSizeF() * 0.86);
  line->setFont(small);
  setTextColor(line, panelRgba(c.onSurfaceVariant));
  return line;
}

}  // namespace

StatusPill::StatusPill(const QString& label, QColor color, bool dot, QWidget* parent)
    : QWidget(parent), _label(label), _color(color), _dot(dot) {
  setAccessibleName(label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (!dot) {
    // The heavier font goes on the widget itself, because sizeHint() measures with font() and
    // paintEvent() draws with it; the two must agree or the label is elided.
    QFont semi = font();
    semi.setWeight(QFont::DemiBold);
    setFont(semi);
  }
}

QSize StatusPill::sizeHint() const {
  const QFontMetrics metrics(font());
  // The exact advance, rounded up: the painter elides at the fractional
  // width, so a rounded-down one cut the label ("Acti…").
  const int text = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(_label)));
  // Ten pixels at either end, and with a dot its 7 and a gap of 6. A label 40.2 wide counts as 41,
  // so the pill is 10 + 13 + 41 + 10 = 74 wide with a dot and 61 without.
  return {10 + (_dot ? kDot + 6 : 0) + text + 10, metrics.height() + 8};
}

void StatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor back = _color;
  back.setAlphaF(0.12f);
  p.setPen(Qt::NoPen);
  p.setBrush(back);
  const QRectF box = QRectF(rect());
  // A corner radius of half the height turns both ends into half circles.
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  double x = 10;
  if (_dot) {
    p.setBrush(_color);
    p.drawEllipse(QRectF(x, (box.height() - kDot) / 2, kDot, kDot));
    x += kDot + 6;
  }
  p.setPen(_color);
  p.setFont(font());
  const QFontMetrics metrics(font());
  // What sizeHint() reserved for the label: in a pill 74 wide with a dot, x is 23 and the room 74
  // - 23 - 10 = 41. The paddings and gaps here must change together with those in sizeHint(). A
  // pill squeezed below its hint elides the label, and the room never falls below 0.
  const int room = std::max(0, width() - static_cast<int>(x) - 10);
  p.drawText(QRectF(x, 0, room, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
             metrics.elidedText(_label, Qt::ElideRight, room));
}

// Keeps only the address of the texts, so they must outlive the card or be replaced through
// setLocalizations() first. The derived constructors make the first rebuild(), since a virtual
// call from here would not reach their override.
AccountCard::AccountCard(const AppLocalizations& texts, QWidget* parent) : Card(parent), _texts(&texts) {}

void AccountCard::setAccount(const AccountInfo& info, bool stale) {
  _info = info;
  _stale = stale;
  rebuild();
}

void AccountCard::setLocalizations(const AppLocalizations& texts) {
  _texts = &texts;
  rebuild();
}

void AccountCard::changeEvent(QEvent* event) {
  // The colours are baked into the icon pixmaps and the labels' palettes, so new ones need new
  // widgets. The palettes set during the rebuild belong to children and send no PaletteChange back
  // to this card.
  if (event->type() == QEvent::PaletteChange) rebuild();
  Card::changeEvent(event);
}

QWidget* AccountCard::freshContent() {
  // Deletes at once, with all child widgets and layouts; on the first call the pointer is null and
  // nothing happens. A rebuild must therefore not be started from inside one of the content's own
  // widgets.
  delete _content;
  _content = new QWidget(this);
  body()->addWidget(_content);
  return _content;
}

AccountPanel::AccountPanel(const AppLocalizations& texts, QWidget* parent) : AccountCard(texts, parent) {
  setObjectName(QStringLiteral("accountPanel"));
  rebuild();
}

void AccountPanel::setCompact(bool compact) {
  // An equal value returns early and leaves the present widgets in place.
  if (compact == _compact) return;
  _compact = compact;
  rebuild();
}

void AccountPanel::rebuild() {
  const ThemeColors& c = kitColors(palette());
  const ColorScheme scheme = schemeOf(palette());
  // The plain status colour, for the devices fact. The pill takes accountPillColor(), which
  // differs from it on a dark look.
  const QColor status = panelRgba(accountStatusColor(_info.status));
  QWidget* content = freshContent();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* pill = new StatusPill(panelQs(accountStatusLabel(*_texts, _info.status)),
                              panelRgba(accountPillColor(_info.status, scheme)), true, content);
  pill->setObjectName(QStringLiteral("panelStatus"));
  // Stays null without a plan name; both layouts below check for that.
  ElidedLabel* plan = nullptr;
  if (_info.planName) {
    plan = new ElidedLabel(panelQs(*_info.planName), 1, content);
    plan->setObjectName(QStringLiteral("panelPlan"));
    QFont bold = plan->font();
    bold.setBold(true);
    plan->setFont(bold);
  }
  auto* facts = new QWidget(content);
  facts->setObjectName(QStringLiteral("panelFacts"));
  auto* flow = new FlowLayout(facts, _compact ? 12 : 16);
  flow->setContentsMargins(0, 0, 0, 0);
  const int lines = _compact ? 2 : 1;
  // The speed has a limit of one line in either shape, because panelSpeedText() returns nothing
  // for a compact panel.
  if (const auto speed = panelSpeedText(_info, _compact))
    flow->addWidget(
        fact(facts, "panelSpeed", MainIcon::speed, panelQs(*speed), panelQs(*speed), c, std::nullopt, 1));
  if (const auto devices = panelDevicesFact(*_texts, _info, _compact))
    flow->addWidget(fact(facts, "panelDevices", MainIcon::devices, panelQs(devices->text),
                         panelQs(devices->text), c,
                         devices->statusColoured ? std::optional<QColor>(status) : std::nullopt, lines));
  // The screen shows the bare date, while the accessible name carries the whole validity sentence.
  if (const auto expiry = panelExpiryFact(*_texts, _info))
    flow->addWidget(fact(facts, "panelExpiry", MainIcon::eventAvailable, panelQs(expiry->text),
                         panelQs(expiry->accessible), c, std::nullopt, lines));
  if (_compact) {
    // One row: the plan, the facts, the pill at its end.
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    if (plan) row->addWidget(plan, 0);
    row->addWidget(facts, 1);
    row->addWidget(pill, 0, Qt::AlignTop);
    column->addLayout(row);
  } else {
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    if (plan) row->addWidget(plan, 1);
    row->addWidget(pill, 0);
    // With a plan, its stretch pushes the pill to the right edge. Without one, this stretch takes
    // the free space after the pill and keeps it at the left.
    if (!plan) row->addStretch(1);
    column->addLayout(row);
    column->addWidget(facts);
  }
  if (_stale) column->addWidget(smallLine(content, "panelStale", accountStaleLine(*_texts, _info), c));
  // The name sits on the card, which outlives its content, so it is set again on each rebuild to
  // follow the plan, the status and the language.
  setAccessibleName(panelQs(accountPanelLabel(*_texts, _info)));
}

AccountBanner::AccountBanner(const AppLocalizations& texts, QWidget* parent) : AccountCard(texts, parent) {
  setObjectName(QStringLiteral("accountBanner"));
  rebuild();
}

void AccountBanner::rebuild() {
  const ThemeColors& c = kitColors(palette());
  QWidget* content = freshContent();
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // No dot here, and the plain status colour on a light and a dark look alike.
  auto* pill = new StatusPill(panelQs(accountStatusLabel(*_texts, _info.status)),
                              panelRgba(accountStatusColor(_info.status)), false, content);
  pill->setObjectName(QStringLiteral("bannerStatus"));
  row->addWidget(pill, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout();
  lines->setSpacing(2);
  const std::string validity = accountValidityText(*_texts, _info);
  // Without a date or raw text there is no label at all, rather than an empty one that takes up a
  // line.
  if (!validity.empty()) {
    auto* label = new ElidedLabel(panelQs(validity), 2, content);
    label->setObjectName(QStringLiteral("bannerValidity"));
    lines->addWidget(label);
  }
  if (accountBannerSaysNotActive(_info.status)) {
    auto* note = smallLine(content, "bannerNotActive", std::string(_texts->text("accountNotActive")), c);
    lines->addWidget(note);
  }
  if (_stale) lines->addWidget(smallLine(content, "bannerStale", accountStaleLine(*_texts, _info), c));
  row->addLayout(lines, 1);
}

}  // namespace qb::app
