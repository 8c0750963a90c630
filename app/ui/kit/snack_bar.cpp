/*
 * Shows one short message per window: post() dismisses the bar that current() finds, then builds a
 * new one as a child of that window. From then on the timer ends it, the window's resize events
 * place it again, and a new look restyles it. dismiss() only schedules the deletion, so the
 * "dismissed" property is what tells a bar on its way out from the one on show.
 */
#include "app/ui/kit/snack_bar.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <algorithm>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

namespace {
constexpr int kMaxWidth = 560;
constexpr int kSnackMargin = 16;
const char* const kName = "snackBar";
}  // namespace

SnackBar* SnackBar::post(QWidget* host, const QString& text, std::chrono::milliseconds duration) {
  QWidget* window = host->window();
  if (SnackBar* shown = current(window)) shown->dismiss();
  auto* bar = new SnackBar(window, text, duration);
  bar->show();
  bar->raise();
  return bar;
}

SnackBar* SnackBar::current(const QWidget* host) {
  const auto bars =
      host->window()->findChildren<SnackBar*>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly);
  // A dismissed bar stays a child of the window until the event loop deletes it, so the search by
  // name can still return it.
  for (SnackBar* bar : bars)
    if (!bar->property("dismissed").toBool()) return bar;
  return nullptr;
}

SnackBar::SnackBar(QWidget* window, const QString& text, std::chrono::milliseconds duration)
    : QFrame(window), _text(new QLabel(text, this)) {
  setObjectName(QString::fromLatin1(kName));
  _text->setObjectName(QStringLiteral("snackBarText"));
  _text->setWordWrap(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->addWidget(_text);
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this, &SnackBar::dismiss);
  _timer.start(duration);
  window->installEventFilter(this);
  connect(&KitLook::instance(), &KitLook::changed, this, &SnackBar::_restyle);
  _restyle();
  _place();
}

void SnackBar::dismiss() {
  setProperty("dismissed", true);
  hide();
  deleteLater();
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) _place();
  return QFrame::eventFilter(watched, event);
}

void SnackBar::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) _restyle();
  QFrame::changeEvent(event);
}

void SnackBar::_place() {
  const QWidget* window = parentWidget();
  // A window 800 wide gives min(560, 768) = 560, starting at x = 120; one 400 wide gives 368 at x
  // = 16. The inner max keeps the width from going below 0 in a window narrower than both margins.
  const int width = std::min(kMaxWidth, std::max(0, window->width() - 2 * kSnackMargin));
  // heightForWidth() is -1 when the layout's height does not depend on its width; the size hint
  // then stands in.
  const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
  setGeometry((window->width() - width) / 2, window->height() - kSnackMargin - height, width, height);
}

void SnackBar::_restyle() {
  // The text's colour is set on the label: a style sheet on the snack bar
  // itself would fix its palette, and it would no longer hear of a new look.
  const ColorScheme scheme = appScheme();
  if (_styled == scheme) return;
  _styled = scheme;
  _text->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(themeColors(scheme).surface)));
  update();
}

void SnackBar::paintEvent(QPaintEvent*) {
  // Inverted colours, as snack bars are: the text colour as background.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(themeColors(appScheme()).onSurface));
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace qb::app
