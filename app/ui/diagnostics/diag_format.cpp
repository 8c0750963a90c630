/*
 * Formats the texts of the diagnostics cards: numbers, dates, durations, notes, endpoint and
 * server labels. The helpers in the unnamed namespace map enum values to text keys and print
 * numbers the same way under every user locale; the public functions combine them with the
 * localized texts. Functions that return an optional give none when there is nothing to say, so
 * that the caller can leave the row out, while the others fall back on a placeholder such as "?".
 * Names that come from stored records or error messages are filtered or redacted before they are
 * shown.
 */
#include "app/ui/diagnostics/diag_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>

#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/speed/speed_endpoint.hpp"
#include "qb_core/util/redact_pattern.hpp"

namespace qb::app {

namespace {

// The name a throughput result carries for the CDN provider's public speed
// service (SpeedEndpoint::name).
constexpr std::string_view kFormatCdnSpeedName = "cloudflare";
// A rate above this is no reading of a real line; it is shown as this.
constexpr double kFormatMaxMbps = 1'000'000;
// An unknown transport or lane name is shown only when it is a plain word
// of at most this many characters.
constexpr std::size_t kFormatMaxNameLength = 16;

// Needs a finite value, since to_chars would write "inf" or "nan" as words; callers check or bound
// it first. A number too long for the buffer gives the placeholder instead of a cut-off text.
std::string formatFixed(double v, int decimals) {
  char buf[64];
  // to_chars, not printf: the toolkit sets the user's numeric locale, and
  // the decimal separator is always a point.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return std::string(kDiagNoValue);
  return std::string(buf, end);
}

// A negative count is taken as unknown, while 0 is a real count and is shown.
std::string formatCountOrUnknown(std::optional<std::int64_t> n) {
  return n && *n >= 0 ? std::to_string(*n) : std::string("?");
}

// Accepts ASCII letters, digits, "-" and "_" only, so dotted names and numeric addresses fail on
// their first "." or ":". Sixteen characters pass, seventeen don't, and an empty name is refused.
bool formatIsPlainName(std::string_view text) {
  if (text.empty() || text.size() > kFormatMaxNameLength) return false;
  for (char c : text) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!word) return false;
  }
  return true;
}

