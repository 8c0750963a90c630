/*
 * Turns a connection's state into a tray icon state and menu entries, works out which of them need
 * sending, and maps a clicked entry's key back to a command. A view built by present goes to
 * TrayRenderState::render, which compares it with the icon and menu signature last recorded and
 * calls the setters for the parts that differ. A click returns as a key alone, so building the
 * menu and reading the click must use the same TrayMenuKeys strings. What lasts between calls is
 * held in TrayRenderState; the other functions work from their arguments.
 */
#include "app/desktop/tray_presenter.hpp"

#include <cstddef>
#include <utility>

namespace qb::app {

namespace {

// The dot belongs to the prefix, so the submenu's own key "server" does not match it and is not
// read as a choice.
constexpr std::string_view kServerKeyPrefix = "server.";

TrayMenuEntry entry(std::string_view key, std::string_view label, bool enabled = true,
                    std::optional<bool> checked = std::nullopt) {
  TrayMenuEntry e;
  e.key = std::string(key);
  e.label = std::string(label);
  e.enabled = enabled;
  e.checked = checked;
  return e;
}

// Anything but disconnected and error: a toggle disconnects.
bool isLive(VpnState state) noexcept { return state != VpnState::disconnected && state != VpnState::error; }

// The live check comes first, so a connection can be ended even while busy or logged out:
// connected with busy true still gives an enabled "disconnect".
TrayMenuEntry toggleEntry(const AppLocalizations& texts, bool busy, bool loggedIn, VpnState state) {
  if (isLive(state)) return entry(TrayMenuKeys::kToggle, texts.text("disconnect"));
  if (!loggedIn) return entry(TrayMenuKeys::kToggle, texts.text("logInToConnect"), false);
  return entry(TrayMenuKeys::kToggle, texts.text("connect"), !busy);
}

TrayMenuEntry serverMenu(const AppLocalizations& texts, ServerChoice chosen) {
  TrayMenuEntry menu = entry(TrayMenuKeys::kServer, texts.text("trayServer"));
  // Passing a bool for checked, false included, makes each choice a check item; leaving it out
  // would make a plain entry.
  const auto item = [&](ServerChoice choice, std::string_view label) {
    menu.children.push_back(entry(TrayMenuKeys::serverChoice(choice), label, true, choice == chosen));
  };
  item(ServerChoice::automatic, texts.text("serverAutomaticBest"));
  // Names, the same in every language.
  item(ServerChoice::buc1, "Romania 1");
  item(ServerChoice::buc2, "Romania 2");
  return menu;
}

// Recurses through menuSignature, so a check that moves inside the submenu changes the whole
// menu's text. A plain entry with key "open" and label "Open" gives "open|Open|true|null|[]".
void appendSignature(std::string& out, const TrayMenuEntry& e) {
  out += e.key;
  out += '|';
  out += e.label;
  out += '|';
  out += e.enabled ? "true" : "false";
  out += '|';
  out += e.checked ? (*e.checked ? "true" : "false") : "null";
  out += "|[";
  out += menuSignature(e.children);
  out += ']';
}

}  // namespace

// The enum value is the index into the table, so the names must keep the enum's order; the same
// holds for the commands below.
std::string_view name(TrayIconState state) noexcept {
  return kTrayIconStateNames[static_cast<std::size_t>(state)];
}
std::string_view name(TrayCommand command) noexcept {
  return kTrayCommandNames[static_cast<std::size_t>(command)];
}

TrayMenuEntry TrayMenuEntry::separatorLine() {
  TrayMenuEntry e;
  e.enabled = false;
  e.separator = true;
  return e;
}

std::string TrayMenuEntry::toString() const {
  if (separator) return "---";
  return key + "(" + label + ")";
}

std::string TrayMenuKeys::serverChoice(ServerChoice choice) {
  return std::string(kServerKeyPrefix) + std::string(name(choice));
}

std::optional<ServerChoice> TrayMenuKeys::choiceOf(std::string_view key) noexcept {
  // A key shorter than the prefix just compares unequal. Once past this test the key is long
  // enough for the second substr, which would otherwise throw inside a noexcept function.
  if (key.substr(0, kServerKeyPrefix.size()) != kServerKeyPrefix) return std::nullopt;
  return parseServerChoice(key.substr(kServerKeyPrefix.size()));
}

TrayIconState TrayPresenter::iconState(VpnState state, bool busy) noexcept {
  switch (state) {
    case VpnState::connected:
      return TrayIconState::connected;
    case VpnState::connecting:
    case VpnState::reconnecting:
    case VpnState::disconnecting:
      return TrayIconState::connecting;
    case VpnState::disconnected:
    case VpnState::error:
      break;
  }
  // Busy counts only without a live connection: disconnected and busy gives connecting, while
  // connected and busy stays connected.
  return busy ? TrayIconState::connecting : TrayIconState::disconnected;
}

TrayView TrayPresenter::present(bool busy, const AppLocalizations& texts, bool loggedIn, ServerChoice chosen,
                                const VpnStatus& status) {
  TrayView view;
  view.icon = iconState(status.state, busy);
  auto& entries = view.entries;
  entries.push_back(entry(TrayMenuKeys::kOpen, texts.text("openApp")));
  // Logging in or out adds or removes this entry, which changes the menu's shape, so
  // TrayMenu::show refills the menu instead of updating it in place.
  if (loggedIn) entries.push_back(entry(TrayMenuKeys::kQuickPanel, texts.text("quickPanel")));
  entries.push_back(TrayMenuEntry::separatorLine());
  entries.push_back(toggleEntry(texts, busy, loggedIn, status.state));
  entries.push_back(serverMenu(texts, chosen));
  entries.push_back(TrayMenuEntry::separatorLine());
  entries.push_back(entry(TrayMenuKeys::kQuit, texts.text("quit")));
  return view;
}

std::string_view TrayPresenter::iconAsset(TrayIconState state) noexcept {
  switch (state) {
    case TrayIconState::connected:
      return "assets/tray/linux/tray_connected_32.png";
    case TrayIconState::connecting:
      return "assets/tray/linux/tray_connecting_32.png";
    case TrayIconState::disconnected:
      break;
  }
  return "assets/tray/linux/tray_disconnected_32.png";
}

std::string menuSignature(const std::vector<TrayMenuEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    appendSignature(out, entries[i]);
  }
  return out;
}

