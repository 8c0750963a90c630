/*
 * Checks the texts of the diagnostics page one formatter at a time, mostly with tables of input
 * and expected line in English and Romanian. The formatters take the language's texts and a value
 * and return a string, or no value when there is nothing to say, so a table entry of std::nullopt
 * means that the line must be left out. Bad numbers, unknown names and addresses are mixed in with
 * ordinary input, because they have to end in a bounded number, a placeholder or a missing part.
 * Time zone and numeric locale are process-wide, and the tests that depend on them set them first.
 */
#include "app/ui/diagnostics/diag_format.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>

#include "qb_core/speed/speed_endpoint.hpp"

namespace qb::app {
namespace {

// Both hand on a reference from the lookup, so the texts are not copied on each call.
const AppLocalizations& en() { return lookupAppLocalizations("en"); }
const AppLocalizations& ro() { return lookupAppLocalizations("ro"); }

// The number of decimals is chosen before rounding: 99.96 is below a hundred, keeps one decimal
// and reads 100.0, while 100 itself reads 100. Negative speeds become 0.0, huge ones stop at
// 1000000, and NaN or an infinity gives a dash instead of a number.
TEST(DiagFormatMbps, OneDecimalBelowAHundredNoneFromAHundredUp) {
  struct Case {
    double mbps;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c :
       {Case{99.96, "100.0 Mbps"}, Case{100, "100 Mbps"}, Case{9.96, "10.0 Mbps"}, Case{99.94, "99.9 Mbps"},
        Case{100.4, "100 Mbps"}, Case{100.5, "101 Mbps"}, Case{0, "0.0 Mbps"}, Case{0.05, "0.1 Mbps"},
        Case{-3, "0.0 Mbps"}, Case{1e300, "1000000 Mbps"}, Case{nan, "\u2014"}, Case{inf, "\u2014"},
        Case{-inf, "\u2014"}})
    EXPECT_EQ(formatMbps(c.mbps), c.text) << c.mbps;
  // The bare number has no unit. 42.25 is an exact tie and goes up to 42.3, as 100.5 goes to 101
  // above; rounding ties to even would give 42.2 and 100.
  EXPECT_EQ(formatMbpsNumber(42.25), "42.3");
}

TEST(DiagFormatMbps, DecimalPointWhateverTheNumericLocale) {
  // The toolkit sets the user's locale; a Romanian one writes a comma.
  const char* before = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because the next setlocale call may overwrite the text that the pointer
  // refers to.
  const std::string saved = before ? before : "C";
  // A failed setlocale leaves the locale as it was, so the early skip has nothing to restore.
  if (!std::setlocale(LC_NUMERIC, "ro_RO.UTF-8")) GTEST_SKIP() << "no ro_RO locale here";
  EXPECT_EQ(formatMbps(9.96), "10.0 Mbps");
  // The locale belongs to the whole process. The check above is an EXPECT, so a failure there
  // still reaches this line.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// Only the negotiated state lists numbers; the other three give a plain "no" with the reason in
// brackets. Without any sizes there is no line.
TEST(DiagFormatSizes, EachStateInBothLanguages) {
  SessionSizes negotiated;
  negotiated.state = SizesState::negotiated;
  negotiated.tun = 1400;
  negotiated.searches = 3;
  // Adds what the first case lacks: a sending size, a loss count and the closing remark about the
  // tunnel. A loss count of 0 is a real answer and is shown as 0, while an unset one is shown as a
  // question mark.
  SessionSizes above = negotiated;
  above.tunAboveEup = true;
  above.eUp = 1380;
  above.blackHoles = 0;
  SessionSizes badCounts = negotiated;
  // A negative count is treated like an unset one and shown as a question mark.
  badCounts.searches = -4;
  auto state = [](SizesState s) {
    SessionSizes sizes;
    sizes.state = s;
    return sizes;
  };
  struct Case {
    std::optional<SessionSizes> sizes;
    std::optional<std::string> en;
    std::optional<std::string> ro;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {negotiated,
       "Packet size agreed with the server: yes · tunnel 1400 · sending ? · checks 3 · losses found ?",
       "Mărimea pachetelor stabilită cu serverul: da · tunel 1400 · trimitere ? · verificări 3 · pierderi "
       "găsite ?"},
      {above,
       "Packet size agreed with the server: yes · tunnel 1400 · sending 1380 · checks 3 · losses found 0 · "
       "tunnel "
       "larger than the sending size",
       "Mărimea pachetelor stabilită cu serverul: da · tunel 1400 · trimitere 1380 · verificări 3 · pierderi "
       "găsite 0 "
       "· tunelul e mai mare decât mărimea de trimitere"},
      {badCounts,
       "Packet size agreed with the server: yes · tunnel 1400 · sending ? · checks ? · losses found ?",
       "Mărimea pachetelor stabilită cu serverul: da · tunel 1400 · trimitere ? · verificări ? · pierderi "
       "găsite ?"},
      {state(SizesState::legacy), "Packet size agreed with the server: no (the server does not offer it)",
       "Mărimea pachetelor stabilită cu serverul: nu (serverul nu oferă asta)"},
      {state(SizesState::refused),
       "Packet size agreed with the server: no (the server's answer could not be used)",
       "Mărimea pachetelor stabilită cu serverul: nu (răspunsul serverului nu a putut fi folosit)"},
      {state(SizesState::notAsked), "Packet size agreed with the server: no (not requested)",
       "Mărimea pachetelor stabilită cu serverul: nu (nu a fost cerută)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sizesLine(en(), c.sizes), c.en);
    EXPECT_EQ(sizesLine(ro(), c.sizes), c.ro);
  }
}

TEST(DiagFormatAutoUdp, NoteThenWaitThenDate) {
  const DiagShortDate date = [](std::int64_t ms) { return "D" + std::to_string(ms); };
  // Without a note there is no line, even though a reason for waiting is given.
  EXPECT_EQ(autoUdpLine(en(), std::nullopt, date, false, AutoTestWait::budgetUsed), std::nullopt);
  EXPECT_EQ(
      autoUdpLine(en(), DiagUdpNote{AutoUdpNote::on, std::nullopt}, date, false, AutoTestWait::budgetUsed),
      "UDP acceleration: on. It measured faster on this network. Automatic speed tests wait: today's test "
      "data "
      "is used up.");
  EXPECT_EQ(
      autoUdpLine(ro(), DiagUdpNote{AutoUdpNote::on, std::nullopt}, date, false, AutoTestWait::budgetUsed),
      "Accelerare UDP: pornită. La măsurători a fost mai rapidă în această rețea. Testele automate de viteză "
      "așteaptă: datele de test de azi s-au consumat.");
  // The retry sentence depends on the time: with one, the date follows "after"; in the case
  // further down without one, the whole sentence is left out.
  EXPECT_EQ(autoUdpLine(en(), DiagUdpNote{AutoUdpNote::demoted, 1771632000000}, date, false, std::nullopt),
            "UDP acceleration: off again. It was no longer faster or stable on this network. It is tried "
            "again after "
            "D1771632000000.");
  EXPECT_EQ(autoUdpLine(ro(), DiagUdpNote{AutoUdpNote::demoted, 5}, date, false, std::nullopt),
            "Accelerare UDP: oprită din nou. Nu a mai fost mai rapidă sau stabilă în această rețea. Se "
            "încearcă din "
            "nou după D5.");
  EXPECT_EQ(autoUdpLine(en(), DiagUdpNote{AutoUdpNote::demoted, std::nullopt}, date, false, std::nullopt),
            "UDP acceleration: off again. It was no longer faster or stable on this network.");
  // No test point: the text depends on whether node measurement is live.
  const DiagUdpNote noPoint{AutoUdpNote::noTestPoint, std::nullopt};
  EXPECT_NE(autoUdpLine(en(), noPoint, date, true, std::nullopt)->find("did not answer lately"),
            std::string::npos);
  EXPECT_NE(autoUdpLine(en(), noPoint, date, false, std::nullopt)->find("Choose a server"),
            std::string::npos);
}

// Goes through the notes and waits by index and collects the texts in a set. Equal texts collapse
// into one, so the set reaches the expected size only if no two values share a wording.
TEST(DiagFormatAutoUdp, EveryNoteAndWaitHasItsOwnText) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < std::size(kAutoUdpNoteNames); ++i)
    for (bool live : {false, true}) {
      // The index is cast straight to the enum, which relies on the enumerators counting up from 0
      // without gaps and on the name table having one entry for each.
      const auto line =
          autoUdpLine(ro(), DiagUdpNote{static_cast<AutoUdpNote>(i), std::nullopt}, {}, live, {});
      ASSERT_TRUE(line);
      EXPECT_TRUE(line->starts_with("Accelerare UDP: ")) << *line;
      seen.insert(*line);
    }
  EXPECT_EQ(seen.size(), std::size(kAutoUdpNoteNames) + 1);  // noTestPoint has two
  std::set<std::string> waits;
  // The note is held at "waiting", so only the wait reason can make the lines differ.
  for (std::size_t i = 0; i < std::size(kAutoTestWaitNames); ++i)
    waits.insert(*autoUdpLine(en(), DiagUdpNote{AutoUdpNote::waiting, std::nullopt}, {}, false,
                              static_cast<AutoTestWait>(i)));
  EXPECT_EQ(waits.size(), std::size(kAutoTestWaitNames));
}

TEST(DiagFormatShortDate, MonthDayYearInEnglishDayMonthYearInRomanian) {
  // The short date is written in local time. Setting the variable alone is not enough; tzset makes
  // the C library read it again.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-02-21T12:00:00Z
  EXPECT_EQ(diagShortDate(en(), 1771675200000), "Feb 21, 2026");
  EXPECT_EQ(diagShortDate(ro(), 1771675200000), "21 feb. 2026");
  // Noon on 1 September 2026 in UTC. The short month here is "sept." with four letters, so
  // Romanian month names are not simply cut to three.
  EXPECT_EQ(diagShortDate(ro(), 1788264000000), "1 sept. 2026");
  // Without a formatter the line takes this one.
  EXPECT_EQ(autoUdpLine(en(), DiagUdpNote{AutoUdpNote::held, 1771675200000}, {}, false, {}),
            "UDP acceleration: off for now. Its recent tests gave no result. It is tried again after Feb 21, "
            "2026.");
  // The far future is still a date, not a failure.
  EXPECT_TRUE(diagShortDate(en(), std::numeric_limits<std::int64_t>::max()).starts_with("Aug 17, "));
}

// Bytes are divided by a million, not by 1024 squared, and rounded to whole megabytes: 16'777'216
// is 16.78 and reads 17, 33'554'432 reads 34, and 1'500'000 goes up to 2. A thousand megabytes
// stay in MB, and a negative budget reads 0. The reason selects the sentence around the number.
TEST(DiagFormatBudget, WholeMegabytesByReason) {
  struct Case {
    std::int64_t bytes;
    AutoBudgetReason reason;
    const char* en;
    const char* ro;
  };
  const Case cases[] = {
      {16'777'216, AutoBudgetReason::dataSaver,
       "Automatic speed tests: up to 17 MB a day. The system saves data on this network.",
       "Teste automate de viteză: până la 17 MB pe zi. Sistemul economisește date în această rețea."},
      {1'000'000'000, AutoBudgetReason::scaled,
       "Automatic speed tests: up to 1000 MB a day, sized to the measured speed of this network.",
       "Teste automate de viteză: până la 1000 MB pe zi, pe măsura vitezei măsurate a acestei rețele."},
      {67'108'864, AutoBudgetReason::notKnown,
       "Automatic speed tests: up to 67 MB a day. The system does not say whether this network is metered or "
       "saves "
       "data.",
       "Teste automate de viteză: până la 67 MB pe zi. Sistemul nu spune dacă această rețea este cu trafic "
       "contorizat sau economisește date."},
      {33'554'432, AutoBudgetReason::notMeasured,
       "Automatic speed tests: up to 34 MB a day, until the speed of this network is measured.",
       "Teste automate de viteză: până la 34 MB pe zi, până când viteza acestei rețele este măsurată."},
      {1'500'000, AutoBudgetReason::metered,
       "Automatic speed tests: up to 2 MB a day. This network is metered.",
       "Teste automate de viteză: până la 2 MB pe zi. Această rețea este cu trafic contorizat."},
      {-5, AutoBudgetReason::limitedLink,
       "Automatic speed tests: up to 0 MB a day. This connection may have a data limit (roaming, a hotspot "
       "or a "
       "limit that is near).",
       "Teste automate de viteză: până la 0 MB pe zi. Această conexiune poate avea o limită de date "
       "(roaming, "
       "hotspot sau o limită apropiată)."},
  };
  for (const auto& c : cases) {
    const AutoTestBudget budget{.dailyBytes = c.bytes, .reason = c.reason};
    EXPECT_EQ(autoBudgetLine(en(), budget), c.en);
    EXPECT_EQ(autoBudgetLine(ro(), budget), c.ro);
  }
  // No budget gives no line, which is different from a budget of 0 MB.
  EXPECT_EQ(autoBudgetLine(en(), std::nullopt), std::nullopt);
}

// The parts come in a fixed order: peaks, average, round-trip time, stalls, duration. 3725 s is 1
// h 2 min 5 s, and the seconds are dropped. The two peaks are formatted separately, so 93.14 keeps
// a decimal and 140.2 does not.
TEST(DiagFormatSession, PartsInOrderWithDurationAndPlurals) {
  SessionStats stats;
  stats.durationS = 3725;
  stats.peakDown = 93.14;
  stats.peakUp = 140.2;
  stats.avgActiveDown = 50;
  stats.rttMedianMs = 30;
  stats.rttP95Ms = 80;
  stats.stalls = 2;
  EXPECT_EQ(sessionLine(en(), stats),
            "Session: peak ↓ 93.1 / ↑ 140 Mbps · avg ↓ 50.0 Mbps · RTT 30 ms (p95 80) · 2 stalls · 1 h 2 m");
  EXPECT_EQ(
      sessionLine(ro(), stats),
      "Sesiune: vârf ↓ 93.1 / ↑ 140 Mbps · medie ↓ 50.0 Mbps · RTT 30 ms (p95 80) · 2 blocaje · 1 h 2 min");
  // Peaks, stalls and duration are shown even when nothing was recorded, while the average and the
  // round-trip time drop out. 59 s is less than a full minute and reads 0.
  SessionStats bare;
  bare.durationS = 59;
  EXPECT_EQ(sessionLine(en(), bare), "Session: peak ↓ 0.0 / ↑ 0.0 Mbps · 0 stalls · 0 m");
  EXPECT_EQ(sessionLine(ro(), bare), "Sesiune: vârf ↓ 0.0 / ↑ 0.0 Mbps · 0 blocaje · 0 min");
  // Only the median is set, so the p95 in the brackets repeats it: 41 and 41. One stall takes the
  // singular in both languages.
  SessionStats medianOnly = bare;
  medianOnly.rttMedianMs = 41;
  medianOnly.stalls = 1;
  EXPECT_EQ(sessionLine(en(), medianOnly),
            "Session: peak ↓ 0.0 / ↑ 0.0 Mbps · RTT 41 ms (p95 41) · 1 stall · 0 m");
  EXPECT_EQ(sessionLine(ro(), medianOnly),
            "Sesiune: vârf ↓ 0.0 / ↑ 0.0 Mbps · RTT 41 ms (p95 41) · 1 blocaj · 0 min");
}

// Romanian puts "de" between a number and its noun when the last two digits are 00 or from 20 to
// 99. So 20 takes it, while 101, which ends in 01, does not. A negative count is shown as 0.
TEST(DiagFormatSession, StallPluralsAndBadValues) {
  struct Case {
    std::int64_t stalls;
    const char* en;
    const char* ro;
  };
  for (const Case& c : {Case{0, "0 stalls", "0 blocaje"}, Case{20, "20 stalls", "20 de blocaje"},
                        Case{101, "101 stalls", "101 blocaje"}, Case{-7, "0 stalls", "0 blocaje"}}) {
    SessionStats stats;
    stats.stalls = c.stalls;
    // The separators on both sides are part of the search; without them "0 stalls" would also be
    // found inside "20 stalls".
    EXPECT_NE(sessionLine(en(), stats).find(std::string(kDiagJoin) + c.en + std::string(kDiagJoin)),
              std::string::npos)
        << c.stalls;
    EXPECT_NE(sessionLine(ro(), stats).find(std::string(c.ro) + " · 0 min"), std::string::npos) << c.stalls;
  }
  // The same bad value acts differently by part: a NaN peak becomes a dash because the peaks are
  // always shown, while a NaN average and a negative median remove their parts altogether.
  SessionStats bad;
  bad.durationS = -100;
  bad.peakDown = std::numeric_limits<double>::quiet_NaN();
  bad.peakUp = -1;
  bad.avgActiveDown = std::numeric_limits<double>::quiet_NaN();
  bad.rttMedianMs = -5;
  EXPECT_EQ(sessionLine(en(), bad), "Session: peak ↓ \u2014 / ↑ 0.0 Mbps · 0 stalls · 0 m");
  SessionStats longOne;
  // 90 days are 2160 hours. Hours are not turned into days, and the extra 59 s do not make a
  // minute.
  longOne.durationS = 90 * 86400 + 59;
  EXPECT_TRUE(sessionLine(en(), longOne).ends_with("2160 h 0 m"));
}

// The endpoint's host may help to choose the label but is never printed. A connect time appears
// only for the direct lane; the CDN and relay cases set 10 ms as well, and their lines show the
// handshake alone.
TEST(DiagFormatEndpoint, LaneAndTimesNeverTheHost) {
  auto entry = [](std::optional<std::string> lane, std::string endpoint) {
    DiagnosticsEntry e;
    e.endpoint = std::move(endpoint);
    e.lane = std::move(lane);
    return e;
  };
  DiagnosticsEntry direct = entry("direct", "203.0.113.9");
  direct.endpointTcpMs = 35;
  direct.handshakeMs = 120;
  DiagnosticsEntry cdn = entry("cdn", "edge.cdn.example");
  cdn.endpointTcpMs = 10;
  cdn.handshakeMs = 80;
  // The lane says "direct", so it is the host name that turns this line into "Cloud Relay".
  DiagnosticsEntry cloud = entry("direct", "abc.vpnazure.net");
  cloud.endpointTcpMs = 10;
  cloud.handshakeMs = 90;
  // Has no lane and an ordinary host; the endpoint kind alone gives the relay label.
  DiagnosticsEntry relayKind = entry(std::nullopt, "host.example");
  relayKind.endpointKind = EndpointKind::relay;
  // An address in the lane field is replaced by a question mark, and both negative times are
  // dropped, so nothing else remains on the line.
  DiagnosticsEntry hostileLane = entry("10.0.0.1:443", "x");
  hostileLane.handshakeMs = -3;
  hostileLane.endpointTcpMs = -1;
  // A host without lane, kind or times gives no line at all, and no question mark either.
  DiagnosticsEntry noParts = entry(std::nullopt, "x");
  struct Case {
    DiagnosticsEntry entry;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {direct, "direct · tcp 35 ms · hs 120 ms"},
      {cdn, "WSS CDN · hs 80 ms"},
      {cloud, "Cloud Relay · hs 90 ms"},
      {relayKind, "Cloud Relay"},
      {hostileLane, "?"},
      {noParts, std::nullopt},
      {DiagnosticsEntry{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointLine(c.entry), c.line) << c.entry.endpoint.value_or("-");
}

TEST(DiagFormatNames, TransportsNetworksAndServers) {
  struct TransportCase {
    const char* in;
    const char* out;
  };
  // Known names have their own label, and an unknown one that looks like a plain name is put in
  // capitals, as with "ws-2_x". An empty name, one with a dot, colon, space or non-ASCII letter,
  // or one of 17 letters gives a question mark, which keeps addresses and stray text off the page.
  for (const TransportCase& t :
       {TransportCase{"tcp", "TCP"}, TransportCase{"udp", "UDP (R-UDP)"}, TransportCase{"dns", "DNS"},
        TransportCase{"icmp", "ICMP (ping)"}, TransportCase{"cdnws", "WSS CDN"},
        TransportCase{"relay", "Cloud Relay"}, TransportCase{"quic", "QUIC"},
        TransportCase{"ws-2_x", "WS-2_X"}, TransportCase{"", "?"}, TransportCase{"a.example.com", "?"},
        TransportCase{"fe80::1", "?"}, TransportCase{"tcp over wire", "?"},
        TransportCase{"abcdefghijklmnopq", "?"}, TransportCase{"ţcp", "?"}}) {
    EXPECT_EQ(transportMethodLabel(en(), t.in), t.out) << t.in;
    EXPECT_EQ(transportMethodLabel(ro(), t.in), t.out) << t.in;
  }

  // The fingerprint says Wi-Fi while the link passed beside it says cellular: the link wins, and
  // the fingerprint's transport is used only when no link is given. The proxy part comes from the
  // fingerprint in both cases.
  NetworkFingerprint wifiProxy;
  wifiProxy.transport = qb::Transport::wifi;
  wifiProxy.proxy = true;
  NetworkFingerprint ethernet;
  ethernet.transport = qb::Transport::ethernet;
  EXPECT_EQ(networkLabel(en(), wifiProxy, qb::Transport::cellular), "Mobile data · via proxy");
  EXPECT_EQ(networkLabel(ro(), wifiProxy, qb::Transport::cellular), "Date mobile · prin proxy");
  EXPECT_EQ(networkLabel(en(), wifiProxy, std::nullopt), "Wi-Fi · via proxy");
  EXPECT_EQ(networkLabel(ro(), ethernet, std::nullopt), "Ethernet");
  EXPECT_EQ(networkLabel(en(), NetworkFingerprint{}, std::nullopt), "Unknown network");
  EXPECT_EQ(networkLabel(ro(), NetworkFingerprint{}, qb::Transport::unknown), "Rețea necunoscută");

  EXPECT_EQ(lineTestServerName(en(), ServerChoice::automatic), "the server Automatic would choose now");
  EXPECT_EQ(lineTestServerName(ro(), ServerChoice::automatic),
            "serverul pe care l-ar alege acum modul Automat");
  EXPECT_EQ(lineTestServerName(ro(), ServerChoice::buc1), "Romania 1");
  EXPECT_EQ(lineTestServerName(en(), ServerChoice::buc2), "Romania 2");
}

TEST(DiagFormatNames, SpeedServerLabels) {
  const auto servers = builtinServers();
  // The checks on both lists stop the test before servers[1] and back() could read past the end of
  // a short list.
  ASSERT_EQ(servers.size(), 2u);
  // Hosts come from the program's own lists rather than from literals, so the test follows a
  // change of host. The last speed test host of the second server has to lead to that server's
  // label too.
  const auto hostsOfSecond = libreSpeedHostsOf("buc-2");
  ASSERT_FALSE(hostsOfSecond.empty());
  struct Case {
    std::optional<std::string> name;
    std::string label;
  };
  std::string upperHost = servers[0].host;
  // toupper is undefined for negative values, and a plain char may be negative, hence the cast to
  // unsigned char. The copy in capitals shows that hosts are matched without regard to case.
  for (char& c : upperHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {std::nullopt, "Server"}, {"cloudflare", "CDN"},           {servers[0].host, "Romania 1"},
      {upperHost, "Romania 1"}, {servers[1].host, "Romania 2"},  {hostsOfSecond.back(), "Romania 2"},
      {"node", "Server"},       {"elsewhere.example", "Server"},
  };
  // A name that matches no server falls back to the general "Server", so an unknown host is not
  // shown.
  for (const auto& c : cases) EXPECT_EQ(speedServerLabel(c.name), c.label) << c.name.value_or("none");
}

// The entries set several fields at once to prove which one wins. Acceleration switched off in the
// profile silences the line even if UDP was seen active; being seen active beats the watch time;
// the watch time beats how the test was carried.
TEST(DiagFormatUdp, FirstThatApplies) {
  DiagnosticsEntry off;
  off.profile.udpAcceleration = false;
  off.udpActiveSeen = true;
  DiagnosticsEntry active;
  active.udpActiveSeen = true;
  active.udpWatchedS = 90;
  DiagnosticsEntry never;
  never.udpWatchedS = 90;
  never.measuredOverUdp = true;
  DiagnosticsEntry carried;
  carried.measuredOverUdp = true;
  // A negative watch time counts as none, so the line falls through to how the test was carried.
  // measuredOverUdp has three meanings: true, false and unset, and unset gives no line.
  DiagnosticsEntry tcp;
  tcp.measuredOverUdp = false;
  tcp.udpWatchedS = -5;
  struct Case {
    DiagnosticsEntry entry;
    std::optional<std::string> en;
    std::optional<std::string> ro;
  };
  const Case cases[] = {
      {off, std::nullopt, std::nullopt},
      {active, "UDP acceleration: active", "Accelerare UDP: activă"},
      {never, "UDP acceleration: asked, never active (90 s)", "Accelerare UDP: cerută, nu a pornit (90 s)"},
      {carried, "Test carried over UDP acceleration", "Testul a trecut prin accelerarea UDP"},
      {tcp, "Test carried over TCP", "Testul a trecut prin TCP"},
      {DiagnosticsEntry{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udpLine(en(), c.entry), c.en);
    EXPECT_EQ(udpLine(ro(), c.entry), c.ro);
  }
}

TEST(DiagFormatShared, LabelsAndValueTexts) {
  EXPECT_EQ(diagAccessibleLabel("Mobile data · via proxy · x"), "Mobile data, via proxy, x");
  // Only a dot with a space on each side is a separator; one inside a word is left as it is.
  EXPECT_EQ(diagAccessibleLabel("no dots·here"), "no dots·here");
  EXPECT_EQ(diagAccessibleLabel(""), "");

  EXPECT_EQ(throughTunnelLine(en(), 1400), "Through the tunnel: 1400-byte packets reached the server");
  EXPECT_EQ(throughTunnelLine(ro(), 1400), "Prin tunel: pachetele de 1400 octeți au ajuns la server");
  EXPECT_EQ(throughTunnelLine(en(), std::nullopt), "Packet size through the tunnel could not be measured");
  // A size of -1 is treated like a missing one, so both give the "could not be measured" text.
  EXPECT_EQ(throughTunnelLine(ro(), -1), "Mărimea pachetelor prin tunel nu a putut fi măsurată");
  EXPECT_EQ(diagPathMtuLine(en(), 1500), "Path to the server (outside the tunnel): 1500-byte packets pass");
  EXPECT_EQ(diagPathMtuLine(ro(), 1500),
            "Drumul până la server (în afara tunelului): trec pachete de 1500 octeți");

  // An empty list gives no line, so the heading never stands alone.
  EXPECT_EQ(diagErrorsLine(en(), {}), std::nullopt);
  // Addresses are cut out of each message before the messages are joined with commas; the words
  // around them stay, so the kind of failure can still be read.
  EXPECT_EQ(diagErrorsLine(en(), {"connect 10.1.2.3:443 refused", "tls to vpn.example.com failed"}),
            "Errors: connect … refused, tls to … failed");
  EXPECT_EQ(diagErrorsLine(ro(), {"timeout"}), "Erori: timeout");

  // The first label is the server that was asked for and the second the one that measured.
  // Swapping them would still compile and would blame the wrong server.
  EXPECT_EQ(lineTestNoPoint(en(), "Romania 1", "Romania 2"),
            "Romania 1 has no speed test point; measured on Romania 2 instead.");
  EXPECT_EQ(lineTestNoPoint(ro(), "Romania 1", "CDN"),
            "Romania 1 nu are punct de test al vitezei; s-a măsurat pe CDN.");
  EXPECT_EQ(lineTestFellBack(en(), "Romania 1", "CDN"), "Romania 1 did not answer; measured on CDN instead.");
  EXPECT_EQ(lineTestFellBack(ro(), "Romania 2", "Romania 1"),
            "Romania 2 nu a răspuns; s-a măsurat pe Romania 1.");
}

}  // namespace
}  // namespace qb::app
