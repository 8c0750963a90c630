// The tray as values: the icon of every state, the menu for each kind of
// user and connection in both languages, the signature that decides what is
// re-sent (a change that shows nothing new sends nothing; a send the tray
// service refused goes again), one render per loop turn, and the menu's
// clicks, stale or made-up ids and clicks during quit included.

#include "app/desktop/tray_presenter.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/desktop/tray_icons.hpp"

namespace qb::app {
namespace {

const AppLocalizations& en() { return lookupAppLocalizations("en"); }
const AppLocalizations& ro() { return lookupAppLocalizations("ro"); }

// Sets the state alone and leaves every other field at its default, so two results for the same
// state give equal views.
VpnStatus statusOf(VpnState state) {
  VpnStatus status;
  status.state = state;
  return status;
}

// Each entry as "key(label)", "!" before a disabled one, "*" after a
// checked one, children in braces.
std::string outline(const std::vector<TrayMenuEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Counted per level: the recursive call for children starts with its own empty string, so the
    // first child follows the brace without a space.
    if (!out.empty()) out += " ";
    // A separator is itself a disabled entry, so without the second test it would read "!---"
    // instead of "---".
    if (!e.enabled && !e.separator) out += "!";
    out += e.toString();
    // An entry with no check mark at all and one that is unchecked both print nothing here. Tests
    // that must tell them apart compare `checked` itself or the menu signature.
    if (e.checked.value_or(false)) out += "*";
    if (!e.children.empty()) out += "{" + outline(e.children) + "}";
  }
  return out;
}

TEST(TrayPresenter, IconStateOfEveryVpnState) {
  struct Case {
    VpnState state;
    TrayIconState idle;
    TrayIconState busy;
  };
  using enum TrayIconState;
  // Busy matters only for disconnected and error, where it turns the icon to connecting. A
  // connected tunnel keeps its icon while busy, and the three states already in transition show
  // connecting either way.
  const Case cases[] = {
      {VpnState::connected, connected, connected},        {VpnState::connecting, connecting, connecting},
      {VpnState::reconnecting, connecting, connecting},   {VpnState::disconnecting, connecting, connecting},
      {VpnState::disconnected, disconnected, connecting}, {VpnState::error, disconnected, connecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.state));
    EXPECT_EQ(TrayPresenter::iconState(c.state, false), c.idle);
    EXPECT_EQ(TrayPresenter::iconState(c.state, true), c.busy);
    // The same rule seen through the whole view: the first argument is busy, the third the login.
    // The icon must be the one iconState() gives, so the two can't drift apart.
    EXPECT_EQ(TrayPresenter::present(true, en(), true, ServerChoice::automatic, statusOf(c.state)).icon,
              c.busy);
  }
  EXPECT_EQ(TrayPresenter::iconAsset(connected), "assets/tray/linux/tray_connected_32.png");
  EXPECT_EQ(TrayPresenter::iconAsset(connecting), "assets/tray/linux/tray_connecting_32.png");
  EXPECT_EQ(TrayPresenter::iconAsset(disconnected), "assets/tray/linux/tray_disconnected_32.png");
}

TEST(TrayPresenter, MenuForEachUserAndConnection) {
  // Shared by all rows because each one passes the automatic choice: the star stays on
  // server.automatic, and neither login, busy nor state touches the submenu.
  const std::string servers =
      "server(Server){server.automatic(Automatic (best available))* server.buc1(Romania 1) "
      "server.buc2(Romania 2)}";
  struct Case {
    const char* what;
    bool busy;
    bool loggedIn;
    VpnState state;
    std::string menu;
  };
  // What the rows pin down: quickPanel appears only when logged in. The toggle reads Disconnect
  // and stays enabled while connected or connecting, whatever busy and login say. Otherwise it
  // reads Connect, disabled while busy, or, logged out, a disabled request to log in.
  const Case cases[] = {
      {"logged out", false, false, VpnState::disconnected,
       "open(Open Quillbarrow VPN) --- !toggle(Log in to connect) " + servers + " --- quit(Quit)"},
      {"logged out, busy", true, false, VpnState::error,
       "open(Open Quillbarrow VPN) --- !toggle(Log in to connect) " + servers + " --- quit(Quit)"},
      {"logged in, disconnected", false, true, VpnState::disconnected,
       "open(Open Quillbarrow VPN) quickPanel(Quick panel) --- toggle(Connect) " + servers +
           " --- quit(Quit)"},
      {"logged in, busy", true, true, VpnState::disconnected,
       "open(Open Quillbarrow VPN) quickPanel(Quick panel) --- !toggle(Connect) " + servers +
           " --- quit(Quit)"},
      {"connected and busy", true, true, VpnState::connected,
       "open(Open Quillbarrow VPN) quickPanel(Quick panel) --- toggle(Disconnect) " + servers +
           " --- quit(Quit)"},
      {"connecting", false, true, VpnState::connecting,
       "open(Open Quillbarrow VPN) quickPanel(Quick panel) --- toggle(Disconnect) " + servers +
           " --- quit(Quit)"},
      // A session the command-line client started shows as live logged out.
      {"logged out, connected", false, false, VpnState::connected,
       "open(Open Quillbarrow VPN) --- toggle(Disconnect) " + servers + " --- quit(Quit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        outline(TrayPresenter::present(c.busy, en(), c.loggedIn, ServerChoice::automatic, statusOf(c.state))
                    .entries),
        c.menu);
  }
}

