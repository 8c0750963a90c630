/*
 * Covers the host's window with a dimmed child widget and keeps a panel placed on it. Constructing
 * the overlay opens it at once: it notes the focused widget, watches the window and the panel
 * through event filters, places itself and takes the focus. Clicks, Escape and the owner's buttons
 * close it through finish, which restores the focus and reports a result. The two subclasses only
 * choose placement, width and whether an outside click closes.
 */
#include "app/ui/kit/modal_overlay.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

namespace {
constexpr int kSheetWidth = 640;
constexpr int kDialogWidth = 440;
constexpr int kScrimAlpha = 0x80;
constexpr int kMargin = 24;
}  // namespace

ModalOverlay::ModalOverlay(QWidget* host, Placement placement, bool outsideCloses, int maxWidth)
    : QWidget(host->window()),
      _panel(new QFrame(this)),
      _body(new QVBoxLayout(_panel)),
      _placement(placement),
      _outsideCloses(outsideCloses),
      _maxWidth(maxWidth) {
  _panel->setProperty("card", true);
  _panel->setAutoFillBackground(true);
  _body->setContentsMargins(24, 24, 24, 24);
  _body->setSpacing(12);
  setFocusPolicy(Qt::StrongFocus);
  // Read before setFocus below, which would otherwise make the overlay itself the widget to return
  // to.
  _focusBefore = QApplication::focusWidget();
  parentWidget()->installEventFilter(this);
  _panel->installEventFilter(this);
  _place();
  show();
  raise();
  setFocus();
}

// The _open flag lets the first call alone take effect, and it is cleared before the signal, so a
// slot that calls finish again returns at once. deleteLater keeps the object alive until the event
// handler that called this has returned.
void ModalOverlay::finish(int result) {
  if (!_open) return;
  _open = false;
  hide();
  // The QPointer is null if that widget was deleted while the overlay was open.
  if (_focusBefore) _focusBefore->setFocus(Qt::OtherFocusReason);
  Q_EMIT closed(result);
  deleteLater();
}

void ModalOverlay::mousePressEvent(QMouseEvent* event) {
  // The scrim takes every click outside the panel, so the page under it
  // gets none; only a sheet closes on one.
  if (!_panel->geometry().contains(event->position().toPoint()) && _outsideCloses) finish(0);
  event->accept();
}

void ModalOverlay::keyPressEvent(QKeyEvent* event) {
  // Escape closes a sheet and a dialog alike, as "closed from outside"
  // (result 0); only a sheet also closes on a click beside it.
  if (event->key() == Qt::Key_Escape) {
    finish(0);
    return;
  }
  event->accept();
}

void ModalOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, kScrimAlpha));
}

bool ModalOverlay::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == parentWidget() && event->type() == QEvent::Resize) ||
      (watched == _panel && event->type() == QEvent::LayoutRequest))
    _place();
  return QWidget::eventFilter(watched, event);
}

bool ModalOverlay::focusNextPrevChild(bool next) {
  QList<QWidget*> chain;
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain())
    if (_panel->isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() &&
        (w->focusPolicy() & Qt::TabFocus))
      chain.append(w);
  // With nothing to focus, true still tells Qt the key was handled, so the focus does not move on
  // to the page.
  if (chain.isEmpty()) return true;
  // This is -1 while the overlay itself has the focus, as right after opening: Tab then takes the
  // first control, Shift+Tab the last. Otherwise the index wraps: of three controls, Shift+Tab
  // from 0 gives (0 + 2) % 3 = 2.
  const qsizetype at = chain.indexOf(QApplication::focusWidget());
  qsizetype to = 0;
  if (at < 0)
    to = next ? 0 : chain.size() - 1;
  else
    to = (at + (next ? 1 : chain.size() - 1)) % chain.size();
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void ModalOverlay::_place() {
  const QWidget* window = parentWidget();
  setGeometry(window->rect());
  // In a window 400 wide a dialog gets min(440, 400 - 48) = 352 and x = 24, while a sheet fills
  // all 400.
  const int width =
      std::min(_maxWidth, std::max(0, window->width() - (_placement == Placement::centre ? 2 * kMargin : 0)));
  const int wanted =
      _panel->hasHeightForWidth() ? _panel->heightForWidth(width) : _panel->sizeHint().height();
  const int height = std::min(wanted, std::max(0, window->height() - kMargin));
  const int x = (window->width() - width) / 2;
  const int y = _placement == Placement::bottom ? window->height() - height : (window->height() - height) / 2;
  _panel->setGeometry(x, y, width, height);
}

BottomSheet::BottomSheet(QWidget* host) : ModalOverlay(host, Placement::bottom, true, kSheetWidth) {}

BottomSheet* BottomSheet::open(QWidget* host, const QString& key) {
  auto* sheet = new BottomSheet(host);
  sheet->panel()->setObjectName(key);
  return sheet;
}

ModalDialog::ModalDialog(QWidget* host) : ModalOverlay(host, Placement::centre, false, kDialogWidth) {}

ModalDialog* ModalDialog::open(QWidget* host, const QString& key) {
  auto* dialog = new ModalDialog(host);
  dialog->panel()->setObjectName(key);
  return dialog;
}

}  // namespace qb::app