// Changes ASCII letters only and leaves every other byte alone, so the result does not depend on
// the locale as std::toupper would.
std::string formatUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Host names compare without regard to ASCII case, but nothing else is normalised: a trailing dot
// or a port makes two names differ.
bool formatSameHost(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The switch has no default, so a compiler that checks switches over enums can point out an
// enumerator added later. `waiting` leaves the switch and shares the last return with any value
// outside the enum.
TextKey formatUdpNoteKey(AutoUdpNote note, bool nodeMeasuringLive) {
  switch (note) {
    case AutoUdpNote::notEnabled:
      return "udpNoteNotEnabled";
    case AutoUdpNote::notEnabledUserTestNeeded:
      return "udpNoteNotEnabledUserTestNeeded";
    case AutoUdpNote::notEnabledBudgetUsed:
      return "udpNoteNotEnabledBudgetUsed";
    case AutoUdpNote::notEnabledBudgetTooSmall:
      return "udpNoteNotEnabledBudgetTooSmall";
    case AutoUdpNote::engineUnsupported:
      return "udpNoteEngineUnsupported";
    case AutoUdpNote::proxy:
      return "udpNoteProxy";
    case AutoUdpNote::cellular:
      return "udpNoteCellular";
    case AutoUdpNote::metered:
      return "udpNoteMetered";
    case AutoUdpNote::noContext:
      return "udpNoteNoContext";
    case AutoUdpNote::on:
      return "udpNoteOn";
    case AutoUdpNote::startsOn:
      return "udpNoteStartsOn";
    case AutoUdpNote::checkingOff:
      return "udpNoteCheckingOff";
    case AutoUdpNote::demoted:
      return "udpNoteDemoted";
    case AutoUdpNote::notActive:
      return "udpNoteNotActive";
    case AutoUdpNote::retired:
      return "udpNoteRetired";
    case AutoUdpNote::held:
      return "udpNoteHeld";
    case AutoUdpNote::testsOff:
      return "udpNoteTestsOff";
    case AutoUdpNote::noTestThisConnect:
      return "udpNoteNoTestThisConnect";
    case AutoUdpNote::noTestPoint:
      // The one note whose wording depends on nodeMeasuringLive; the flag has no effect on the
      // others.
      return nodeMeasuringLive ? TextKey("udpNoteNoTestPointLive") : TextKey("udpNoteNoTestPointAutomatic");
    case AutoUdpNote::targetsAttained:
      return "udpNoteTargetsAttained";
    case AutoUdpNote::cpuBusy:
      return "udpNoteCpuBusy";
    case AutoUdpNote::otherLoad:
      return "udpNoteOtherLoad";
    case AutoUdpNote::powerSaving:
      return "udpNotePowerSaving";
    case AutoUdpNote::machineLoadUnknown:
      return "udpNoteMachineLoadUnknown";
    case AutoUdpNote::budgetUsed:
      return "udpNoteBudgetUsed";
    case AutoUdpNote::budgetTooSmall:
      return "udpNoteBudgetTooSmall";
    case AutoUdpNote::userTestNeeded:
      return "udpNoteUserTestNeeded";
    case AutoUdpNote::comparingOff:
      return "udpNoteComparingOff";
    case AutoUdpNote::comparingOn:
      return "udpNoteComparingOn";
    case AutoUdpNote::countFirst:
      return "udpNoteCountFirst";
    case AutoUdpNote::countUserTestNeeded:
      return "udpNoteCountUserTestNeeded";
    case AutoUdpNote::waiting:
      break;
  }
  return "udpNoteWaiting";
}

// Gives the reason that autoUdpLine appends after its note. `metered` takes the final return,
// which also serves a value outside the enum.
TextKey formatTestWaitKey(AutoTestWait wait) {
  switch (wait) {
    case AutoTestWait::testsOff:
      return "testWaitTestsOff";
    case AutoTestWait::noTestThisConnect:
      return "testWaitNoTestThisConnect";
    case AutoTestWait::noTestPoint:
      return "testWaitNoTestPoint";
    case AutoTestWait::powerSaving:
      return "testWaitPowerSaving";
    case AutoTestWait::otherLoad:
      return "testWaitOtherLoad";
    case AutoTestWait::userTestNeeded:
      return "testWaitUserTestNeeded";
    case AutoTestWait::budgetUsed:
      return "testWaitBudgetUsed";
    case AutoTestWait::budgetTooSmall:
      return "testWaitBudgetTooSmall";
    case AutoTestWait::metered:
      break;
  }
  return "testWaitMetered";
}

// Each of these texts is formatted with the megabytes by autoBudgetLine, so a new reason needs a
// text that fits that `mb` argument. `notKnown` takes the final return.
TextKey formatBudgetKey(AutoBudgetReason reason) {
  switch (reason) {
    case AutoBudgetReason::dataSaver:
      return "autoBudgetDataSaver";
    case AutoBudgetReason::metered:
      return "autoBudgetMetered";
    case AutoBudgetReason::limitedLink:
      return "autoBudgetLimited";
    case AutoBudgetReason::notMeasured:
      return "autoBudgetNotMeasured";
    case AutoBudgetReason::scaled:
      return "autoBudgetScaled";
    case AutoBudgetReason::notKnown:
      break;
  }
  return "autoBudgetNotKnown";
}

// The plural form follows the locale of the texts, not that of the system. The `one` text is used
// as it stands, without a number; the other two forms have the count filled in.
std::string formatStallsText(const AppLocalizations& texts, std::int64_t stalls) {
  const std::string n = std::to_string(stalls);
  switch (pluralCategory(texts.localeName(), stalls)) {
    case PluralCategory::one:
      return std::string(texts.text("diagSessionStallsOne"));
    case PluralCategory::few:
      return texts.format("diagSessionStallsFew", {{"n", n}});
    case PluralCategory::other:
      break;
  }
  return texts.format("diagSessionStallsOther", {{"n", n}});
}

// Seconds are cut off, not rounded: 59 gives 0 minutes and 3599 gives 59. From 3600 on the hours
// form is used, so 5400 gives 1 hour and 30 minutes. A negative duration counts as 0.
std::string formatDurationText(const AppLocalizations& texts, std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  const std::string h = std::to_string(seconds / 3600);
  const std::string m = std::to_string(seconds % 3600 / 60);
  if (seconds < 3600) return texts.format("diagDurationM", {{"m", m}});
  return texts.format("diagDurationHm", {{"h", h}, {"m", m}});
}

// Indexed by tm_mon, which runs from 0 to 11, so the order matters and diagShortDate checks the
// range first. Fixed tables keep the month names independent of the C locale, which strftime would
// follow.
constexpr std::string_view kFormatEnMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kFormatRoMonths[] = {"ian.", "feb.", "mar.",  "apr.", "mai",  "iun.",
                                                "iul.", "aug.", "sept.", "oct.", "nov.", "dec."};

}  // namespace