TEST(TrayPresenter, TheChosenServerIsTheOneChecked) {
  for (const auto chosen : {ServerChoice::automatic, ServerChoice::buc1, ServerChoice::buc2}) {
    const auto view = TrayPresenter::present(false, en(), true, chosen, statusOf(VpnState::connected));
    // Position 4 holds for a logged-in user: open, quickPanel, separator, toggle, server. Logged
    // out there is no quickPanel and the submenu would sit at 3, so the key is asserted before the
    // children are read.
    const auto& server = view.entries.at(4);
    ASSERT_EQ(server.key, "server");
    ASSERT_EQ(server.children.size(), 3U);
    for (const auto& item : server.children) {
      // `checked` is an optional, and an unset one equals neither true nor false. So this also
      // demands that the unchosen servers carry an explicit false.
      EXPECT_EQ(item.checked, TrayMenuKeys::choiceOf(item.key) == chosen) << item.key;
      EXPECT_TRUE(item.enabled);
    }
  }
}

TEST(TrayPresenter, RomanianChangesEveryLabelButTheServerNames) {
  const auto status = statusOf(VpnState::disconnected);
  EXPECT_EQ(outline(TrayPresenter::present(false, ro(), true, ServerChoice::buc2, status).entries),
            "open(Deschide Quillbarrow VPN) quickPanel(Panou rapid) --- toggle(Conectează) "
            "server(Server){server.automatic(Automat (cea mai bună variantă)) server.buc1(Romania 1) "
            "server.buc2(Romania 2)*} --- quit(Ieșire)");
  const auto live =
      TrayPresenter::present(false, ro(), false, ServerChoice::automatic, statusOf(VpnState::error));
  // Index 2 is the toggle here: logged out, the menu starts with open and a separator. The
  // logged-in view below has quickPanel as well, which moves the toggle to 3.
  EXPECT_EQ(live.entries.at(2).label, "Autentifică-te pentru a te conecta");
  EXPECT_EQ(TrayPresenter::present(false, ro(), true, ServerChoice::automatic, statusOf(VpnState::connected))
                .entries.at(3)
                .label,
            "Deconectează");
}

TEST(TrayPresenter, SignatureSpellsEveryFieldThatShows) {
  TrayMenuEntry server;
  server.key = "server";
  server.label = "Server";
  TrayMenuEntry one;
  one.key = "server.buc1";
  one.label = "Romania 1";
  one.checked = true;
  // Copies `one` as it is now, checked. The change to `one` further down doesn't reach this
  // submenu.
  server.children = {one};
  TrayMenuEntry open;
  open.key = "open";
  open.label = "Open";
  open.enabled = false;
  // Each entry is key|label|enabled|checked|[children], with commas between entries. The separator
  // has an empty key and label, hence "||false|null|[]", and an entry without a check mark spells
  // "null".
  EXPECT_EQ(
      menuSignature({open, TrayMenuEntry::separatorLine(), server}),
      "open|Open|false|null|[],||false|null|[],server|Server|true|null|[server.buc1|Romania 1|true|true|[]]");
  EXPECT_EQ(menuSignature({}), "");
  EXPECT_EQ(TrayMenuEntry::separatorLine().toString(), "---");
  one.checked = false;
  // An unchecked item ("false") and one that has no check mark ("null") must differ, or a menu
  // that changes between the two would not be sent again. The lambda makes a copy of `one` with
  // the mark removed.
  EXPECT_NE(menuSignature({one}), menuSignature({[&] {
              auto plain = one;
              plain.checked.reset();
              return plain;
            }()}));
}

// A tray service that records what reaches it and can refuse.
struct RecordingTray {
  std::vector<std::string> sent;
  bool refuseIcon = false;
  bool refuseMenu = false;

  // Passes the view to the state under test with two callbacks standing for the tray. Each throws
  // before it records, so `sent` lists only what the tray accepted, in order.
  void render(TrayRenderState& state, const TrayView& view) {
    state.render(
        view,
        [&](TrayIconState icon) {
          if (refuseIcon) throw std::runtime_error("icon refused");
          sent.push_back("icon " + std::string(name(icon)));
        },
        [&](const std::vector<TrayMenuEntry>& menu) {
          if (refuseMenu) throw std::runtime_error("menu refused");
          sent.push_back("menu " + outline(menu));
        });
  }
};

