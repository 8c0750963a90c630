// The status texts: connect errors, the restricted-mode question and route
// lines, and the server and transport labels, including what a hostile or
// broken peer may send as a server id, a name or a transport.

#include "app/ui/main/status_texts.hpp"

#include <gtest/gtest.h>

#include <random>

#include "app/tests/status_block/status_fixture.hpp"

namespace qb::app {
namespace {

using namespace qb::app::testing;

// Shorthands for the two localizations. Some Case structs below have members of the same names;
// those are reached through c, so en() and ro() still mean these functions.
const AppLocalizations& en() { return lookupAppLocalizations("en"); }
const AppLocalizations& ro() { return lookupAppLocalizations("ro"); }

// Counts characters and not bytes, because the label bounds are in characters. Each byte that is
// not a continuation byte (binary 10xxxxxx) starts one: "é" is C3 A9 and counts 1, "…" is three
// bytes and also counts 1. It does not validate; validUtf8 does that.
std::size_t utf8Chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Walks from one lead byte to the next and checks that the right number of continuation bytes
// follows. It catches a character cut in half, which is what a label shortened by bytes would
// leave behind. Empty text is valid.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The leading bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
    // 4, anything else 0. For E2, E2 >> 4 is 14, so 3 bytes; a stray A9 matches nothing and gives
    // 0.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Both tests must come before the loop below. A length of 0 would leave i where it is and
    // never end, and a sequence that runs past the end would make text[i + k] read outside the
    // view.
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there, count as less
// than 0x20, and make each accented letter a control character. 0x7F lies above that range and
// needs its own test.
bool hasControl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// Pins the English line of each error word for word. The Romanian line is only required to differ
// from it, which catches an entry that was left untranslated.
TEST(ConnectErrorText, EveryErrorHasItsLine) {
  struct Case {
    ConnectError error;
    const char* text;
  };
  const Case cases[] = {
      {ConnectError::invalidCredentials, "Wrong username or password."},
      {ConnectError::noServerReachable,
       "No Quillbarrow server is reachable. Check your internet connection."},
      {ConnectError::proxyFailed, "The proxy refused the connection. Check the proxy settings."},
      {ConnectError::engine, "The VPN could not start. Try again."},
      {ConnectError::sessionsLimit,
       "All connections are in use. Disconnect a device or choose a larger subscription."},
      {ConnectError::serverBusy, "The server is full. Retrying…"},
      {ConnectError::accessDenied,
       "Access was temporarily denied for this device. Try again in a few minutes."},
      {ConnectError::remoteDisconnect,
       "Disconnected from the website or by an administrator. Press Connect to reconnect."},
      {ConnectError::captivePortal,
       "This network asks you to sign in. Open a web page, sign in, then connect."},
      {ConnectError::noInternet, "No internet connection detected. The account could not be verified."},
      {ConnectError::restrictedFailed,
       "No server answered on any port or transport. Check the network or try another one."},
      {ConnectError::noTransport,
       "None of the transports you chose works here. Change them in Settings > Performance."},
      {ConnectError::restrictedCertificate,
       "Something on this network intercepts secure connections. Try another network."},
      {ConnectError::engineIncompatible,
       "The app and its VPN service do not match. Update Quillbarrow, then try again."},
      {ConnectError::clientCannotVerifyName,
       "The VPN component cannot verify the server. Reinstall or update Quillbarrow."},
      {ConnectError::clientUnprotected,
       "The VPN component will not connect. Reinstall or update Quillbarrow."},
      {ConnectError::firewallOff,
       "The kill switch and WSS CDN need Windows Firewall. Turn it on, then connect."},
      {ConnectError::brokenInstall,
       "The app's security files are missing or damaged. Reinstall Quillbarrow."},
  };
  // Ties the table to the list of error names: an error added there without a row here stops the
  // test. Only the counts are compared, so a row must not stand in twice for another.
  ASSERT_EQ(std::size(cases), std::size(kConnectErrorNames));
  for (const Case& c : cases) {
    auto view = viewOf(statusOf(VpnState::disconnected));
    // Nothing but the error is set. For proxyFailed this means that there is no check result, so
    // the general proxy line is expected; the lines for each verdict are tested below.
    view.error = c.error;
    EXPECT_EQ(connectErrorText(en(), view), c.text) << name(c.error);
    // The Romanian line is another text, never the English one.
    EXPECT_NE(connectErrorText(ro(), view), c.text) << name(c.error);
  }
  // The text follows view.error and not the engine's state: a status in the error state with no
  // view.error gives nullopt, so callers must be ready for no text.
  EXPECT_EQ(connectErrorText(en(), viewOf(statusOf(VpnState::error))), std::nullopt);
}

// Same error in each case, only the verdict varies. No verdict and a passed check share the
// general line, since neither explains the refusal; the other three results each have a text of
// their own.
TEST(ConnectErrorText, AFailedProxyReadsAsItsCheck) {
  struct Case {
    std::optional<ProxyCheck> check;
    const char* en;
    const char* ro;
  };
  const Case cases[] = {
      {std::nullopt, "The proxy refused the connection. Check the proxy settings.",
       "Proxy-ul a refuzat conexiunea. Verifică setările proxy."},
      {ProxyCheck::ok, "The proxy refused the connection. Check the proxy settings.",
       "Proxy-ul a refuzat conexiunea. Verifică setările proxy."},
      {ProxyCheck::authRequired, "The proxy rejected the username or password.",
       "Proxy-ul a respins utilizatorul sau parola."},
      {ProxyCheck::noInternet, "The proxy answers but has no internet access.",
       "Proxy-ul răspunde, dar nu are acces la internet."},
      {ProxyCheck::unreachable, "The proxy does not answer. Check the address and port.",
       "Proxy-ul nu răspunde. Verifică adresa și portul."},
  };
  for (const Case& c : cases) {
    auto view = viewOf(statusOf(VpnState::disconnected));
    view.error = ConnectError::proxyFailed;
    view.proxyCheck = c.check;
    EXPECT_EQ(connectErrorText(en(), view), c.en);
    EXPECT_EQ(connectErrorText(ro(), view), c.ro);
  }
}

// The title, the question and the button's label are all derived from the offer alone, so they are
// checked together for each offer and cannot drift apart unnoticed.
TEST(RestrictedQuestion, FollowsTheOffer) {
  struct Case {
    // Filled as mode, proxy address, and whether the servers are blocked although the internet
    // works. The last one outranks the mode: in the fourth case the mode is still
    // restrictedViaProxy with an address, but the question mentions no proxy.
    RestrictedOffer offer;
    const char* title;
    const char* question;
    const char* confirm;
  };
  const Case cases[] = {
      {{ConnectMode::restrictedCaptivePortal, std::nullopt, false},
       "Sign-in page on this network",
       "This network asks you to sign in first. Open a web page, sign in, then connect again. Or I can try a "
       "forced "
       "connection anyway (restricted mode) on the paths portals often leave open: DNS, ICMP and ports 53, "
       "443 and "
       "80.",
       "Try anyway without signing in to the portal"},
      {{ConnectMode::restrictedViaProxy, "proxy.lan:3128", false},
       "Restricted mode",
       "There seems to be no internet connection through the proxy proxy.lan:3128 and I could not verify the "
       "sign-in and the account status. Do you want me to try a forced connection anyway, through the proxy? "
       "I will "
       "try all available servers and ports.",
       "Force connect"},
      {{ConnectMode::restricted, std::nullopt, false},
       "Restricted mode",
       "There seems to be no internet connection and I could not verify the sign-in and the account status. "
       "Do you "
       "want me to try a forced connection anyway? I will try all available servers and ports.",
       "Force connect"},
      // The servers are blocked: a proxy changes nothing.
      {{ConnectMode::restrictedViaProxy, "proxy.lan:3128", true},
       "Restricted mode",
       "The internet works, but the Quillbarrow servers cannot be reached the usual way; this network seems "
       "to "
       "block them. Do you want me to try a forced connection? I will try every server, port and transport "
       "available (UDP, DNS).",
       "Force connect"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restrictedTitle(en(), c.offer), c.title);
    EXPECT_EQ(restrictedQuestion(en(), c.offer), c.question);
    EXPECT_EQ(restrictedConfirmLabel(en(), c.offer), c.confirm);
  }
  // The offer with a proxy is the one checked in Romanian because its question has a value put
  // into the sentence, so the place of the address is verified in that language too.
  const RestrictedOffer viaProxy{ConnectMode::restrictedViaProxy, "proxy.lan:3128", false};
  EXPECT_EQ(
      restrictedQuestion(ro(), viaProxy),
      "Nu pare să existe conexiune la internet prin proxy-ul proxy.lan:3128 și nu am putut verifica "
      "autentificarea și starea contului. Vrei să încerc totuși conectarea forțată, prin proxy? Voi încerca "
      "toate serverele și porturile disponibile.");
  EXPECT_EQ(restrictedConfirmLabel(ro(), viaProxy), "Încearcă forțat");
}

// The line has three possible sources: the engine's auto event, the progress of the app's own
// walk, and the plain mode. The cases with an event use normal mode and no progress, and the
// others have no event, so each line can be traced to one source.
TEST(RestrictedLineText, ThePlanTheWalkOrTheMode) {
  struct Case {
    const char* name;
    VpnState state;
    // Counts only while connecting or reconnecting. The same event on buc-1 gives "Trying buc-1 on
    // port 53…" while connecting and no line once connected; a "planEnded" event gives none even
    // while connecting.
    std::optional<AutoEvent> event;
    ConnectMode mode;
    // Filled as server name, port, and whether the walk is on the CDN. With the last one true the
    // name and port are not used, hence "" and 0 in that case. The name is screened like any
    // other: a host name comes out as "Server —".
    std::optional<RestrictedProgress> progress;
    std::optional<std::string> en;
    std::optional<std::string> ro;
  };
  const Case cases[] = {
      {"plan on UDP names the id and port",
       VpnState::connecting,
       autoEventOn(AutoLane::restrictedRudp, "buc-1", 53),
       ConnectMode::normal,
       {},
       "Trying buc-1 on port 53…",
       "Încerc buc-1 pe portul 53…"},
      {"the same event once connected",
       VpnState::connected,
       autoEventOn(AutoLane::restrictedRudp, "buc-1", 53),
       ConnectMode::normal,
       {},
       std::nullopt,
       std::nullopt},
      {"plan on UDP with an address for an id",
       VpnState::reconnecting,
       autoEventOn(AutoLane::restrictedRudp, "192.0.2.7", 53),
       ConnectMode::normal,
       {},
       "Trying Server — on port 53…",
       "Încerc Server — pe portul 53…"},
      {"plan on DNS",
       VpnState::connecting,
       autoEventOn(AutoLane::restrictedDns, "buc-1", 53),
       ConnectMode::normal,
       {},
       "Trying a route for restricted networks…",
       "Încerc o rută pentru rețele restricționate…"},
      {"plan on the CDN",
       VpnState::connecting,
       autoEventOn(AutoLane::cdnWss),
       ConnectMode::normal,
       {},
       "Trying WSS CDN…",
       "Încerc WSS CDN…"},
      {"plan on the usual lane",
       VpnState::connecting,
       autoEventOn(AutoLane::tcpPrimary, "buc-1", 443),
       ConnectMode::normal,
       {},
       std::nullopt,
       std::nullopt},
      {"plan ended",
       VpnState::connecting,
       autoEventOn(AutoLane::cdnWss, {}, {}, "planEnded"),
       ConnectMode::normal,
       {},
       std::nullopt,
       std::nullopt},
      {"connected in restricted mode",
       VpnState::connected,
       {},
       ConnectMode::restricted,
       {},
       "Restricted mode",
       "Mod restricționat"},
      {"connected in normal mode",
       VpnState::connected,
       {},
       ConnectMode::normal,
       {},
       std::nullopt,
       std::nullopt},
      {"the walk on a server's port",
       VpnState::connecting,
       {},
       ConnectMode::restricted,
       RestrictedProgress{"Romania 1", 8443, false},
       "Trying Romania 1 on port 8443…",
       "Încerc Romania 1 pe portul 8443…"},
      {"the walk on the CDN",
       VpnState::connecting,
       {},
       ConnectMode::restricted,
       RestrictedProgress{"", 0, true},
       "Trying WSS CDN…",
       "Încerc WSS CDN…"},
      {"the walk on a server named by its host",
       VpnState::connecting,
       {},
       ConnectMode::restricted,
       RestrictedProgress{"vpn-7.example.net", 443, false},
       "Trying Server — on port 443…",
       "Încerc Server — pe portul 443…"},
  };
  for (const Case& c : cases) {
    VpnStatus s = statusOf(c.state);
    // The event belongs to the status, while mode and progress belong to the view. It must be set
    // before viewOf, which takes its own copy of s; a later change to s would not reach the view.
    s.autoEvent = c.event;
    auto view = viewOf(s);
    view.mode = c.mode;
    view.progress = c.progress;
    EXPECT_EQ(restrictedLineText(en(), view), c.en) << c.name;
    EXPECT_EQ(restrictedLineText(ro(), view), c.ro) << c.name;
  }
}

// Three steps: an id the directory knows gives its label, an unknown plain id is shown itself, and
// an id that is missing, empty or reads as a host or an address gives "Server —". In the last case
// of the table the escape and the line break are dropped and the printable rest, "[2J", stays.
TEST(ReportedNodeLabel, NeverAHostOrAnAddress) {
  const ServerDirectory directory = sampleDirectory();
  struct Case {
    std::optional<std::string> id;
    const char* label;
  };
  const Case cases[] = {
      {"nl-2", "Netherlands 2"},
      {"nl-9", "nl-9"},
      {"192.0.2.7", "Server —"},
      {"2001:db8::1", "Server —"},
      {"[2001:db8::1]:443", "Server —"},
      {"vpn.example.net", "Server —"},
      {"", "Server —"},
      {std::nullopt, "Server —"},
      // A directory name that is a host name is not shown: the id is.
      {"de-1", "de-1"},
      {"nl\x1b[2J-3\n", "nl[2J-3"},
  };
  for (const Case& c : cases) {
    VpnStatus s = statusOf(VpnState::connected, c.id);
    EXPECT_EQ(reportedNodeLabel(en(), s, &directory), c.label) << c.id.value_or("none");
  }
  // Without a directory, the built-in servers.
  EXPECT_EQ(reportedNodeLabel(en(), statusOf(VpnState::connected, "buc-2"), nullptr), "Romania 2");
}

// Feeds 2000 random byte strings to serverIdLabel and serverDisplayName and checks rules instead
// of fixed results: bounded length, valid UTF-8, no control characters, no address. Known names
// with exact results follow.
TEST(ReportedNodeLabel, HostileIdsAndNamesStayShortPrintableAndAddressFree) {
  // A fixed seed, and plain remainders instead of a standard distribution. The engine's sequence
  // is set by the C++ standard, while distributions may differ between libraries, so a failing
  // round comes back everywhere.
  std::mt19937 random(87);
  // Picked byte by byte, not by character. The pieces of "é" and of the bidirectional override and
  // line separator (E2 80 AE and E2 80 A8) therefore turn up whole, cut short or out of order, and
  // FF never occurs in valid UTF-8.
  const std::string alphabet = "ab19.:-_ \t\n\x1b\x7f\xc3\xa9\xe2\x80\xae\xa8\xff[]";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Gives 0 to 299 bytes, so the empty string is among the inputs.
    const int length = static_cast<int>(random() % 300);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    if (round % 3 == 0) text = "10.0." + std::to_string(round % 256) + ".1" + text;
    const std::string id = serverIdLabel(text);
    EXPECT_LE(utf8Chars(id), kMaxServerLabelChars);
    // An id may keep no dot or colon at all. This is stricter than for a display name, where "St.
    // Louis 2" must survive, so the checks on names below look for a colon and for the planted
    // "10.0." instead.
    EXPECT_EQ(id.find_first_of(".:"), std::string::npos) << id;
    EXPECT_TRUE(validUtf8(id) && !hasControl(id)) << ::testing::PrintToString(id);
    // No result is a valid outcome for a text that cannot be shown as a name; the rules apply only
    // to what is returned.
    if (auto shown = serverDisplayName(text)) {
      EXPECT_LE(utf8Chars(*shown), kMaxServerLabelChars);
      EXPECT_TRUE(validUtf8(*shown) && !hasControl(*shown)) << *shown;
      EXPECT_EQ(shown->find(':'), std::string::npos) << *shown;
      EXPECT_EQ(shown->find("10.0."), std::string::npos) << *shown;
      // Bidirectional overrides could make a name read as something else.
      EXPECT_EQ(shown->find("\xe2\x80\xae"), std::string::npos);
    }
  }
  // A long name is cut to the bound and ends in an ellipsis.
  const std::string longName(200, 'x');
  // The input has 10 + 200 = 210 characters. The result must have exactly the allowed number with
  // the ellipsis included, which counts as one character although it takes three bytes.
  const auto cut = serverDisplayName("Frankfurt " + longName);
  ASSERT_TRUE(cut);
  EXPECT_EQ(utf8Chars(*cut), kMaxServerLabelChars);
  EXPECT_TRUE(cut->ends_with("…"));
  // A dot alone does not make a host name: here a blank follows it, and the name passes unchanged.
  EXPECT_EQ(serverDisplayName("St. Louis 2"), "St. Louis 2");
  // Line breaks and tabs are blanks: a name stays on one line.
  EXPECT_EQ(serverDisplayName("Romania\n\t 1\xe2\x80\xa8x"), "Romania 1 x");
  // Blanks are trimmed, and when nothing is left the result is nullopt and not an empty name, so a
  // caller can fall back to the id.
  EXPECT_EQ(serverDisplayName("  \t "), std::nullopt);
}

// cdnws and relay have names of their own; the others are cleaned of control characters and put in
// upper case, so "dns" with a line break and an escape gives "DNS". A missing or empty transport
// gives no label.
TEST(TransportLabel, NamesAndUpperCase) {
  struct Case {
    std::optional<std::string> transport;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"tcp", "TCP"},     {"rudp", "RUDP"}, {"cdnws", "WSS CDN"}, {"relay", "Cloud Relay"},
      {std::nullopt, {}}, {"", {}},         {"dns\n\x1b", "DNS"}, {std::string(100, 'q'), {}},
  };
  for (const Case& c : cases) {
    VpnStatus s = statusOf(VpnState::connected);
    s.transport = c.transport;
    const auto label = transportLabel(en(), s);
    // The row of 100 letters is recognised by its size. Its empty label in the table is not an
    // expectation: a label must exist and is held to at most 16 characters, without fixing how it
    // is cut.
    if (c.transport && c.transport->size() == 100) {
      ASSERT_TRUE(label);
      EXPECT_LE(utf8Chars(*label), 16U);
    } else {
      EXPECT_EQ(label, c.label) << c.transport.value_or("none");
    }
  }
}

