/*
 * Turns connection state into the words shown on screen. Enum values select a text key, while
 * names, ids, the proxy and the transport arrive as free text and pass through cleanLine, which
 * decodes them with readUtf8 and bounds their length. Server names and ids are also checked for
 * the look of an address, and one that fails gives way to the next choice, down to
 * kUnknownServerLabel. The functions keep no state; an empty optional means there is no line to
 * show.
 */
#include "app/ui/main/status_texts.hpp"

#include <cstdint>

#include "app/connection/session_notes.hpp"
#include "app/ui/proxy/proxy_check_text.hpp"

namespace qb::app {

namespace {

// The longest transport label a line shows; the helper's values are short.
constexpr std::size_t kMaxTransportChars = 16;

// One UTF-8 character at `at`: its code point and length, or a length of 1
// and no code point for a byte that starts none.
struct Utf8Char {
  std::uint32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Needs `at` inside the text, since the lead byte is read unchecked. Each failure returns the
// default Utf8Char, whose length of 1 lets the caller step over one bad byte and try again at the
// next.
Utf8Char readUtf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 only codes past
  // 0x10FFFF, so they keep length 0 and are refused.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  if (length == 0 || at + length > text.size()) return {};
  // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // For "é" (C3 A9) that is 3, then 3 << 6 | 0x29 = 0xE9.
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  // Two-byte overlong forms are already out by their lead, so lengths 3 and 4 are left to check.
  // The next line also refuses surrogates, which are not characters.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length, true};
}

// Control characters, and the marks that reorder or hide text on screen.
bool unprintable(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF;
}

// Blanks, tabs and line breaks: a name stays on one line.
bool isSpace(std::uint32_t code) {
  return code == ' ' || code == '\t' || code == '\n' || code == '\r' || code == 0xA0 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029;
}

// The text with bad bytes and unprintable characters dropped, runs of blanks
// made one blank, no blank at either end, and at most `maxChars` characters
// (the last one "…" when cut).
std::string cleanLine(std::string_view text, std::size_t maxChars) {
  std::string out;
  std::size_t chars = 0;
  bool blank = false;
  bool cut = false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = readUtf8(text, at);
    const std::string_view bytes = text.substr(at, c.length);
    at += c.length;
    if (!c.valid) continue;
    // Asked before unprintable, which also matches tabs and line breaks and would drop them,
    // joining the words on either side. The blank is only noted here and written before the next
    // visible character, so none ends up at the start or end.
    if (isSpace(c.code)) {
      blank = !out.empty();
      continue;
    }
    if (unprintable(c.code)) continue;
    // Counts the pending blank with the character that follows it. Only a visible character past
    // the limit causes a cut; trailing blanks or dropped characters do not.
    if (chars + (blank ? 1 : 0) >= maxChars) {
      cut = true;
      break;
    }
    if (blank) {
      out += ' ';
      ++chars;
      blank = false;
    }
    out.append(bytes);
    ++chars;
  }
  // With a limit of 4, "abcdef" stops at "abcd", loses the "d" and becomes "abc…"; "ab cdef" stops
  // at "ab c" and becomes "ab…". Continuation bytes go first, then the lead byte, so a character
  // is never left half removed.
  if (cut) {
    // Make room for the ellipsis: drop the last character (and a blank
    // before it).
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty()) out.pop_back();
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "…";
  }
  return out;
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A word that reads as an address or a host name: a colon anywhere (IPv6, a
// port), or a dot between two letters or digits ("192.0.2.7", "vpn.example").
bool addressLikeWord(std::string_view word) {
  if (word.find(':') != std::string_view::npos) return true;
  // The bounds keep both neighbours inside the word, so a dot at either end does not count: "St."
  // passes, while "v2.0" reads as an address.
  for (std::size_t i = 1; i + 1 < word.size(); ++i)
    if (word[i] == '.' && alnum(word[i - 1]) && alnum(word[i + 1])) return true;
  return false;
}

// Splits at plain blanks only, so the text should have been through cleanLine, which turns other
// blanks into that one.
bool addressLike(std::string_view text) {
  std::size_t at = 0;
  // `<=` lets an empty last word through, which matches nothing; the step past the end then stops
  // the loop.
  while (at <= text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (addressLikeWord(text.substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

std::string portText(std::int64_t port) { return std::to_string(port); }

}  // namespace

std::string_view vpnStateText(const AppLocalizations& texts, const VpnStatus& status) {
  switch (status.state) {
    case VpnState::connecting:
      return texts.text("statusConnecting");
    case VpnState::connected:
      return texts.text("statusProtected");
    case VpnState::reconnecting:
      return texts.text("statusReconnecting");
    case VpnState::disconnecting:
      return texts.text("statusDisconnecting");
    case VpnState::disconnected:
    case VpnState::error:
      break;
  }
  // Shared by disconnected, error and any value outside the enum, so an unknown state never reads
  // as protected.
  return texts.text("statusNotProtected");
}

namespace {

TextKey connectErrorKey(ConnectError error) {
  switch (error) {
    case ConnectError::invalidCredentials:
      return "errorWrongCredentials";
    case ConnectError::noServerReachable:
      return "errorNoServerReachable";
    case ConnectError::proxyFailed:
      return "errorProxyRefused";
    case ConnectError::engine:
      return "errorVpnCouldNotStart";
    case ConnectError::sessionsLimit:
      return "errorAllConnectionsInUse";
    case ConnectError::serverBusy:
      return "errorServerFull";
    case ConnectError::accessDenied:
      return "errorAccessDenied";
    case ConnectError::remoteDisconnect:
      return "errorDisconnectedRemotely";
    case ConnectError::captivePortal:
      return "errorCaptivePortal";
    case ConnectError::noInternet:
      return "errorNoInternet";
    case ConnectError::restrictedFailed:
      return "errorRestrictedFailed";
    case ConnectError::noTransport:
      return "errorNoTransport";
    case ConnectError::restrictedCertificate:
      return "errorRestrictedCertificate";
    case ConnectError::engineIncompatible:
      return "errorEngineIncompatible";
    case ConnectError::clientCannotVerifyName:
      return "errorComponentCannotVerify";
    case ConnectError::clientUnprotected:
      return "errorComponentUnprotected";
    case ConnectError::firewallOff:
      return "errorFirewallOff";
    case ConnectError::brokenInstall:
      break;
  }
  // Also the answer for a value outside the enum.
  return "errorBrokenInstall";
}

}  // namespace

std::optional<std::string> connectErrorText(const AppLocalizations& texts, const ConnectionViewState& view) {
  if (!view.error) return std::nullopt;
  // A failed proxy check says more than the general proxy text, so it wins. Without a check, or
  // with one that came out ok, the general text stays.
  if (*view.error == ConnectError::proxyFailed && view.proxyCheck && *view.proxyCheck != ProxyCheck::ok)
    return std::string(proxyCheckMessage(texts, *view.proxyCheck));
  return std::string(texts.text(connectErrorKey(*view.error)));
}

std::string_view restrictedTitle(const AppLocalizations& texts, const RestrictedOffer& offer) {
  return texts.text(offer.mode == ConnectMode::restrictedCaptivePortal ? TextKey("restrictedTitleCaptive")
                                                                       : TextKey("restrictedTitleText"));
}

std::string restrictedQuestion(const AppLocalizations& texts, const RestrictedOffer& offer) {
  if (offer.mode == ConnectMode::restrictedCaptivePortal)
    return std::string(texts.text("restrictedQuestionCaptive"));
  // The proxy is named only when the servers are not marked as blocked; the captive portal
  // question above comes before both.
  if (!offer.serversBlocked && offer.proxy)
    return texts.format("restrictedQuestionNoInternetProxy", {{"proxy", cleanLine(*offer.proxy, 270)}});
  if (!offer.serversBlocked) return std::string(texts.text("restrictedQuestionNoInternet"));
  return std::string(texts.text("restrictedQuestionBlocked"));
}

std::string_view restrictedConfirmLabel(const AppLocalizations& texts, const RestrictedOffer& offer) {
  return texts.text(offer.mode == ConnectMode::restrictedCaptivePortal ? TextKey("restrictedConfirmCaptive")
                                                                       : TextKey("restrictedConfirmForce"));
}

std::optional<std::string> autoPlanLineText(const AppLocalizations& texts, const VpnStatus& status) {
  if (status.state != VpnState::connecting && status.state != VpnState::reconnecting) return std::nullopt;
  const std::optional<AutoStageNote> stage = stageNoteOf(status.autoEvent);
  if (!stage || *stage == AutoStageNote::usual) return std::nullopt;
  if (*stage == AutoStageNote::cdn) return std::string(texts.text("restrictedTryingCdn"));
  // Relies on stageNoteOf giving a note only when there is an event.
  const AutoEvent& event = *status.autoEvent;
  // Both the id and the port are needed to fill the text; if either is missing, or the lane is
  // another one, the general route line is used.
  if (event.lane == AutoLane::restrictedRudp && event.serverId && event.port)
    return texts.format("restrictedTryingOnPort",
                        {{"server", serverIdLabel(*event.serverId)}, {"port", portText(*event.port)}});
  return std::string(texts.text("restrictedTryingRoute"));
}

std::optional<std::string> restrictedLineText(const AppLocalizations& texts,
                                              const ConnectionViewState& view) {
  // The plan's line comes first, even when the view also carries progress.
  if (auto plan = autoPlanLineText(texts, view.vpn)) return plan;
  if (!view.progress) {
    if (view.mode == ConnectMode::normal || view.vpn.state != VpnState::connected) return std::nullopt;
    return std::string(texts.text("restrictedTitleText"));
  }
  // Checked before the server is read, so a CDN attempt shows no server or port.
  if (view.progress->cdn) return std::string(texts.text("restrictedTryingCdn"));
  const std::string server =
      serverDisplayName(view.progress->server).value_or(std::string(kUnknownServerLabel));
  return texts.format("restrictedTryingOnPort",
                      {{"server", server}, {"port", portText(view.progress->port)}});
}

std::optional<VpnServer> displayServerForStatus(const VpnStatus& status,
                                                const std::optional<std::string>& selectedServerId,
                                                const ServerDirectory* directory) {
  std::optional<std::string> id = status.serverId;
  // The selection stands in only while connecting; in any other state a missing or empty id gives
  // no server, so the choice is not shown as the session's server.
  if ((!id || id->empty()) && status.state == VpnState::connecting) id = selectedServerId;
  if (!id || id->empty()) return std::nullopt;
  const std::vector<VpnServer> servers = directory ? directory->vpnServers() : builtinServers();
  for (const VpnServer& server : servers)
    if (server.id == *id) return server;
  return std::nullopt;
}

std::string reportedNodeLabel(const AppLocalizations& /*texts*/, const VpnStatus& status,
                              const ServerDirectory* directory) {
  // Passes no selection, so the label comes only from the id the status reports. With the label
  // "vpn.example" and the id "nl-3", the name is refused and the result is "nl-3"; with no id it
  // is kUnknownServerLabel.
  if (auto server = displayServerForStatus(status, std::nullopt, directory))
    if (auto shown = serverDisplayName(server->label)) return *shown;
  return serverIdLabel(status.serverId.value_or(""));
}

std::optional<std::string> serverDisplayName(std::string_view name) {
  std::string shown = cleanLine(name, kMaxServerLabelChars);
  // Checked after cleaning, so an invisible character cannot split an address and hide it from the
  // test.
  if (shown.empty() || addressLike(shown)) return std::nullopt;
  return shown;
}

std::string serverIdLabel(std::string_view id) {
  // Stricter than the test for names: one dot or colon anywhere refuses the id, even at its end.
  if (id.find('.') != std::string_view::npos || id.find(':') != std::string_view::npos)
    return std::string(kUnknownServerLabel);
  std::string shown = cleanLine(id, kMaxServerLabelChars);
  return shown.empty() ? std::string(kUnknownServerLabel) : shown;
}

std::optional<std::string> transportLabel(const AppLocalizations& /*texts*/, const VpnStatus& status) {
  if (!status.transport) return std::nullopt;
  // The two known values are matched exactly as received, before cleaning and upper-casing; "tcp"
  // takes the path below and becomes "TCP".
  if (*status.transport == "cdnws") return std::string(kCdnLaneLabel);
  if (*status.transport == "relay") return std::string(kRelayLaneLabel);
  std::string shown = cleanLine(*status.transport, kMaxTransportChars);
  for (char& c : shown)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (shown.empty()) return std::nullopt;
  return shown;
}

}  // namespace qb::app
