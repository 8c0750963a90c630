// The status block read from view states: one table of what the main screen
// and the popover show, title, tone, detail, note and action, in both
// languages; then the ordering of notes and the text form.

#include "app/ui/main/status_block.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/tests/status_block/status_fixture.hpp"

namespace qb::app {
namespace {

using namespace qb::app::testing;
using std::chrono::milliseconds;

// What a user reads; nullptr is "none".
struct Shown {
  // The title is compared as it stands, without optionalText, so each row must give a real string
  // here. The three pointers below may be nullptr.
  const char* title;
  // Goes through optionalText: nullptr demands that the block has no detail at all, while "" would
  // demand a detail that is present and empty.
  const char* detail;
  // The note's words only; its kind stands once in Row::note. Both are read from the same
  // block.note, so a row that gives a kind must also give a text, and the other way round.
  const char* note;
  const char* action;
};

// One case: how to build a view, and the block expected from it. Tone, note kind, action kind and
// action key do not depend on the language and stand once; the texts stand once per language. The
// rows fill this by position, so a new field in the middle shifts the meaning of the values after
// it.
struct Row {
  const char* name;
  // A builder and not a finished view: a row can start from a helper below and change single
  // fields, and each call returns a view of its own, so no row can affect another.
  std::function<ConnectionViewState()> view;
  // Handed to StatusInputs. In the rows it decides the detail line: the same disconnected view
  // reads "Tap to connect" with true and "Log in to connect" with false.
  bool loggedIn;
  StatusTone tone;
  // An empty value means that the block must show no note, which the test checks as strictly as a
  // given kind.
  std::optional<StatusNoteKind> note;
  std::optional<StatusActionKind> action;
  // Compared only when the block has an action. Rows without one leave it empty, and that empty
  // string is never looked at.
  const char* actionKey;
  Shown en;
  Shown ro;
};

const ServerDirectory kDirectory = sampleDirectory();

// Carries no server id, no error and no busy flag. Rows that test the app's own state (busy,
// error, offer) start here and leave vpn.state at disconnected, so that whatever changes in the
// block comes from the field they set.
ConnectionViewState disconnectedView() { return viewOf(statusOf(VpnState::disconnected)); }

// An error reported by the engine, on nl-2. For most codes in the rows the code alone picks the
// texts; with "internal" it is the message that tells the cases apart, which is why both can be
// given. Leaving out the message means that none was sent, not an empty one.
ConnectionViewState errorView(std::optional<std::string> code,
                              std::optional<std::string> message = std::nullopt) {
  VpnStatus s = statusOf(VpnState::error, "nl-2");
  s.errorCode = std::move(code);
  s.errorMessage = std::move(message);
  return viewOf(s);
}

// The id and the transport are taken as raw engine values and not checked, so that rows can pass
// an unknown id or an address. Latency is left out; a row that wants it adds it to the returned
// view.
ConnectionViewState connectedView(std::string id, std::optional<std::string> transport) {
  VpnStatus s = statusOf(VpnState::connected, std::move(id));
  s.transport = std::move(transport);
  // A fixed instant keeps runs alike. It cannot be dropped: the test wants a connection time in
  // the block exactly while connected, and wants it equal to the view's, so a connected view
  // without one could not pass.
  s.connectedSince = VpnStatus::Time{milliseconds(1'700'000'000'000)};
  return viewOf(s);
}

// Values go by position: name, view, loggedIn, tone, note, action, actionKey, then the English and
// the Romanian texts. An empty pair of braces in the fifth or sixth place means no note or no
// action. The order of the rows has no effect on the result, since each builds its own view;
// neighbours often differ in one input to show what that input does.
const Row kRows[] = {
    {"not protected, signed in",
     disconnectedView,
     true,
     StatusTone::neutral,
     {},
     {},
     "",
     {"Not protected", "Tap to connect", nullptr, nullptr},
     {"Neprotejat", "Apasă pentru conectare", nullptr, nullptr}},
    {"not protected, signed out",
     disconnectedView,
     false,
     StatusTone::neutral,
     {},
     {},
     "",
     {"Not protected", "Log in to connect", nullptr, nullptr},
     {"Neprotejat", "Autentifică-te pentru a te conecta", nullptr, nullptr}},
    {"busy while the engine says disconnected",
     [] {
       // Only the busy flag moves; vpn.state stays disconnected. The flag alone must turn "Not
       // protected" into "Connecting…" and the neutral tone into progress.
       auto v = disconnectedView();
       v.busy = true;
       // A server is selected, yet the row expects no detail. The selection stands in for a
       // missing server id only when the status itself is connecting, as in the next row.
       v.selectedServerId = "nl-2";
       return v;
     },
     true,
     StatusTone::progress,
     {},
     {},
     "",
     {"Connecting…", nullptr, nullptr, nullptr},
     {"Se conectează…", nullptr, nullptr, nullptr}},
    {"connecting on a plan's UDP lane: the selected server, the lane and its port",
     [] {
       // No server id in the status, so the name in the detail has to come from the selection set
       // below.
       VpnStatus s = statusOf(VpnState::connecting);
       // One event feeds two places. The detail takes "UDP" and "port 53" from it, and the note
       // becomes "Trying buc-1 on port 53…". The note uses the raw id, while the detail uses the
       // display name "Romania 1", which wins over the label "Bucharest" in the sample directory.
       s.autoEvent = autoEventOn(AutoLane::restrictedRudp, "buc-1", 53);
       auto v = viewOf(s);
       v.selectedServerId = "buc-1";
       return v;
     },
     true,
     StatusTone::progress,
     StatusNoteKind::restricted,
     {},
     "",
     {"Connecting…", "Romania 1 · UDP · port 53", "Trying buc-1 on port 53…", nullptr},
     {"Se conectează…", "Romania 1 · UDP · portul 53", "Încerc buc-1 pe portul 53…", nullptr}},
    {"connected: name, transport and latency joined by middle dots",
     [] {
       auto v = connectedView("nl-2", "tcp");
       // Latencies are looked up by server id. With this entry the detail has three parts,
       // "Netherlands 2", "TCP" and "38 ms"; the other connected rows have no entry, and there the
       // part disappears together with its dot.
       v.latencies["nl-2"] = milliseconds(38);
       return v;
     },
     true,
     StatusTone::success,
     {},
     {},
     "",
     {"Protected", "Netherlands 2 · TCP · 38 ms", nullptr, nullptr},
     {"Protejat", "Netherlands 2 · TCP · 38 ms", nullptr, nullptr}},
    {"connected on an unknown server whose id is an address",
     [] { return connectedView("192.0.2.7", "cdnws"); },
     true,
     StatusTone::success,
     {},
     {},
     "",
     {"Protected", "Server — · WSS CDN", nullptr, nullptr},
     {"Protejat", "Server — · WSS CDN", nullptr, nullptr}},
    {"connected on an unknown server with a plain id",
     [] { return connectedView("nl-9", "relay"); },
     true,
     StatusTone::success,
     {},
     {},
     "",
     {"Protected", "nl-9 · Cloud Relay", nullptr, nullptr},
     {"Protejat", "nl-9 · Cloud Relay", nullptr, nullptr}},
    {"connected on a server whose name is a host name: its id instead",
     [] { return connectedView("de-1", "tcp"); },
     true,
     StatusTone::success,
     {},
     {},
     "",
     {"Protected", "de-1 · TCP", nullptr, nullptr},
     {"Protejat", "de-1 · TCP", nullptr, nullptr}},
    {"connected while signed out",
     [] { return connectedView("nl-2", "tcp"); },
     false,
     StatusTone::success,
     {},
     {},
     "",
     {"Protected", "Log in to connect", nullptr, nullptr},
     {"Protejat", "Autentifică-te pentru a te conecta", nullptr, nullptr}},
    {"disconnecting",
     [] { return viewOf(statusOf(VpnState::disconnecting, "nl-2")); },
     true,
     StatusTone::neutral,
     {},
     {},
     "",
     {"Disconnecting…", "Netherlands 2", nullptr, nullptr},
     {"Se deconectează…", "Netherlands 2", nullptr, nullptr}},
    {"server_busy",
     [] { return errorView("server_busy"); },
     true,
     StatusTone::error,
     {},
     {},
     "",
     {"Server full", "The server is full. Retrying…", nullptr, nullptr},
     {"Server plin", "Serverul este plin. Reîncerc…", nullptr, nullptr}},
    {"auth_failed",
     [] { return errorView("auth_failed"); },
     true,
     StatusTone::error,
     {},
     {},
     "",
     {"Sign-in refused", "Wrong username or password. Choose Log out in Settings, then log in again.",
      nullptr, nullptr},
     {"Autentificare refuzată",
      "Utilizator sau parolă greșită. Alege Deconectare cont din Setări, apoi autentifică-te din nou.",
      nullptr, nullptr}},
    {"server_unreachable",
     [] { return errorView("server_unreachable"); },
     true,
     StatusTone::error,
     {},
     StatusActionKind::tryAgain,
     "statusTryAgain",
     {"Could not connect", "No Quillbarrow server is reachable. Check your internet connection.", nullptr,
      "Try again"},
     {"Nu m-am putut conecta", "Niciun server Quillbarrow nu răspunde. Verifică conexiunea la internet.",
      nullptr, "Încearcă din nou"}},
    {"a code no rule names",
     [] { return errorView("tunnel_gremlins"); },
     true,
     StatusTone::error,
     {},
     StatusActionKind::tryAgain,
     "statusTryAgain",
     {"Could not connect", "The VPN could not start. Try again.", nullptr, "Try again"},
     {"Nu m-am putut conecta", "VPN-ul nu a putut porni. Încearcă din nou.", nullptr, "Încearcă din nou"}},
    {"an error without a code, signed out",
     [] { return errorView(std::nullopt); },
     false,
     StatusTone::error,
     {},
     StatusActionKind::tryAgain,
     "statusTryAgain",
     {"Could not connect", "Log in to connect", nullptr, "Try again"},
     {"Nu m-am putut conecta", "Autentifică-te pentru a te conecta", nullptr, "Încearcă din nou"}},
    {"the VPN component failed to start",
     [] { return errorView("internal", "vpn_component_failed"); },
     true,
     StatusTone::error,
     {},
     StatusActionKind::tryAgain,
     "statusTryAgain",
     {"Could not connect",
      "The VPN component failed to start. If another copy of the app is installed, remove it and reopen.",
      nullptr, "Try again"},
     {"Nu m-am putut conecta",
      "Componenta VPN nu a putut porni. Dacă este instalată o altă copie a aplicației, elimin-o și "
      "redeschide "
      "aplicația.",
      nullptr, "Încearcă din nou"}},
    {"the client refuses: management port unprotected",
     [] {
       // The code is "internal", as in the row before, but this message leads to another title,
       // another detail and no "Try again". The message is the engine's own wording, so a change
       // of that wording has to be followed here and in the rule that recognises it.
       return errorView("internal",
                        "the VPN client cannot protect its management port; reinstall or update the app");
     },
     true,
     StatusTone::error,
     {},
     {},
     "",
     {"VPN component outdated or damaged",
      "The VPN component will not connect. Reinstall or update Quillbarrow.", nullptr, nullptr},
     {"Componenta VPN este veche sau deteriorată",
      "Componenta VPN nu se conectează. Reinstalează sau actualizează Quillbarrow.", nullptr, nullptr}},
    {"the client refuses: no server name to verify",
     [] { return errorView("internal", "tls: no server name to verify for this server; update the app"); },
     true,
     StatusTone::error,
     {},
     {},
     "",
     {"VPN component outdated or damaged",
      "The VPN component cannot verify the server. Reinstall or update Quillbarrow.", nullptr, nullptr},
     {"Componenta VPN este veche sau deteriorată",
      "Componenta VPN nu poate verifica serverul. Reinstalează sau actualizează Quillbarrow.", nullptr,
      nullptr}},
    {"a broken install",
     [] { return errorView("internal", "tls: install: missing ca.pem"); },
     true,
     StatusTone::error,
     {},
     {},
     "",
     {"Could not connect", "The app's security files are missing or damaged. Reinstall Quillbarrow.", nullptr,
      nullptr},
     {"Nu m-am putut conecta",
      "Fișierele de securitate ale aplicației lipsesc sau sunt deteriorate. Reinstalează Quillbarrow.",
      nullptr, nullptr}},
    {"the kill switch holds traffic after an error: turn off the block replaces try again",
     [] {
       // The same view as in the server_unreachable row plus the hold. Title, detail and tone stay
       // as they were; the hold adds the note and swaps the single action from tryAgain to
       // disconnect, with its own key "heldDisconnect".
       auto v = errorView("server_unreachable");
       v.vpn.killSwitchHeld = true;
       return v;
     },
     true,
     StatusTone::error,
     StatusNoteKind::killSwitchHeld,
     StatusActionKind::disconnect,
     "heldDisconnect",
     {"Could not connect", "No Quillbarrow server is reachable. Check your internet connection.",
      "Internet blocked by the kill switch", "Turn off the block"},
     {"Nu m-am putut conecta", "Niciun server Quillbarrow nu răspunde. Verifică conexiunea la internet.",
      "Internet blocat de kill switch", "Dezactivează blocarea"}},
    {"a pending restricted-mode offer",
     [] {
       // The title still comes from the error, but the pending offer takes over the detail and
       // leaves the block without an action: the user has a question to answer first. Compare the
       // captive portal row, which has an error and no offer and does get "Try again".
       auto v = disconnectedView();
       v.error = ConnectError::noInternet;
       v.offer = RestrictedOffer{ConnectMode::restricted, std::nullopt, false};
       return v;
     },
     true,
     StatusTone::error,
     {},
     {},
     "",
     {"Could not connect", "Choose whether to try a forced connection.", nullptr, nullptr},
     {"Nu m-am putut conecta", "Alege dacă încerc conectarea forțată.", nullptr, nullptr}},
    {"noInternet while busy: connecting with a deviation note",
     [] {
       // The error of the row before, now with busy set and no offer. Busy wins the title and the
       // tone, and the error's text moves from the detail into a deviation note, so it stays
       // visible during the attempt.
       auto v = disconnectedView();
       v.busy = true;
       v.error = ConnectError::noInternet;
       return v;
     },
     true,
     StatusTone::progress,
     StatusNoteKind::deviation,
     {},
     "",
     {"Connecting…", nullptr, "No internet connection detected. The account could not be verified.", nullptr},
     {"Se conectează…", nullptr, "Nu s-a detectat conexiune la internet. Contul nu a putut fi verificat.",
      nullptr}},
    {"a refused proxy with the check's verdict",
     [] {
       // The check's verdict replaces the general proxy text in the detail. The title depends on
       // the error alone, so it is the same here and in the next row.
       auto v = disconnectedView();
       v.error = ConnectError::proxyFailed;
       v.proxyCheck = ProxyCheck::authRequired;
       return v;
     },
     true,
     StatusTone::error,
     {},
     {},
     "",
     {"Proxy not working", "The proxy rejected the username or password.", nullptr, nullptr},
     {"Proxy-ul nu funcționează", "Proxy-ul a respins utilizatorul sau parola.", nullptr, nullptr}},
    {"a refused proxy whose check passed",
     [] {
       // A check that passed gives no reason for the refusal, so the detail falls back to the
       // general proxy text. The result of the check must not turn the error into a success.
       auto v = disconnectedView();
       v.error = ConnectError::proxyFailed;
       v.proxyCheck = ProxyCheck::ok;
       return v;
     },
     true,
     StatusTone::error,
     {},
     {},
     "",
     {"Proxy not working", "The proxy refused the connection. Check the proxy settings.", nullptr, nullptr},
     {"Proxy-ul nu funcționează", "Proxy-ul a refuzat conexiunea. Verifică setările proxy.", nullptr,
      nullptr}},
    {"a captive portal without an offer",
     [] {
       // Nothing but the error is set. Without an offer to answer, the block gives "Try again" as
       // the way on.
       auto v = disconnectedView();
       v.error = ConnectError::captivePortal;
       return v;
     },
     true,
     StatusTone::error,
     {},
     StatusActionKind::tryAgain,
     "statusTryAgain",
     {"Sign-in page on this network",
      "This network asks you to sign in. Open a web page, sign in, then connect.", nullptr, "Try again"},
     {"Pagină de autentificare în rețea",
      "Rețeaua cere autentificare. Deschide o pagină web, autentifică-te, apoi conectează-te.", nullptr,
      "Încearcă din nou"}},
    {"note priority: the kill-switch hold before the bypassed proxy",
     [] {
       // Both flags ask for a note, but the block has room for one, and the hold wins. The hold
       // brings no action here: "Turn off the block" is expected in the error row and not while
       // reconnecting. No transport is set, so the detail ends after the server's name.
       auto v = viewOf(statusOf(VpnState::reconnecting, "nl-2"));
       v.vpn.killSwitchHeld = true;
       v.proxyBypassed = true;
       return v;
     },
     true,
     StatusTone::progress,
     StatusNoteKind::killSwitchHeld,
     {},
     "",
     {"Reconnecting…", "Netherlands 2", "Internet blocked by the kill switch", nullptr},
     {"Se reconectează…", "Netherlands 2", "Internet blocat de kill switch", nullptr}},
    {"note priority: restricted mode before the forced kill switch and the lane note",
     [] {
       // Three notes compete: the mode, the forced kill switch and a lane note. The mode wins and,
       // as the session is connected with no event, reads simply "Restricted mode" without a
       // server or port.
       auto v = connectedView("nl-2", "rudp");
       v.mode = ConnectMode::restricted;
       v.vpn.killSwitchForced = true;
       v.laneNotes.halfBelowFour = true;
       return v;
     },
     true,
     StatusTone::success,
     StatusNoteKind::restricted,
     {},
     "",
     {"Protected", "Netherlands 2 · RUDP", "Restricted mode", nullptr},
     {"Protejat", "Netherlands 2 · RUDP", "Mod restricționat", nullptr}},
    {"a live session's lane note",
     [] {
       // Both lane notes are set but one line is shown, and compression wins over halfBelowFour.
       // Setting only the first would not show which of them goes first.
       auto v = connectedView("nl-2", "tcp");
       v.laneNotes.compressionCostsSpeed = true;
       v.laneNotes.halfBelowFour = true;
       return v;
     },
     true,
     StatusTone::success,
     StatusNoteKind::deviation,
     {},
     "",
     {"Protected", "Netherlands 2 · TCP", "Compression costs speed on this connection.", nullptr},
     {"Protejat", "Netherlands 2 · TCP", "Compresia încetinește această conexiune.", nullptr}},
};

// Keeps nullptr away from the std::string constructor, which may not be given one, and lets the
// comparison tell a missing text from an empty one.
std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// Builds each row's view and reads it once per language through statusBlockOf. The checks are
// EXPECT and not ASSERT, so one run reports the mismatches of the whole table instead of stopping
// at the first.
TEST(StatusBlockOf, ReadsEachViewStateInBothLanguages) {
  for (const Row& row : kRows) {
    // Built once per row, outside the language loop, so both languages describe the same view and
    // a difference between them can only come from the localizations.
    const ConnectionViewState view = row.view();
    // The third value is the kill-switch setting, off for the whole table. The hold in some rows
    // therefore comes from vpn.killSwitchHeld alone and not from the setting.
    const StatusInputs inputs{view, &kDirectory, false, row.loggedIn};
    // Both elements have the type std::pair<const char*, Shown>. The braced list needs that, since
    // it must deduce a single element type for the loop.
    for (const auto& [language, shown] : {std::pair{"en", row.en}, std::pair{"ro", row.ro}}) {
      // The line of a failing check is the same for all rows, so this trace is what tells them
      // apart, for example "auth_failed [ro]".
      SCOPED_TRACE(std::string(row.name) + " [" + language + "]");
      const StatusBlock block = statusBlockOf(lookupAppLocalizations(language), inputs);
      EXPECT_EQ(block.title, shown.title);
      EXPECT_EQ(block.tone, row.tone) << toString(block.tone);
      EXPECT_EQ(block.detail, optionalText(shown.detail));
      // A missing note becomes nullopt before the comparison. A row that expects a note and gets
      // none then fails with a message, where reading block.note->kind directly would touch an
      // empty optional.
      EXPECT_EQ(block.note ? std::optional(block.note->kind) : std::nullopt, row.note);
      EXPECT_EQ(block.note ? std::optional(block.note->text) : std::nullopt, optionalText(shown.note));
      EXPECT_EQ(block.action ? std::optional(block.action->kind) : std::nullopt, row.action);
      EXPECT_EQ(block.action ? std::optional(block.action->label) : std::nullopt, optionalText(shown.action));
      // A missing or unexpected action has already been reported by the kind check above; the
      // guard only keeps the key from being read where there is no action.
      if (block.action) {
        EXPECT_EQ(block.action->key, row.actionKey);
      }
      // The connection time is there exactly while connected.
      EXPECT_EQ(block.connectedSince.has_value(), view.vpn.state == VpnState::connected);
      if (block.connectedSince) {
        // The block must pass the engine's time on unchanged, not round it or take the current
        // time.
        EXPECT_EQ(block.connectedSince, view.vpn.connectedSince);
      }
    }
  }
}

// Raises four notes in one view and looks at the whole list, where the block shows a single note.
// The kinds must come out as proxyBypassed, killSwitchForced, deviation, deviation, whatever the
// order in which the fields are set here.
TEST(StatusNotesOf, SortsByKindAndKeepsTheOrderWithinAKind) {
  auto view = viewOf(statusOf(VpnState::connected, "nl-2"));
  view.vpn.killSwitchForced = true;
  view.vpn.transport = "tcp";
  view.proxyBypassed = true;
  // Busy together with an error is what turned the error into a note in the table's noInternet
  // row. Here the pair yields "statusErrorNote", the first of the two deviations.
  view.busy = true;
  view.error = ConnectError::engine;
  view.laneNotes.udpAccelUnsupported = true;
  const StatusInputs inputs{view, &kDirectory, false, true};
  const auto notes = statusNotesOf(lookupAppLocalizations("en"), inputs);
  // ASSERT, because the lines below index up to notes[3]; with a shorter list they would read past
  // its end.
  ASSERT_EQ(notes.size(), 4U);
  EXPECT_EQ(notes[0].kind, StatusNoteKind::proxyBypassed);
  EXPECT_EQ(notes[0].key, "proxyBypassedNote");
  // No check result: the servers could not be reached through the proxy.
  EXPECT_EQ(notes[0].detail, "The servers could not be reached through the proxy.");
  EXPECT_EQ(notes[1].kind, StatusNoteKind::killSwitchForced);
  EXPECT_EQ(notes[1].text, "Kill switch turned on automatically for WSS CDN");
  // The two deviations in the order their rules add them.
  EXPECT_EQ(notes[2].key, "statusErrorNote");
  EXPECT_EQ(notes[2].text, "The VPN could not start. Try again.");
  // The two deviations share a kind but not a tone: the error's note warns, the lane note only
  // informs. Tone therefore belongs to the single note and cannot be derived from its kind.
  EXPECT_EQ(notes[2].tone, StatusTone::warning);
  EXPECT_EQ(notes[3].key, "laneNote");
  EXPECT_EQ(notes[3].icon, StatusIcon::info);
  EXPECT_EQ(notes[3].tone, StatusTone::info);
}

// The held flag alone is not enough: killSwitchHoldsTraffic also looks at the state. The first
// part sets the flag in each case and varies the state; the second leaves the flag unset and turns
// the setting on.
TEST(StatusNotesOf, TheKillSwitchHoldsOnlyWhileTheSessionIsDown) {
  struct Case {
    VpnState state;
    bool held;
  };
  for (const Case c : {Case{VpnState::error, true}, Case{VpnState::reconnecting, true},
                       Case{VpnState::connected, false}, Case{VpnState::disconnected, false}}) {
    VpnStatus s = statusOf(c.state);
    // Set in each case, also for connected and disconnected, so that a false result there can only
    // come from the state.
    s.killSwitchHeld = true;
    EXPECT_EQ(killSwitchHoldsTraffic(s), c.held) << name(c.state);
  }
  // A reconnect with the kill-switch setting on holds nothing yet: no note.
  auto view = viewOf(statusOf(VpnState::reconnecting));
  // The third value, the setting, is true here, while vpn.killSwitchHeld was never set. A null
  // directory is a valid input as well.
  const StatusInputs inputs{view, nullptr, true, true};
  EXPECT_TRUE(statusNotesOf(lookupAppLocalizations("en"), inputs).empty());
}

// The form is title, tone in brackets, detail, note and action, split by slashes. Note and action
// appear by kind and not by their words, and a missing part is written as null, so the number of
// parts stays the same.
TEST(StatusBlock, TextFormNamesEveryPart) {
  auto view = errorView("server_unreachable");
  view.vpn.killSwitchHeld = true;
  const StatusInputs inputs{view, &kDirectory, false, true};
  EXPECT_EQ(
      statusBlockOf(lookupAppLocalizations("en"), inputs).toString(),
      "StatusBlock(Could not connect [StatusTone.error] / No Quillbarrow server is reachable. Check your "
      "internet connection. / StatusNoteKind.killSwitchHeld / StatusActionKind.disconnect)");
  // The plain view has neither note nor action, which gives the two nulls at the end. No directory
  // is needed, as no server is named.
  const auto plain = disconnectedView();
  EXPECT_EQ(statusBlockOf(lookupAppLocalizations("en"), {plain, nullptr, false, true}).toString(),
            "StatusBlock(Not protected [StatusTone.neutral] / Tap to connect / null / null)");
}

// Warning has a literal colour for each scheme, while the other tones checked here come from the
// scheme's own colours. The values are ARGB with the alpha byte first: 0xFFF5C518 is opaque with
// red 245, green 197, blue 24, and 0xFF8A5A00 is the darker 138, 90, 0 for the light look.
TEST(StatusToneArgb, WarningIsAmberForEachLook) {
  EXPECT_EQ(statusToneArgb(StatusTone::warning, ColorScheme::dark), 0xFFF5C518U);
  EXPECT_EQ(statusToneArgb(StatusTone::warning, ColorScheme::light), 0xFF8A5A00U);
  EXPECT_EQ(statusToneArgb(StatusTone::error, ColorScheme::light), kLightColors.error);
  EXPECT_EQ(statusToneArgb(StatusTone::success, ColorScheme::dark), kDarkColors.primary);
  EXPECT_EQ(statusToneArgb(StatusTone::progress, ColorScheme::dark), kDarkColors.onSurface);
}

}  // namespace
}  // namespace qb::app
