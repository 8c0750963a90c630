// The window policy's rules as tables: every combination that changes an
// answer, the tray click's 350 ms gap on both sides of it, and the native
// runner that takes minimise-to-tray out of the shell's hands.

#include "app/desktop/window_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qb::app {
namespace {

using namespace std::chrono_literals;
using Steps = std::vector<WindowStep>;

std::string text(const Steps& steps) {
  std::string out;
  for (auto s : steps) out += std::string(out.empty() ? "" : ",") + std::string(name(s));
  return out;
}

constexpr WindowPolicy kTray{true, false};
constexpr WindowPolicy kNoTray{false, false};
constexpr WindowPolicy kNativeTray{true, true};

TEST(WindowPolicy, WindowStepsAroundShowAndPopover) {
  for (const auto& policy : {kTray, kNoTray, kNativeTray}) {
    EXPECT_EQ(text(policy.showSteps(true)), "restore");
    EXPECT_EQ(text(policy.showSteps(false)), "");
    EXPECT_EQ(text(policy.enterPopoverSteps(false, false)), "");
    EXPECT_EQ(text(policy.enterPopoverSteps(true, false)), "unmaximize");
    EXPECT_EQ(text(policy.enterPopoverSteps(false, true)), "restore");
    // Out of the task bar first, then out of the maximised shape.
    EXPECT_EQ(text(policy.enterPopoverSteps(true, true)), "restore,unmaximize");
    EXPECT_EQ(text(policy.leavePopoverSteps(true)), "maximize");
    EXPECT_EQ(text(policy.leavePopoverSteps(false)), "");
  }
}

TEST(WindowPolicy, MinimiseHidesToTheTrayOnlyLoggedInWithATray) {
  struct Case {
    WindowPolicy policy;
    bool loggedIn;
    WindowAction action;
    const char* steps;
  };
  const Case cases[] = {
      {kTray, true, WindowAction::hideToTray, "restore,hide"},
      {kTray, false, WindowAction::platformDefault, ""},
      {kNoTray, true, WindowAction::platformDefault, ""},
      {kNoTray, false, WindowAction::platformDefault, ""},
      // A native runner hides to the tray itself: the shell runs nothing.
      {kNativeTray, true, WindowAction::hideToTray, ""},
      {kNativeTray, false, WindowAction::platformDefault, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tray " << c.policy.trayAvailable << " native "
                                      << c.policy.nativeRunner << " loggedIn " << c.loggedIn);
    EXPECT_EQ(c.policy.onMinimize(c.loggedIn), c.action);
    EXPECT_EQ(text(c.policy.minimizeSteps(c.loggedIn)), c.steps);
  }
}

TEST(WindowPolicy, TrayLeftClickTakesTheFirstRuleThatApplies) {
  using enum TrayClickAction;
  const std::optional<std::chrono::milliseconds> kNever;
  struct Case {
    WindowPolicy policy;
    bool loggedIn;
    ShellMode mode;
    std::optional<std::chrono::milliseconds> since;
    bool visible;
    TrayClickAction action;
  };
  const Case cases[] = {
      // Without a tray nothing else counts.
      {kNoTray, true, ShellMode::popover, kNever, true, ignore},
      {kNoTray, false, ShellMode::window, kNever, false, ignore},
      // Logged out: the main window, even over a visible popover.
      {kTray, false, ShellMode::popover, kNever, true, showWindow},
      {kTray, false, ShellMode::window, 10ms, false, showWindow},
      // An open popover closes.
      {kTray, true, ShellMode::popover, kNever, true, hidePopover},
      {kTray, true, ShellMode::popover, 5ms, true, hidePopover},
      // The click that took the focus away, and the ones after it.
      {kTray, true, ShellMode::popover, 0ms, false, ignore},
      {kTray, true, ShellMode::popover, 349ms, false, ignore},
      {kTray, true, ShellMode::popover, 350ms, false, showPopover},
      {kTray, true, ShellMode::popover, 5000ms, false, showPopover},
      {kTray, true, ShellMode::popover, kNever, false, showPopover},
      // The main window shown or hidden: the popover opens over it.
      {kTray, true, ShellMode::window, kNever, true, showPopover},
      {kTray, true, ShellMode::window, kNever, false, showPopover},
      {kTray, true, ShellMode::window, 100ms, true, ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tray " << c.policy.trayAvailable << " loggedIn " << c.loggedIn
                                      << " mode " << name(c.mode) << " since "
                                      << (c.since ? c.since->count() : -1) << " visible " << c.visible);
    EXPECT_EQ(name(c.policy.onTrayLeftClick(c.loggedIn, c.mode, c.since, c.visible)), name(c.action));
  }
}

TEST(WindowPolicy, NamesAsTheShellLogsThem) {
  EXPECT_EQ(name(ShellMode::window), "window");
  EXPECT_EQ(name(ShellMode::popover), "popover");
  EXPECT_EQ(WindowPolicy{}, kNoTray);
}

}  // namespace
}  // namespace qb::app