// Replaces each separator with a comma and a space, giving a label's accessible name ordinary
// punctuation in place of the drawn sign. Text without a separator is copied unchanged by the last
// append, which also adds whatever follows the last separator.
std::string diagAccessibleLabel(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t hit = line.find(kDiagJoin, at);
    if (hit == std::string_view::npos) break;
    out.append(line.substr(at, hit - at)).append(", ");
    at = hit + kDiagJoin.size();
  }
  out.append(line.substr(std::min(at, line.size())));
  return out;
}

std::string diagShortDate(const AppLocalizations& texts, std::int64_t epochMs) {
  // Floor division: an instant before the epoch belongs to the second before.
  std::int64_t seconds = epochMs / 1000;
  // Integer division cuts towards zero: -1500 ms gives -1 with a remainder of -500, and the step
  // down makes it -2.
  if (epochMs % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // The date is that of the device's own time zone, so one instant can fall on different days on
  // two machines. A failed conversion or a month outside the tables gives "?" instead of an index
  // out of range.
  if (::localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) return "?";
  const std::string day = std::to_string(local.tm_mday);
  // tm_year counts from 1900; it is widened before the addition so that a far-off year can't
  // overflow an int.
  const std::string year = std::to_string(static_cast<std::int64_t>(local.tm_year) + 1900);
  // Romanian puts the day first, as in "5 mar. 2024"; any other locale gets the English form, "Mar
  // 5, 2024".
  if (texts.localeName() == "ro") return day + " " + std::string(kFormatRoMonths[local.tm_mon]) + " " + year;
  return std::string(kFormatEnMonths[local.tm_mon]) + " " + day + ", " + year;
}

// Only the negotiated state reads the numbers; the other three states are complete sentences. A
// number that is missing or negative shows as "?" without dropping the rest of the line.
std::optional<std::string> sizesLine(const AppLocalizations& texts,
                                     const std::optional<SessionSizes>& sizes) {
  if (!sizes) return std::nullopt;
  switch (sizes->state) {
    case SizesState::notAsked:
      return std::string(texts.text("diagSizesNotAsked"));
    case SizesState::refused:
      return std::string(texts.text("diagSizesRefused"));
    case SizesState::legacy:
      return std::string(texts.text("diagSizesLegacy"));
    case SizesState::negotiated:
      break;
  }
  std::string line =
      texts.format("diagSizesNegotiated", {{"tun", formatCountOrUnknown(sizes->tun)},
                                           {"eUp", formatCountOrUnknown(sizes->eUp)},
                                           {"searches", formatCountOrUnknown(sizes->searches)},
                                           {"blackHoles", formatCountOrUnknown(sizes->blackHoles)}});
  if (sizes->tunAboveEup) line.append(kDiagJoin).append(texts.text("diagSizesTunAboveEup"));
  return line;
}

// Builds up to three pieces in a fixed order: the note, the reason a test is waiting, and the date
// after which it is tried again. The last two are independent, so either can appear without the
// other.
std::optional<std::string> autoUdpLine(const AppLocalizations& texts, const std::optional<DiagUdpNote>& udp,
                                       const DiagShortDate& shortDate, bool nodeMeasuringLive,
                                       std::optional<AutoTestWait> wait) {
  if (!udp) return std::nullopt;
  std::string line(texts.text(formatUdpNoteKey(udp->first, nodeMeasuringLive)));
  if (wait) line.append(" ").append(texts.text(formatTestWaitKey(*wait)));
  if (udp->second) {
    // A caller's shortDate takes precedence, which makes the text independent of the time zone; an
    // empty one falls back on diagShortDate.
    const std::string date = shortDate ? shortDate(*udp->second) : diagShortDate(texts, *udp->second);
    line.append(" ").append(texts.format("autoUdpAgainAfter", {{"date", date}}));
  }
  return line;
}

std::optional<std::string> autoBudgetLine(const AppLocalizations& texts,
                                          const std::optional<AutoTestBudget>& budget) {
  if (!budget) return std::nullopt;
  // Whole megabytes, halves away from zero: 16 MiB shows 17.
  const double mb =
      std::round(static_cast<double>(std::max<std::int64_t>(budget->dailyBytes, 0)) / 1'000'000.0);
  // The value is already whole here, so formatFixed only prints it. Left to to_chars, an exact
  // half would go to the even neighbour, and 2.5 would show as 2 instead of 3.
  return texts.format(formatBudgetKey(budget->reason), {{"mb", formatFixed(mb, 0)}});
}

// The automatic choice has its own text and is settled before the lookup. A choice with no
// built-in server, or one with an empty label, is shown as "Server" so that the name is never
// blank.
std::string lineTestServerName(const AppLocalizations& texts, ServerChoice choice) {
  if (choice == ServerChoice::automatic) return std::string(texts.text("lineTestAutomaticServer"));
  const auto server = builtinServerOf(choice);
  return server && !server->label.empty() ? server->label : std::string("Server");
}

// The known names are matched exactly, in lower case. Any other plain word is shown in capitals,
// so "quic" becomes "QUIC", while a name with a dot or a space becomes "?".
std::string transportMethodLabel(const AppLocalizations&, std::string_view transport) {
  if (transport == "tcp") return "TCP";
  if (transport == "udp") return "UDP (R-UDP)";
  if (transport == "dns") return "DNS";
  if (transport == "icmp") return "ICMP (ping)";
  if (transport == "cdnws") return "WSS CDN";
  if (transport == "relay") return "Cloud Relay";
  // A record read back from disk may hold anything here: only a plain word
  // is shown, so that no host or address reaches the page.
  return formatIsPlainName(transport) ? formatUpper(transport) : std::string("?");
}

// Checks the evidence from strongest to weakest. UDP seen active settles it; otherwise a watched
// time above zero says for how many seconds it never was; only with no watching does the
// measurement's own carrier decide. If that is unset too, or the profile had acceleration off,
// there is no line.
std::optional<std::string> udpLine(const AppLocalizations& texts, const DiagnosticsEntry& entry) {
  if (!entry.profile.udpAcceleration) return std::nullopt;
  if (entry.udpActiveSeen) return std::string(texts.text("diagUdpActive"));
  if (entry.udpWatchedS > 0)
    return texts.format("diagUdpNeverActive", {{"s", std::to_string(entry.udpWatchedS)}});
  if (entry.measuredOverUdp == true) return std::string(texts.text("diagUdpCarried"));
  // The comparison with false is deliberate: an unset measuredOverUdp must not read as carried
  // over TCP.
  if (entry.measuredOverUdp == false) return std::string(texts.text("diagTcpCarried"));
  return std::nullopt;
}

// One decimal below 100, none from there on. The limit is tested before rounding, so 99.96 shows
// as "100.0" and 100.4 as "100". Rounding first makes 0.25 show as 0.3, where printing it directly
// would give 0.2. Negative rates show as 0.0.
std::string formatMbpsNumber(double mbps) {
  if (!std::isfinite(mbps)) return std::string(kDiagNoValue);
  const double v = std::clamp(mbps, 0.0, kFormatMaxMbps);
  // Halves away from zero, as the decimal reading of the value suggests.
  if (v < 100) return formatFixed(std::round(v * 10) / 10, 1);
  return formatFixed(std::round(v), 0);
}

std::string formatMbps(double mbps) {
  // Checked here as well so that the placeholder stands alone, without a unit behind it.
  if (!std::isfinite(mbps)) return std::string(kDiagNoValue);
  return formatMbpsNumber(mbps) + " Mbps";
}

// The peak, the stalls and the duration are always present, while the average and the round-trip
// time appear only with a usable value. Because the peak comes first, `add` can put a separator
// before every later part without a check.
std::string sessionLine(const AppLocalizations& texts, const SessionStats& stats) {
  std::string parts = texts.format("diagSessionPeak", {{"down", formatMbpsNumber(stats.peakDown)},
                                                       {"up", formatMbpsNumber(stats.peakUp)}});
  auto add = [&parts](const std::string& part) { parts.append(kDiagJoin).append(part); };
  if (stats.avgActiveDown > 0)
    add(texts.format("diagSessionAvg", {{"down", formatMbpsNumber(stats.avgActiveDown)}}));
  if (stats.rttMedianMs && *stats.rttMedianMs >= 0) {
    const std::string median = std::to_string(*stats.rttMedianMs);
    // Without a usable p95 the median stands in for it, so the text always has both numbers.
    const std::string p95 = stats.rttP95Ms && *stats.rttP95Ms >= 0 ? std::to_string(*stats.rttP95Ms) : median;
    add(texts.format("diagSessionRtt", {{"median", median}, {"p95", p95}}));
  }
  add(formatStallsText(texts, std::max<std::int64_t>(stats.stalls, 0)));
  add(formatDurationText(texts, stats.durationS));
  return texts.format("diagSessionLine", {{"parts", parts}});
}

// Describes how the endpoint was reached and how fast, but never prints the endpoint itself. A
// lane "direct" with 35 ms and 120 ms gives the parts "direct", "tcp 35 ms" and "hs 120 ms".
std::optional<std::string> endpointLine(const DiagnosticsEntry& entry) {
  if (!entry.endpoint) return std::nullopt;
  const bool cdn = entry.lane == "cdn";
  // Any one of three signs marks a relay: the lane, the endpoint's kind or its host name. The cdn
  // lane is tested first below, so it wins if both apply.
  const bool relay = entry.lane == "relay" || entry.endpointKind == EndpointKind::relay ||
                     isSoftEtherCloudHost(*entry.endpoint);
  std::vector<std::string> parts;
  if (cdn)
    parts.emplace_back("WSS CDN");
  else if (relay)
    parts.emplace_back("Cloud Relay");
  else if (entry.lane)
    parts.push_back(formatIsPlainName(*entry.lane) ? *entry.lane : std::string("?"));
  // The TCP time is left out for the CDN and relay lanes; the handshake time is shown for every
  // lane. Zero is a valid time, a negative one is not.
  if (!cdn && !relay && entry.endpointTcpMs && *entry.endpointTcpMs >= 0)
    parts.push_back("tcp " + std::to_string(*entry.endpointTcpMs) + " ms");
  if (entry.handshakeMs && *entry.handshakeMs >= 0)
    parts.push_back("hs " + std::to_string(*entry.handshakeMs) + " ms");
  // An endpoint with neither a lane nor a time has nothing to show; this check also makes the
  // front() call below valid.
  if (parts.empty()) return std::nullopt;
  std::string line = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) line.append(kDiagJoin).append(parts[i]);
  return line;
}

