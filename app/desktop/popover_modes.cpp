#include "app/desktop/popover_modes.hpp"

#include <stdexcept>
#include <utility>

#include "app/desktop/popover_window.hpp"
#include "app/desktop/screen_geometry.hpp"

namespace qb::app {

PopoverModes::PopoverModes(QWidget& window, std::function<void(const std::vector<WindowStep>&)> runSteps,
                           std::function<void(ShellMode)> modeChanged)
    : _window(window),
      _runSteps(std::move(runSteps)),
      _modeChanged(std::move(modeChanged)),
      _popover(std::make_unique<PopoverWindow>()) {}

PopoverModes::~PopoverModes() = default;

QWidget& PopoverModes::popover() noexcept { return *_popover; }

bool PopoverModes::shown() const { return _popover->isVisible(); }

void PopoverModes::setContent(QWidget* content) { _popover->setContent(content); }

void PopoverModes::setContentMaker(std::function<void()> make) { _makeContent = std::move(make); }

void PopoverModes::setSkipTaskbar(bool skip) { _popover->setSkipTaskbar(skip); }

void PopoverModes::applyFrame(const Rect& bounds) {
  setSkipTaskbar(true);
  _popover->setFixedSize(bounds.width(), bounds.height());
  _popover->setGeometry(qRectOf(bounds));
}

void PopoverModes::_setMode(ShellMode mode) {
  if (_mode == mode) return;
  _mode = mode;
  if (_modeChanged) _modeChanged(mode);
}

void PopoverModes::open(const WindowPolicy& policy, const std::optional<Rect>& icon) {
  // Made before the main window hides: a panel that fails to be made leaves
  // the window where it was.
  if (auto make = std::exchange(_makeContent, {})) make();
  if (_mode == ShellMode::window) {
    const bool maximized = _window.isMaximized();
    const bool minimized = _window.isMinimized();
    // The normal rectangle of a maximised window is the one it comes back to.
    const QRect normal = maximized ? _window.normalGeometry() : _window.geometry();
    _runSteps(policy.enterPopoverSteps(maximized, minimized));
    _wasMaximized = maximized;
    if (_window.isVisible()) {
      if (normal.isValid()) _normalBounds = rectOf(normal);
      // The main window waits hidden, its pages intact, while the popover
      // shows.
      _window.hide();
    }
  }
  _place(icon);
  _setMode(ShellMode::popover);
  _popover->show();
  _popover->raise();
  _popover->activateWindow();
}

void PopoverModes::leave(const WindowPolicy& policy) {
  if (_mode != ShellMode::popover) return;
  _setMode(ShellMode::window);
  _popover->hide();
  if (_normalBounds) _window.setGeometry(qRectOf(*_normalBounds));
  _runSteps(policy.leavePopoverSteps(_wasMaximized));
  _wasMaximized = false;
}

void PopoverModes::hide() { _popover->hide(); }

void PopoverModes::focusLost() {
  // Hiding the popover takes its focus too: only a focus loss of the shown
  // popover is one it hides itself on.
  if (_mode != ShellMode::popover || !_popover->isVisible()) return;
  _lastFocusHide = std::chrono::steady_clock::now();
  _popover->hide();
}

std::optional<std::chrono::milliseconds> PopoverModes::takeSinceFocusHide() {
  const auto last = std::exchange(_lastFocusHide, std::nullopt);
  if (!last) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *last);
}

void PopoverModes::refit(const Rect& area, const FrameMargins& frame, const std::optional<Rect>& icon) {
  // The window comes back to its normal bounds: those must fit.
  if (_normalBounds) _normalBounds = refitWindowBounds(*_normalBounds, area, frame);
  if (_popover->isVisible()) _place(icon);
}

void PopoverModes::_place(const std::optional<Rect>& icon) {
  auto all = screenDisplays();
  if (!all) throw std::runtime_error("no screen");
  const Rect area = chooseDisplay(all->first, all->second, icon, DisplayArea::workArea);
  const Rect frame = chooseDisplay(all->first, all->second, icon, DisplayArea::screenFrame);
  // A small screen at a large scale factor takes a shorter popover.
  const Size size = popoverSizeFor(area);
  applyFrame(Rect::of(popoverOrigin(frame, icon, area, size), size));
}

}  // namespace qb::app
