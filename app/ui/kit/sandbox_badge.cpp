/*
 * Wraps a page in a container that carries a badge above it, or hands the page back when none is
 * wanted. A layout sizes the page, while the badge stays outside the layout and is positioned by
 * hand on a resize. An event filter raises the badge again when the page is shown or restacked.
 */
#include "app/ui/kit/sandbox_badge.hpp"

#include <QEvent>
#include <QVBoxLayout>

namespace qb::app {

namespace {
constexpr double kLetterSpacing = 0.8;
constexpr int kBadgePixels = 10;
}  // namespace

QWidget* SandboxBadgeOverlay::wrap(QWidget* page, bool sandboxOrigin) {
  if (!sandboxOrigin) return page;
  return new SandboxBadgeOverlay(page);
}

// The base takes the page's parent first, because addWidget below moves the page into this
// overlay.
SandboxBadgeOverlay::SandboxBadgeOverlay(QWidget* page)
    : QWidget(page->parentWidget()), _page(page), _badge(new QLabel(QStringLiteral("SANDBOX"), this)) {
  setObjectName(QStringLiteral("sandboxOverlay"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(page);
  _badge->setObjectName(QStringLiteral("sandboxBadge"));
  _badge->setAccessibleName(QStringLiteral("SANDBOX"));
  _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  _badge->setFocusPolicy(Qt::NoFocus);
  QFont font = _badge->font();
  font.setPixelSize(kBadgePixels);
  font.setBold(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, kLetterSpacing);
  _badge->setFont(font);
  _badge->setStyleSheet(
      QStringLiteral("QLabel#sandboxBadge { color: #ffffff; background-color: #ffb45309; border-radius: 4px; "
                     "padding: 2px 6px; }"));
  // The page may raise children of its own; the badge stays on top.
  page->installEventFilter(this);
  _place();
}

void SandboxBadgeOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

bool SandboxBadgeOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _page && (event->type() == QEvent::Show || event->type() == QEvent::ZOrderChange))
    _badge->raise();
  return QWidget::eventFilter(watched, event);
}

void SandboxBadgeOverlay::_place() {
  // Sized first, since the offset from the bottom needs the height: in a container 600 high, a
  // badge of 18 goes to y = 600 - 6 - 18 = 576.
  _badge->adjustSize();
  _badge->move(kSandboxBadgeInset, height() - kSandboxBadgeInset - _badge->height());
  _badge->raise();
}

}  // namespace qb::app