// A given `link` replaces the transport in the fingerprint, but the proxy mark still comes from
// the fingerprint.
std::string networkLabel(const AppLocalizations& texts, const NetworkFingerprint& fingerprint,
                         std::optional<Transport> link) {
  std::string label;
  switch (link.value_or(fingerprint.transport)) {
    case Transport::wifi:
      label = "Wi-Fi";
      break;
    case Transport::cellular:
      label = texts.text("networkMobile");
      break;
    case Transport::ethernet:
      label = "Ethernet";
      break;
    case Transport::unknown:
      label = texts.text("networkUnknown");
      break;
  }
  // Catches a transport outside the enum, which no case handles, and a localized text that is
  // empty, so the label always has a name in front of the proxy mark.
  if (label.empty()) label = texts.text("networkUnknown");
  if (fingerprint.proxy) label.append(kDiagJoin).append(texts.text("viaProxyLabel"));
  return label;
}

std::string redactHosts(std::string_view text) {
  using detail::RedactPattern;
  // Bracketed or bare IPv6-like runs (a clock time such as 12:30:45 has the
  // shape too), IPv4 with prefix or port, dotted host names with a port.
  static const std::unique_ptr<const RedactPattern> kHosts =
      RedactPattern::compileFixed(R"(\[?(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}\]?(?::\d{1,5})?)"
                                  R"(|\b\d{1,3}(?:\.\d{1,3}){3}(?:/\d{1,3})?(?::\d{1,5})?\b)"
                                  R"(|\b(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}(?::\d{1,5})?\b)",
                                  RedactPattern::kCaseless);
  std::string out;
  if (!detail::replaceEach(*kHosts, text, out,
                           [](const detail::Match&, std::string& o) { o.append("\u2026"); }))
    return std::string(text);
  return out;
}