TEST(TrayRender, OnlyWhatChangedIsSent) {
  TrayRenderState state;
  RecordingTray tray;
  const auto present = [](bool busy, VpnState vpn, ServerChoice server = ServerChoice::automatic) {
    return TrayPresenter::present(busy, en(), true, server, statusOf(vpn));
  };
  // A fresh state remembers nothing, so the first render sends both halves, the icon before the
  // menu.
  tray.render(state, present(false, VpnState::disconnected));
  ASSERT_EQ(tray.sent.size(), 2U);
  EXPECT_EQ(tray.sent[0], "icon disconnected");

  // A status with new counters only: neither the icon nor an entry changes.
  tray.sent.clear();
  auto counted = statusOf(VpnState::disconnected);
  // The byte count is no part of the icon or of an entry, so the view built from this status
  // equals the one already sent.
  counted.bytesIn = 12345;
  tray.render(state, TrayPresenter::present(false, en(), true, ServerChoice::automatic, counted));
  EXPECT_TRUE(state.diff(present(false, VpnState::disconnected)).empty());
  EXPECT_TRUE(tray.sent.empty());

  // Both halves change: the icon goes to connecting and the toggle from Connect to Disconnect.
  tray.render(state, present(false, VpnState::connecting));
  EXPECT_EQ(tray.sent,
            (std::vector<std::string>{"icon connecting",
                                      "menu open(Open Quillbarrow VPN) quickPanel(Quick "
                                      "panel) --- toggle(Disconnect) server(Server){server.automatic("
                                      "Automatic (best available))* server.buc1(Romania 1) "
                                      "server.buc2(Romania 2)} --- quit(Quit)"}));
  tray.sent.clear();
  // Connecting to connected, then busy while connected: the icon alone.
  tray.render(state, present(false, VpnState::connected));
  // Sends nothing: busy alters neither the connected icon nor the toggle, which stays enabled
  // while connected. The one icon below comes from the render before.
  tray.render(state, present(true, VpnState::connected));
  EXPECT_EQ(tray.sent, (std::vector<std::string>{"icon connected"}));
  // Another server: the menu alone.
  tray.sent.clear();
  // Only the check mark moves from automatic to buc1, which is enough to change the signature.
  tray.render(state, present(false, VpnState::connected, ServerChoice::buc1));
  ASSERT_EQ(tray.sent.size(), 1U);
  EXPECT_EQ(tray.sent[0].substr(0, 5), "menu ");
}

TEST(TrayRender, ASendTheTrayRefusedGoesAgainWithTheNextRender) {
  TrayRenderState state;
  RecordingTray tray;
  const auto view =
      TrayPresenter::present(false, en(), false, ServerChoice::automatic, statusOf(VpnState::error));
  // The icon refused: the error reaches the caller, nothing is remembered.
  tray.refuseIcon = true;
  // The menu would have been accepted here, yet nothing arrives: the icon goes first, and its
  // exception ends the render before the menu is tried.
  EXPECT_THROW(tray.render(state, view), std::runtime_error);
  EXPECT_TRUE(tray.sent.empty());
  EXPECT_FALSE(state.icon());
  EXPECT_FALSE(state.signature());
  // The icon taken, the menu refused: the icon is not sent twice.
  tray.refuseIcon = false;
  tray.refuseMenu = true;
  EXPECT_THROW(tray.render(state, view), std::runtime_error);
  EXPECT_EQ(tray.sent, (std::vector<std::string>{"icon disconnected"}));
  // Each half is remembered after its own send succeeds. The icon is therefore known while the
  // signature is still unset, and the next render sends the menu alone.
  EXPECT_EQ(state.icon(), TrayIconState::disconnected);
  EXPECT_FALSE(state.signature());
  tray.refuseMenu = false;
  tray.render(state, view);
  ASSERT_EQ(tray.sent.size(), 2U);
  EXPECT_EQ(tray.sent[1].substr(0, 5), "menu ");
  EXPECT_EQ(state.signature(), menuSignature(view.entries));
  // Both halves are remembered by now, so the same view adds nothing and the count stays at 2.
  tray.render(state, view);
  EXPECT_EQ(tray.sent.size(), 2U);
}

