#pragma once

// The tray popover beside the main window and the shell's two modes: the
// main window, or the popover with the main window waiting hidden, its
// pages intact. Owns the popover's window, its place for the tray icon on
// the present screens, what the main window comes back to (its normal
// bounds, whether it was maximised) and when the popover last hid itself
// on a focus loss. GUI thread; the desktop shell holds it and runs the
// main window's steps.

#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/desktop/window_geometry.hpp"
#include "app/desktop/window_policy.hpp"

namespace qb::app {

class PopoverWindow;

class PopoverModes {
 public:
  // `runSteps` changes the main window as the steps say; `modeChanged` runs
  // with each new mode.
  PopoverModes(QWidget& window, std::function<void(const std::vector<WindowStep>&)> runSteps,
               std::function<void(ShellMode)> modeChanged);
  ~PopoverModes();
  PopoverModes(const PopoverModes&) = delete;
  PopoverModes& operator=(const PopoverModes&) = delete;

  QWidget& popover() noexcept;
  ShellMode mode() const noexcept { return _mode; }
  // The popover is on the screen.
  bool shown() const;
  const std::optional<Rect>& normalBounds() const noexcept { return _normalBounds; }
  void setNormalBounds(const Rect& bounds) { _normalBounds = bounds; }

  // The panel the popover shows (it owns it), and what makes it just
  // before the first opening.
  void setContent(QWidget* content);
  void setContentMaker(std::function<void()> make);
  // Off the task bar or on it, and the popover's frame: no title bar,
  // keep-above, off the task bar, at `bounds`.
  void setSkipTaskbar(bool skip);
  void applyFrame(const Rect& bounds);

  // The popover takes the main window over (hidden, its normal bounds
  // kept) and opens at `icon`, or in the work area's corner without it.
  void open(const WindowPolicy& policy, const std::optional<Rect>& icon);
  // The popover gives the main window back at its normal bounds; nothing
  // in the window mode. The main window's own showing is the caller's.
  void leave(const WindowPolicy& policy);
  void hide();
  // The focus left the popover: a shown popover hides and notes when.
  void focusLost();
  // The time since the popover last hid itself on a focus loss, none when
  // it has not since the last ask.
  std::optional<std::chrono::milliseconds> takeSinceFocusHide();
  // The screens changed: the normal bounds fit `area` again and a shown
  // popover takes its place for `icon` again.
  void refit(const Rect& area, const FrameMargins& frame, const std::optional<Rect>& icon);

 private:
  // The popover's size and place for the tray icon on the present screens.
  void _place(const std::optional<Rect>& icon);
  void _setMode(ShellMode mode);

  QWidget& _window;
  std::function<void(const std::vector<WindowStep>&)> _runSteps;
  std::function<void(ShellMode)> _modeChanged;
  std::unique_ptr<PopoverWindow> _popover;
  std::function<void()> _makeContent;
  ShellMode _mode = ShellMode::window;
  std::optional<Rect> _normalBounds;
  bool _wasMaximized = false;
  std::optional<std::chrono::steady_clock::time_point> _lastFocusHide;
};

}  // namespace qb::app