// The flag stays set until renderStarted clears it; if that call is left out, every later request
// returns false and the tray stops following changes.
bool TrayRenderState::requestRender(bool trayAvailable) noexcept {
  if (!trayAvailable || _scheduled) return false;
  _scheduled = true;
  return true;
}

TrayUpdate TrayRenderState::diff(const TrayView& view) const {
  TrayUpdate update;
  // Both memories start as empty optionals, which differ from any value, so the first diff asks
  // for the icon and the menu.
  if (_icon != view.icon) update.icon = view.icon;
  update.signature = menuSignature(view.entries);
  if (_signature != update.signature) update.menu = view.entries;
  return update;
}

void TrayRenderState::render(const TrayView& view, const std::function<void(TrayIconState)>& setIcon,
                             const std::function<void(const std::vector<TrayMenuEntry>&)>& setMenu) {
  TrayUpdate update = diff(view);
  if (update.icon) {
    setIcon(*update.icon);
    // Recorded before the menu is tried, so when setMenu throws, the next render of the same view
    // sends the menu alone.
    iconSent(*update.icon);
  }
  if (update.menu) {
    setMenu(*update.menu);
    menuSent(std::move(update.signature));
  }
}

TrayMenuClick trayMenuClick(std::string_view key, bool quitting, ServerChoice chosen) noexcept {
  if (quitting) return {};
  if (const auto choice = TrayMenuKeys::choiceOf(key)) {
    // With automatic chosen, "server.buc1" gives useServer with buc1; with buc1 already chosen it
    // gives none.
    if (*choice == chosen) return {};
    return {TrayCommand::useServer, choice};
  }
  if (key == TrayMenuKeys::kOpen) return {TrayCommand::openWindow, std::nullopt};
  if (key == TrayMenuKeys::kQuickPanel) return {TrayCommand::quickPanel, std::nullopt};
  if (key == TrayMenuKeys::kToggle) return {TrayCommand::toggle, std::nullopt};
  if (key == TrayMenuKeys::kQuit) return {TrayCommand::quit, std::nullopt};
  return {};
}

}  // namespace qb::app
