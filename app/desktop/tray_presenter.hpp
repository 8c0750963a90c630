#pragma once

// The tray icon and menu as values: what the icon shows and which entries
// the menu holds for a connection view, the text that tells two menus apart
// (so the shell re-sends only what changed), one render per loop turn, and
// what a menu click asks for. Plain C++, tested without a display; the shell
// draws it over QSystemTrayIcon.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/app_localizations.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::app {

enum class TrayIconState { connected, connecting, disconnected };
inline constexpr std::string_view kTrayIconStateNames[] = {"connected", "connecting", "disconnected"};
std::string_view name(TrayIconState state) noexcept;

// One entry of the tray menu.
struct TrayMenuEntry {
  // What a click on it does (TrayMenuKeys); empty for a separator.
  std::string key;
  std::string label;
  bool enabled = true;
  // None for a plain entry; true or false makes it a check item.
  std::optional<bool> checked;
  // Non-empty makes it a submenu.
  std::vector<TrayMenuEntry> children;
  bool separator = false;

  static TrayMenuEntry separatorLine();
  // "---" for a separator, else "key(label)".
  std::string toString() const;
  bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayView {
  TrayIconState icon = TrayIconState::disconnected;
  std::vector<TrayMenuEntry> entries;
  bool operator==(const TrayView&) const = default;
};

struct TrayMenuKeys {
  static constexpr std::string_view kOpen = "open";
  static constexpr std::string_view kQuickPanel = "quickPanel";
  static constexpr std::string_view kToggle = "toggle";
  static constexpr std::string_view kServer = "server";
  static constexpr std::string_view kQuit = "quit";

  // "server." and the choice's name: "server.automatic", "server.buc1".
  static std::string serverChoice(ServerChoice choice);
  // The choice of a server key; none for any other key.
  static std::optional<ServerChoice> choiceOf(std::string_view key) noexcept;
};

class TrayPresenter {
 public:
  static TrayIconState iconState(VpnState state, bool busy) noexcept;
  // The icon state and the menu, labels in `texts`' language (the server
  // names stay as they are in both).
  static TrayView present(bool busy, const AppLocalizations& texts, bool loggedIn, ServerChoice chosen,
                          const VpnStatus& status);
  // "assets/tray/linux/tray_<state>_32.png": the name the icon's image goes
  // by (drawn by tray_icons.hpp, and at that path in the package).
  static std::string_view iconAsset(TrayIconState state) noexcept;
};

// The entries as one text: each entry "key|label|enabled|checked|[children]"
// (checked "true", "false" or "null"), joined by ",". Two menus with the
// same signature show the same.
std::string menuSignature(const std::vector<TrayMenuEntry>& entries);

// What a render must send to the tray service: the icon when its state
// changed, the menu when its signature changed; nothing when neither did.
struct TrayUpdate {
  std::optional<TrayIconState> icon;
  std::optional<std::vector<TrayMenuEntry>> menu;
  // The new menu's signature, to hand back to `menuSent` once the menu went.
  std::string signature;

  bool empty() const noexcept { return !icon && !menu; }
};

// The shell's memory of what the tray shows, and the flag that folds every
// change of one loop turn into one render.
class TrayRenderState {
 public:
  // A render is wanted: true when the caller must schedule one (right after
  // the current work of the loop, no timer); false when there is no tray or
  // one is already scheduled.
  bool requestRender(bool trayAvailable) noexcept;
  // The scheduled render begins: later changes ask for another.
  void renderStarted() noexcept { _scheduled = false; }
  bool renderScheduled() const noexcept { return _scheduled; }

  // What `view` needs sent, against what the tray service last accepted.
  TrayUpdate diff(const TrayView& view) const;
  // One render: sends what `diff` finds through the tray service's calls
  // and remembers each part once its call returned. A call that throws
  // leaves its part to the next render, and the error goes to the caller.
  void render(const TrayView& view, const std::function<void(TrayIconState)>& setIcon,
              const std::function<void(const std::vector<TrayMenuEntry>&)>& setMenu);
  // The tray service accepted the icon or the menu. Until it has, the next
  // render sends it again.
  void iconSent(TrayIconState state) noexcept { _icon = state; }
  void menuSent(std::string signature) { _signature = std::move(signature); }

  const std::optional<TrayIconState>& icon() const noexcept { return _icon; }
  const std::optional<std::string>& signature() const noexcept { return _signature; }

 private:
  std::optional<TrayIconState> _icon;
  std::optional<std::string> _signature;
  bool _scheduled = false;
};

// What a click on a menu entry asks the shell for.
enum class TrayCommand { none, useServer, openWindow, quickPanel, toggle, quit };
inline constexpr std::string_view kTrayCommandNames[] = {"none",       "useServer", "openWindow",
                                                         "quickPanel", "toggle",    "quit"};
std::string_view name(TrayCommand command) noexcept;

struct TrayMenuClick {
  TrayCommand command = TrayCommand::none;
  // The server of `useServer`.
  std::optional<ServerChoice> server;
  bool operator==(const TrayMenuClick&) const = default;
};

// The command of a clicked key. Keys that are no entry's (the submenu's
// own, a stale or made-up id) and every click once quit has begun ask for
// nothing; so does the server that is already the chosen one.
TrayMenuClick trayMenuClick(std::string_view key, bool quitting, ServerChoice chosen) noexcept;

}  // namespace qb::app
