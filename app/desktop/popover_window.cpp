/*
 * Builds the popover's window around one replaceable content widget and keeps its window flags and
 * its X11 state in step. The Qt::Tool flag is the only record of whether the popover stays off the
 * task bar: setSkipTaskbar changes it, and each showing reads it again to write the matching
 * window property before Qt maps the window. Without QB_APP_XCB, or on a platform other than X11,
 * the flag alone applies.
 */
#include "app/desktop/popover_window.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdlib>
#include <cstring>

#if defined(QB_APP_XCB)
#include <xcb/xcb.h>
#endif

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
  // Null or the widget already shown changes nothing; without the second test the current content
  // would be deleted and then added again.
  if (!content || content == _content) return;
  if (_content) {
    layout()->removeWidget(_content);
    // Deletion waits for the event loop, so the old content may still be on the call stack here.
    _content->deleteLater();
  }
  _content = content;
  content->setParent(this);
  layout()->addWidget(content);
}

namespace {

#if defined(QB_APP_XCB)
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  // The reply is allocated by xcb and freed here; a failed request gives a null reply and so
  // XCB_ATOM_NONE.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return value;
}
#endif

// Sets _NET_WM_STATE of the unmapped window to skip the task bar and the
// pager; Qt adds its own states (keep-above) to what it finds there.
void markSkipTaskbar([[maybe_unused]] QWidget& window, [[maybe_unused]] bool skip) {
#if defined(QB_APP_XCB)
  // Null on another platform such as Wayland, where there is no property to set.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  // winId() creates the native window if there is none yet, so the property has something to sit
  // on before the first showing.
  const auto id = static_cast<xcb_window_t>(window.winId());
  const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
  if (!skip) {
    xcb_delete_property(connection, id, state);
  } else {
    const xcb_atom_t atoms[] = {atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, 2, atoms);
  }
  xcb_flush(connection);
#endif
}

}  // namespace

void PopoverWindow::setVisible(bool visible) {
  // Only a change from hidden to shown writes the property: window managers read it when the
  // window is mapped, and replacing it later would wipe states already set.
  if (visible && !isVisible()) markSkipTaskbar(*this, skipsTaskbar());
  QWidget::setVisible(visible);
}

void PopoverWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PopoverWindow::setSkipTaskbar(bool skip) {
  if (skipsTaskbar() == skip) return;
  // Read before the flag changes, because setWindowFlag hides the window; the show() below then
  // passes through setVisible, which writes the property for the new flag.
  const bool shown = isVisible();
  setWindowFlag(Qt::Tool, skip);
  if (shown) show();
}

}  // namespace qb::app