TEST(TrayRender, ChangesOfOneLoopTurnCostOneRender) {
  // A loop of posted tasks, as the shell's event loop runs them.
  std::deque<std::function<void()>> loop;
  TrayRenderState state;
  int renders = 0;
  const auto change = [&](bool trayAvailable) {
    // True means the caller must post a task now. While one is pending the answer is false, as
    // that task will cover the later changes too.
    if (state.requestRender(trayAvailable)) {
      loop.push_back([&] {
        // Ends the pending mark. Without this call the request of the next turn would be refused
        // and its change never drawn.
        state.renderStarted();
        ++renders;
      });
    }
  };
  // Five changes in one turn: the first posts the task, the other four find it pending, so the
  // queue holds one.
  for (int i = 0; i < 5; ++i) change(true);
  EXPECT_TRUE(state.renderScheduled());
  EXPECT_EQ(loop.size(), 1U);
  // Run first, removed after: popping destroys the function object.
  loop.front()();
  loop.pop_front();
  EXPECT_EQ(renders, 1);
  // The next turn's change asks again.
  change(true);
  EXPECT_EQ(loop.size(), 1U);
  loop.front()();
  loop.pop_front();
  EXPECT_EQ(renders, 2);
  // Without a tray nothing is ever scheduled.
  TrayRenderState none;
  EXPECT_FALSE(none.requestRender(false));
  EXPECT_FALSE(none.renderScheduled());
}

TEST(TrayMenu, KeysOfTheServerChoices) {
  for (const auto choice : {ServerChoice::automatic, ServerChoice::buc1, ServerChoice::buc2}) {
    EXPECT_EQ(TrayMenuKeys::choiceOf(TrayMenuKeys::serverChoice(choice)), choice);
  }
  EXPECT_EQ(TrayMenuKeys::serverChoice(ServerChoice::buc2), "server.buc2");
  // Near misses. The whole key must match exactly: case counts, blanks aren't trimmed, and neither
  // a prefix, a suffix nor the bare choice name is enough.
  for (const char* key : {"", "server", "server.", "server.buc3", "Server.buc1", "server.buc1 ",
                          "xserver.buc1", "server.automatic.x", "buc1"}) {
    EXPECT_FALSE(TrayMenuKeys::choiceOf(key)) << key;
  }
}

TEST(TrayMenu, ClicksAskForTheirCommand) {
  using enum TrayCommand;
  struct Case {
    std::string key;
    TrayMenuClick click;
  };
  // All rows are clicked with buc2 as the current choice, so buc1 and automatic are changes and
  // buc2 is not. The key with a zero byte is given its length, 6; without it the string would end
  // at that byte and become a valid "open".
  const Case cases[] = {
      {"open", {openWindow, std::nullopt}},
      {"quickPanel", {quickPanel, std::nullopt}},
      {"toggle", {toggle, std::nullopt}},
      {"quit", {quit, std::nullopt}},
      {"server.buc1", {useServer, ServerChoice::buc1}},
      {"server.automatic", {useServer, ServerChoice::automatic}},
      // The server already chosen changes nothing.
      {"server.buc2", {none, std::nullopt}},
      // The submenu itself, and ids no entry has.
      {"server", {none, std::nullopt}},
      {"", {none, std::nullopt}},
      {"Quit", {none, std::nullopt}},
      {"quit\n", {none, std::nullopt}},
      {std::string("open\0x", 6), {none, std::nullopt}},
      {std::string(100000, 'q'), {none, std::nullopt}},
      {"\xff\xfe", {none, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one of the keys is 100000 long and would flood a failure
    // message.
    SCOPED_TRACE(c.key.substr(0, 40));
    const auto click = trayMenuClick(c.key, false, ServerChoice::buc2);
    EXPECT_EQ(name(click.command), name(c.click.command));
    EXPECT_EQ(click.server, c.click.server);
    // Once quit has begun, nothing.
    EXPECT_EQ(trayMenuClick(c.key, true, ServerChoice::buc2), TrayMenuClick{});
  }
}

TEST(TrayIcons, OnePictureForEachStateTellsThemApart) {
  // Held by reference, not copied, since the last check of this test compares addresses.
  const auto& connected = trayIconImage(TrayIconState::connected);
  const auto& connecting = trayIconImage(TrayIconState::connecting);
  const auto& disconnected = trayIconImage(TrayIconState::disconnected);
  for (const QImage* image : {&connected, &connecting, &disconnected}) {
    EXPECT_EQ(image->width(), kTrayIconSide);
    // The pixel positions below are fixed, not derived from kTrayIconSide, so another side length
    // calls for new ones.
    EXPECT_EQ(image->height(), kTrayIconSide);
    // The shield fills the middle; the corners stay clear.
    EXPECT_GT(qAlpha(image->pixel(16, 24)), 200);
    EXPECT_EQ(qAlpha(image->pixel(0, 31)), 0);
  }
  // QImage compares contents here, not addresses: two states drawn alike would fail even as
  // separate images.
  EXPECT_NE(connected, connecting);
  EXPECT_NE(connecting, disconnected);
  EXPECT_NE(connected, disconnected);
  // Drawn once: the same picture each time.
  EXPECT_EQ(&trayIconImage(TrayIconState::connected), &connected);
}

}  // namespace
}  // namespace qb::app