// The server id in the status comes first. The selection is used only when the state is connecting
// and the status has no id, and a given directory replaces the built-in list instead of adding to
// it.
TEST(DisplayServerForStatus, TheStatusIdThenTheSelectionWhileConnecting) {
  const ServerDirectory directory = sampleDirectory();
  auto server = displayServerForStatus(statusOf(VpnState::connected, "buc-2"), std::nullopt, nullptr);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->label, "Romania 2");
  // With a directory only its servers count.
  EXPECT_FALSE(displayServerForStatus(statusOf(VpnState::connected, "buc-2"), std::nullopt, &directory));
  // The selection stands in only while connecting without an id.
  EXPECT_EQ(displayServerForStatus(statusOf(VpnState::connecting), "nl-2", &directory)->id, "nl-2");
  // Reconnecting without an id gives no server even though nl-2 is selected and in the directory:
  // the selection need not be the server of the session that dropped.
  EXPECT_FALSE(displayServerForStatus(statusOf(VpnState::reconnecting), "nl-2", &directory));
  // With both present and both in the directory, the status wins: buc-1 is what the engine
  // reports, nl-2 only what is selected.
  EXPECT_EQ(displayServerForStatus(statusOf(VpnState::connecting, "buc-1"), "nl-2", &directory)->id, "buc-1");
}

TEST(VpnStateText, EachStateInBothLanguages) {
  struct Case {
    VpnState state;
    const char* en;
    const char* ro;
  };
  // VpnState::error is not in this list because its title depends on the error code: "server_busy"
  // reads "Server full" and "auth_failed" reads "Sign-in refused". Those titles are checked
  // through the status block.
  for (const Case& c : {Case{VpnState::disconnected, "Not protected", "Neprotejat"},
                        Case{VpnState::connecting, "Connecting…", "Se conectează…"},
                        Case{VpnState::connected, "Protected", "Protejat"},
                        Case{VpnState::reconnecting, "Reconnecting…", "Se reconectează…"},
                        Case{VpnState::disconnecting, "Disconnecting…", "Se deconectează…"}}) {
    EXPECT_EQ(vpnStateText(en(), statusOf(c.state)), c.en);
    EXPECT_EQ(vpnStateText(ro(), statusOf(c.state)), c.ro);
  }
}

}  // namespace
}  // namespace qb::app
