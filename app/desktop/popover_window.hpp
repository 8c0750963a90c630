#pragma once

// The tray popover: a window of its own beside the main window (re-flagging
// a shown window makes Qt re-create it and lose its place), frameless, kept
// above the others and off the task bar, 360 by 560. It holds the quick
// panel; until the panel is given, a placeholder.

#include <QWidget>

namespace qb::app {

class PopoverWindow : public QWidget {
  Q_OBJECT

 public:
  PopoverWindow();

  // Replaces what the popover shows; the popover owns `content`.
  void setContent(QWidget* content);
  QWidget* content() const noexcept { return _content; }
  // Off the task bar (a tool window) or on it; applied while hidden, since
  // a changed flag re-creates the native window.
  void setSkipTaskbar(bool skip);
  bool skipsTaskbar() const noexcept { return windowFlags().testFlag(Qt::Tool); }
  // Before each mapping, tells the window manager to leave the popover off
  // the task bar and the pager (Qt has no flag for that).
  void setVisible(bool visible) override;

 protected:
  // Escape hides the popover, as a click beside it does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* _content = nullptr;
};

}  // namespace qb::app
