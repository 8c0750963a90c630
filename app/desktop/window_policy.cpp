/*
 * Decides what the desktop shell does to its window and answers with enum values and step lists,
 * so nothing here touches a real window. The caller passes the current state (minimised,
 * maximised, logged in, popover visible) and runs the returned steps in list order; an empty list
 * means there is nothing to do. The methods are const and remember nothing between calls: the only
 * state they share is the two flags of WindowPolicy. Entering and leaving the popover form a pair,
 * and the caller carries the old maximised state from one to the other. The name() functions turn
 * the enum values into text.
 */
#include "app/desktop/window_policy.hpp"

#include <cstddef>

namespace qb::app {

// The enum value is the index, so the name array must list its strings in the order of the
// enumerators: WindowStep::hide is 3 and reads kWindowStepNames[3], "hide". The index is not
// checked, and the array takes its size from its strings, so a new enumerator needs its string at
// the same position.
std::string_view name(WindowStep step) noexcept { return kWindowStepNames[static_cast<std::size_t>(step)]; }
std::string_view name(WindowAction action) noexcept {
  return kWindowActionNames[static_cast<std::size_t>(action)];
}
// TrayClickAction::showWindow has the value 2 and gives "showWindow"; reordering the enum without
// the array would give wrong names and still compile.
std::string_view name(TrayClickAction action) noexcept {
  return kTrayClickActionNames[static_cast<std::size_t>(action)];
}
std::string_view name(ShellMode mode) noexcept { return kShellModeNames[static_cast<std::size_t>(mode)]; }

// A window that is not minimised gives an empty list, which tells the caller to show it as it is,
// still maximised if it was.
std::vector<WindowStep> WindowPolicy::showSteps(bool minimized) const {
  if (minimized) return {WindowStep::restore};
  return {};
}

// The two flags are independent: a window can be minimised and still count as maximised, and then
// both steps come back. With both false the list is empty.
std::vector<WindowStep> WindowPolicy::enterPopoverSteps(bool maximized, bool minimized) const {
  std::vector<WindowStep> steps;
  // Restore goes first, so that unmaximize works on a window that is no longer minimised: both
  // flags true give {restore, unmaximize}.
  if (minimized) steps.push_back(WindowStep::restore);
  if (maximized) steps.push_back(WindowStep::unmaximize);
  return steps;
}

// The argument is the state from before enterPopoverSteps ran. Asking the window at this point
// would not do, because the unmaximize step has already cleared that state, so the caller has to
// keep it while the popover is open.
std::vector<WindowStep> WindowPolicy::leavePopoverSteps(bool wasMaximized) const {
  if (wasMaximized) return {WindowStep::maximize};
  return {};
}

// Hiding needs both conditions. Without a tray icon there would be no icon to click to bring a
// hidden window back, and without a login the window is minimised in the platform's usual way.
// nativeRunner plays no part here: it changes who does the hiding, not the decision.
WindowAction WindowPolicy::onMinimize(bool loggedIn) const {
  return loggedIn && trayAvailable ? WindowAction::hideToTray : WindowAction::platformDefault;
}

// Builds on onMinimize, so both give the same answer on when the tray is used. An empty list has
// two meanings: the platform's default applies, or a native runner does the hiding itself.
std::vector<WindowStep> WindowPolicy::minimizeSteps(bool loggedIn) const {
  // With a native runner the answer stays hideToTray but no steps are returned, as running them as
  // well would do the work twice. Restoring before hiding keeps the window from being left
  // minimised while it is hidden.
  if (onMinimize(loggedIn) == WindowAction::hideToTray && !nativeRunner)
    return {WindowStep::restore, WindowStep::hide};
  return {};
}

// The checks run from the strongest to the weakest and the first match answers. The mode and the
// visibility count only for a logged-in user with a tray icon, and the time since the popover hid
// itself counts only when no popover is visible.
TrayClickAction WindowPolicy::onTrayLeftClick(bool loggedIn, ShellMode mode,
                                              std::optional<std::chrono::milliseconds> sinceBlurHide,
                                              bool windowVisible) const {
  if (!trayAvailable) return TrayClickAction::ignore;
  // Without a login the popover is never the answer, whatever the mode: the click brings up the
  // main window.
  if (!loggedIn) return TrayClickAction::showWindow;
  // Both tests are needed: in popover mode the window may already be hidden, and then the click
  // goes on to the time check below.
  if (mode == ShellMode::popover && windowVisible) return TrayClickAction::hidePopover;
  // No value means that no recent hiding has to be considered. The limit itself counts as a new
  // click: 350 ms gives showPopover, while 349 ms falls through to ignore. Without this check, a
  // click meant to close the popover would take its focus, hide it, and then open it again at
  // once.
  if (!sinceBlurHide || *sinceBlurHide >= kBlurHideClickGap) return TrayClickAction::showPopover;
  return TrayClickAction::ignore;
}

}  // namespace qb::app
