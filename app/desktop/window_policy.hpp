#pragma once

// What the desktop shell does to its window, decided without a window: the
// steps to run when the main window shows, when the tray popover takes the
// window over or gives it back, when the window is minimised, and what a
// left click on the tray icon means. Plain C++, tested without a display.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace qb::app {

// A change of the window that the shell runs, in order.
enum class WindowStep { restore, unmaximize, maximize, hide };
inline constexpr std::string_view kWindowStepNames[] = {"restore", "unmaximize", "maximize", "hide"};

// What minimising means.
enum class WindowAction { hideToTray, platformDefault };
inline constexpr std::string_view kWindowActionNames[] = {"hideToTray", "platformDefault"};

// The answer to a left click on the tray icon.
enum class TrayClickAction { showPopover, hidePopover, showWindow, ignore };
inline constexpr std::string_view kTrayClickActionNames[] = {"showPopover", "hidePopover", "showWindow",
                                                             "ignore"};

// What the one top-level window is now: the main window or the tray popover.
enum class ShellMode { window, popover };
inline constexpr std::string_view kShellModeNames[] = {"window", "popover"};

std::string_view name(WindowStep step) noexcept;
std::string_view name(WindowAction action) noexcept;
std::string_view name(TrayClickAction action) noexcept;
// "window" or "popover", as the shell's log lines name the mode.
std::string_view name(ShellMode mode) noexcept;

// A click this soon after the popover hid itself on focus loss is the click
// that took the focus away: it must not open the popover again.
inline constexpr std::chrono::milliseconds kBlurHideClickGap{350};

struct WindowPolicy {
  // A tray icon is shown (a tray host exists and the icon was set up).
  bool trayAvailable = false;
  // A native runner restores, unmaximizes and hides to the tray itself;
  // there is none on Linux, so this stays false there.
  bool nativeRunner = false;

  // The steps before showing the main window.
  std::vector<WindowStep> showSteps(bool minimized) const;
  // The steps before the popover takes the window over.
  std::vector<WindowStep> enterPopoverSteps(bool maximized, bool minimized) const;
  // The steps after the popover gave the window back.
  std::vector<WindowStep> leavePopoverSteps(bool wasMaximized) const;
  WindowAction onMinimize(bool loggedIn) const;
  // The steps that answer a minimise (restore then hide: the window leaves
  // the task bar and lives in the tray).
  std::vector<WindowStep> minimizeSteps(bool loggedIn) const;
  // `sinceBlurHide`: the time since the popover last hid itself on focus
  // loss, none when it has not since the last click.
  TrayClickAction onTrayLeftClick(bool loggedIn, ShellMode mode,
                                  std::optional<std::chrono::milliseconds> sinceBlurHide,
                                  bool windowVisible) const;

  bool operator==(const WindowPolicy&) const = default;
};

}  // namespace qb::app
