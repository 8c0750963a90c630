#include "app/ui/kit/snack_bar.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <algorithm>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

namespace {
constexpr int kMaxWidth = 560;
constexpr int kMargin = 16;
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
  const int width = std::min(kMaxWidth, std::max(0, window->width() - 2 * kMargin));
  const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
  setGeometry((window->width() - width) / 2, window->height() - kMargin - height, width, height);
}

void SnackBar::_restyle() {
  // Inverted colours, as snack bars are: the text colour as background.
  const ThemeColors& c = kitColors(palette());
  setStyleSheet(QStringLiteral("QFrame#snackBar { background-color: %1; border-radius: 8px; }"
                               "QLabel#snackBarText { color: %2; }")
                    .arg(cssColor(c.onSurface), cssColor(c.surface)));
}

}  // namespace qb::app