// Tries the most specific match first: the CDN service's name, then a built-in server's host, then
// the server id that libreSpeedServerOf finds for the name. The raw name is never returned;
// whatever matches nothing, or only a server without a label, shows as "Server".
std::string speedServerLabel(const std::optional<std::string>& serverName) {
  if (!serverName) return "Server";
  if (*serverName == kFormatCdnSpeedName) return "CDN";
  const auto servers = builtinServers();
  for (const auto& server : servers)
    if (formatSameHost(server.host, *serverName) && !server.label.empty()) return server.label;
  if (const auto id = libreSpeedServerOf(*serverName))
    for (const auto& server : servers)
      if (server.id == *id && !server.label.empty()) return server.label;
  return "Server";
}

// Differs from lineTestFellBack only in its text key. Both take the chosen name first and the
// measured one second, and swapping the two would still compile.
std::string lineTestNoPoint(const AppLocalizations& texts, std::string_view chosen,
                            std::string_view measured) {
  return texts.format("lineTestNoPoint", {{"chosen", chosen}, {"measured", measured}});
}

std::string lineTestFellBack(const AppLocalizations& texts, std::string_view chosen,
                             std::string_view measured) {
  return texts.format("lineTestFellBack", {{"chosen", chosen}, {"measured", measured}});
}

// Zero and negative sizes count as missing, and a missing MTU means that the measurement did not
// go through the tunnel.
std::string throughTunnelLine(const AppLocalizations& texts, std::optional<std::int64_t> mtu) {
  if (!mtu || *mtu <= 0) return std::string(texts.text("notThroughTunnel"));
  return texts.format("throughTunnel", {{"mtu", std::to_string(*mtu)}});
}

// Here an unusable size leaves the line in place with "?", unlike throughTunnelLine, where it
// changes the whole statement.
std::string diagPathMtuLine(const AppLocalizations& texts, std::int64_t pathMtu) {
  return texts.format("diagPathMtu", {{"n", pathMtu > 0 ? std::to_string(pathMtu) : std::string("?")}});
}

std::optional<std::string> diagErrorsLine(const AppLocalizations& texts,
                                          const std::vector<std::string>& errors) {
  if (errors.empty()) return std::nullopt;
  std::string list;
  for (const auto& error : errors) {
    if (!list.empty()) list.append(", ");
    // Each error is redacted by itself before joining, so a match can't run across two messages
    // and swallow the comma between them.
    list.append(redactHosts(error));
  }
  return texts.format("diagErrors", {{"list", list}});
}

}  // namespace qb::app
