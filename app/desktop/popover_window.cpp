#include "app/desktop/popover_window.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "app/desktop/window_geometry.hpp"

namespace qb::app {

PopoverWindow::PopoverWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("popoverWindow"));
  setWindowTitle(QStringLiteral("Quillbarrow VPN"));
  setFixedSize(kPopoverWidth, kPopoverHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* placeholder = new QLabel(QStringLiteral("Quillbarrow VPN"), this);
  placeholder->setAlignment(Qt::AlignCenter);
  setContent(placeholder);
}

void PopoverWindow::setContent(QWidget* content) {
  if (!content || content == _content) return;
  if (_content) {
    layout()->removeWidget(_content);
    _content->deleteLater();
  }
  _content = content;
  content->setParent(this);
  layout()->addWidget(content);
}

void PopoverWindow::setSkipTaskbar(bool skip) {
  if (skipsTaskbar() == skip) return;
  const bool shown = isVisible();
  setWindowFlag(Qt::Tool, skip);
  if (shown) show();
}

}  // namespace qb::app
