/*
 * Checks the rules of the performance card without widgets: inputs are turned into a view by
 * performanceCardOf, and the controls' changes are functions from one settings record to the next.
 * Most rules sit in one table of cases run by a single loop: prepare the inputs, take changes from
 * the first view, apply them in order, build the view again and check it together with the
 * settings. Separate tests cover the next-connection note, Automatic mode and a hand-edited record
 * read through SettingsStore. Changes are called directly, so limits are tested in the change
 * itself and not just in a disabled control.
 */
#include "app/ui/settings/performance_card_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/tests/perf_card_model/perf_card_fixtures.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/settings_store.hpp"

namespace qb::app {
namespace {

const AppLocalizations& perfEn() { return lookupAppLocalizations("en"); }

// Points into the given vector, so it is good only while that vector lives. It is null when no
// chip has the key, and the cases dereference it unchecked: name only chips that the case's inputs
// bring up.
const PerfChip* perfChip(const std::vector<PerfChip>& chips, const std::string& key) {
  for (const PerfChip& c : chips)
    if (c.key == key) return &c;
  return nullptr;
}

// Keeps the order of the chips, so comparing with a list checks the display order as well as the
// selection.
std::vector<std::string> perfSelectedKeys(const std::vector<PerfChip>& chips) {
  std::vector<std::string> out;
  for (const PerfChip& c : chips)
    if (c.selected) out.push_back(c.key);
  return out;
}

// A card's inputs, the controls' changes applied in order to its settings,
// then what the settings hold and what the card shows.
struct PerfCase {
  std::string name;
  // Adjusts a fresh perfFixtureManual, so a case states just what differs from manual mode with
  // all capabilities known.
  std::function<void(PerformanceInputs&)> given;
  // Gets the view before any change and may check it too. Use EXPECT here and not ASSERT: the
  // function returns a value, and gtest's ASSERT macros return from a void function.
  std::function<std::vector<SettingsChange>(const PerformanceCardView&)> changes;
  // Gets the settings after the last change and a view built from them.
  std::function<void(const AppSettings&, const PerformanceCardView&)> check;
};

// Built at the first call and kept for the rest of the run, so the returned reference stays good.
const std::vector<PerfCase>& perfCases() {
  static const std::vector<PerfCase> cases = {
      {"tcp and udp chips: tcp turns off, udp is then the last and disabled",
       [](PerformanceInputs& in) {
         // One R-UDP carrier is named, so two chips come up, TCP and UDP, instead of the fixture's
         // full set.
         in.caps = {"transportSelect", "restricted", "transport.rudp.udp", "mtu"};
         in.settings.manualTransports = {"tcp", "udp"};
       },
       [](const PerformanceCardView& v) {
         EXPECT_EQ(v.transportsText, perfEn().text("transportsTcpOn"));
         EXPECT_TRUE(perfChip(v.transportChips, "transport-tcp")->enabled);
         return std::vector{setTransport("tcp", false, v.choice)};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_EQ(s.manualTransports, (std::vector<std::string>{"udp"}));
         ASSERT_EQ(v.transportChips.size(), 2u);
         EXPECT_EQ(v.transportChips[0], (PerfChip{"transport-tcp", "TCP", false, true}));
         // Selected but not enabled is how the last choice looks; the TCP chip above is the
         // reverse, off and free to be turned on.
         EXPECT_EQ(v.transportChips[1], (PerfChip{"transport-udp", "UDP (R-UDP)", true, false}));
         EXPECT_EQ(v.transportsText, perfEn().text("transportsTcpOff"));
         // UDP alone still uses the port list. The ports go away when the lane is the sole choice,
         // as in the cases below.
         EXPECT_TRUE(v.portBlock);
       }},
      {"the last transport does not turn off",
       [](PerformanceInputs& in) {
         in.caps = {"transportSelect", "restricted", "transport.rudp.udp"};
         in.settings.manualTransports = {"udp"};
       },
       [](const PerformanceCardView& v) { return std::vector{setTransport("udp", false, v.choice)}; },
       [](const AppSettings& s, const PerformanceCardView&) {
         // The change is applied although the chip would be disabled: it hands the list back as it
         // was, so the rule holds without the widget.
         EXPECT_EQ(s.manualTransports, (std::vector<std::string>{"udp"}));
       }},
      {"WSS CDN alone on an engine without transport selection: on, disabled, no ports",
       [](PerformanceInputs& in) {
         // Without transportSelect there is no transport block, and the lane gets a switch of its
         // own in cdnAlone.
         in.caps = {"transport.cdnws", "mtu"};
         in.account = perfFixtureCdnAccount();
       },
       [](const PerformanceCardView& v) {
         EXPECT_TRUE(v.cdnAlone && !v.cdnAlone->on && v.cdnAlone->enabled);
         // The lane is the one visible choice: it stays.
         return std::vector{setCdn(true, v.choice), setCdn(false, v.choice)};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_TRUE(s.manualWssCdn);
         EXPECT_FALSE(v.transportBlock);
         ASSERT_TRUE(v.cdnAlone);
         // On and disabled: the switch shows the choice but gives no way to leave nothing
         // selected.
         EXPECT_EQ(*v.cdnAlone, (PerfSwitch{"transport-cdnws", "WSS CDN",
                                            std::string(perfEn().text("wssCdnAloneSubtitle")), true, false}));
         EXPECT_FALSE(v.portBlock);
         EXPECT_TRUE(v.portChips.empty());
       }},
      {"the lane as a chip: its note, and the last selection kept",
       [](PerformanceInputs& in) {
         in.account = perfFixtureCdnAccount();
         // An empty list together with the lane is a real choice of the lane alone. It is not read
         // as all transports, so cdnws is the one chip selected below.
         in.settings.manualTransports = {};
         in.settings.manualWssCdn = true;
       },
       [](const PerformanceCardView& v) {
         // The account note is added to the Automatic switch's subtitle as a second line when the
         // account has the lane.
         EXPECT_EQ(v.automatic.subtitle, std::string(perfEn().text("tuningAutomaticSubtitle")) + "\n" +
                                             std::string(perfEn().text("wssCdnAccountNote")));
         return std::vector{setCdn(false, v.choice)};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_TRUE(s.manualWssCdn);
         EXPECT_EQ(perfSelectedKeys(v.transportChips), (std::vector<std::string>{"transport-cdnws"}));
         EXPECT_FALSE(perfChip(v.transportChips, "transport-cdnws")->enabled);
         EXPECT_EQ(v.transportCdnNote, perfEn().text("wssCdnAccountNote"));
         EXPECT_FALSE(v.portBlock);
       }},
      {"443 and 80 without 80: 443 alone, its chip disabled",
       [](PerformanceInputs& in) {
         in.settings.manualPorts = {443, 80};
       },
       [](const PerformanceCardView&) {
         // Applied in order: 80 off leaves {443}, then 443 off finds it the last port and leaves
         // it there.
         return std::vector{setPort(80, false), setPort(443, false)};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_EQ(s.manualPorts, (std::vector<int>{443}));
         EXPECT_EQ(perfSelectedKeys(v.portChips), (std::vector<std::string>{"port-443"}));
         EXPECT_FALSE(perfChip(v.portChips, "port-443")->enabled);
         EXPECT_TRUE(perfChip(v.portChips, "port-80")->enabled);
       }},
      {"443 and 8888 with 80: 80 in its place in the fixed order",
       [](PerformanceInputs& in) {
         // Stored out of order on purpose: the result below is 443, 80, 8888, so a change also
         // puts the old entries in the fixed order.
         in.settings.manualPorts = {8888, 443};
       },
       [](const PerformanceCardView&) {
         // 12345 is not an offered port, so asking for it adds nothing.
         return std::vector{setPort(80, true), setPort(12345, true)};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_EQ(s.manualPorts, (std::vector<int>{443, 80, 8888}));
         // The chips follow a fixed order and not the numbers: 443 comes first and 25 last.
         ASSERT_EQ(v.portChips.size(), 25u);
         EXPECT_EQ(v.portChips[0].key, "port-443");
         EXPECT_EQ(v.portChips[24].key, "port-25");
       }},
      {"1 connection: half connection and QoS off and disabled, the wishes stay; 2 shows them",
       [](PerformanceInputs&) {},
       [](const PerformanceCardView& v) {
         // copyWith replaces the named field and keeps the others, so the half connection and QoS
         // wishes travel along unchanged.
         return std::vector{setProfile(v.profile.copyWith({.maxConnections = 1}))};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_TRUE(s.manualTuning.halfConnection);
         EXPECT_TRUE(s.manualTuning.qos);
         EXPECT_EQ(*v.halfConnection,
                   (PerfSwitch{"tuning-halfConnection", "Half connection",
                               std::string(perfEn().text("halfConnectionSubtitle")), false, false}));
         EXPECT_FALSE(v.qos->on || v.qos->enabled);
         EXPECT_EQ(v.qos->subtitle, perfEn().text("qosNeedsConnections"));
         // The table's loop applies changes once, so the way back to two connections is played
         // here with inputs of its own, starting from the settings the case ended with.
         PerformanceInputs two = perfFixtureManual();
         // The profile comes from the view with one connection. If that view carried the switches'
         // shown state in place of the wishes, both would stay off at two.
         two.settings = setProfile(v.profile.copyWith({.maxConnections = 2}))(s);
         const auto again = performanceCardOf(two, perfEn());
         EXPECT_TRUE(again.halfConnection->on && again.halfConnection->enabled);
         EXPECT_TRUE(again.qos->on && again.qos->enabled);
         EXPECT_EQ(again.qos->subtitle, perfEn().text("qosSubtitle"));
       }},
      {"knobs out of range are clamped", [](PerformanceInputs&) {},
       [](const PerformanceCardView& v) {
         // Each value is past an end of its range: 99 becomes 32, 50 becomes 10 and -3 becomes 0.
         // The settings are checked below, so the limit is applied when writing and not just when
         // showing.
         return std::vector{setProfile(v.profile.copyWith({.maxConnections = 99,
                                                           .additionalConnectionIntervalSec = 50,
                                                           .connectionDisconnectSpanSec = -3}))};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_EQ(s.manualTuning.maxConnections, 32);
         EXPECT_EQ(s.manualTuning.additionalConnectionIntervalSec, 10);
         EXPECT_EQ(s.manualTuning.connectionDisconnectSpanSec, 0);
         EXPECT_EQ(v.connections->value, 32);
       }},
      {"typing the shown 1400 marks the MTU as set and enables reset", [](PerformanceInputs&) {},
       [](const PerformanceCardView& v) {
         EXPECT_EQ(v.mtu->config.value, 1400);
         // The field must report a value equal to the shown one; otherwise typing 1400 over 1400
         // would say nothing and the MTU would not count as set by hand.
         EXPECT_TRUE(v.mtu->config.reportUnchanged);
         EXPECT_FALSE(v.resetEnabled);
         return std::vector{setMtu(1400)};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_TRUE(s.manualMtuSet);
         EXPECT_EQ(s.manualTuning.mtu, 1400);
         EXPECT_TRUE(v.resetEnabled);
       }},
      {"a capped recommendation: its text and the button storing it",
       [](PerformanceInputs& in) {
         // The advice is 1360 while 1420 was measured, and the flag says it was capped, so the
         // text has to give both numbers. No live MTU is given.
         in.advice = ManualMtuAdvice{MtuRecommendation{1360, 1420, true}, std::nullopt, true};
       },
       [](const PerformanceCardView& v) {
         EXPECT_EQ(v.mtuRecommended,
                   "Recommended: 1360 (the limit of the chosen connection method; measured on this network: "
                   "1420).");
         EXPECT_EQ(v.useRecommended, 1360);
         EXPECT_EQ(v.useRecommendedLabel, "Use as tunnel MTU");
         return std::vector{setMtu(*v.useRecommended)};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_EQ(s.manualTuning.mtu, 1360);
         EXPECT_TRUE(s.manualMtuSet);
         // The stored value now equals the advice, so the button has nothing left to do and goes,
         // while the text stays.
         EXPECT_EQ(v.shownMtu, 1360);
         EXPECT_FALSE(v.useRecommended);  // the field shows it already
         EXPECT_FALSE(v.mtuRecommended.empty());
       }},
      {"the live MTU shows until the MTU is set by hand; MTU values are clamped",
       [](PerformanceInputs& in) {
         // Three different numbers are in play: 1420 advised, 1380 live and 1400 in the default
         // profile. The MTU is not set by hand, so the live 1380 is the one shown.
         in.advice = ManualMtuAdvice{MtuRecommendation{1420, 1420, false}, 1380, true};
       },
       [](const PerformanceCardView& v) {
         EXPECT_EQ(v.shownMtu, 1380);
         EXPECT_EQ(v.mtuRecommended, "Recommended: 1420 (measured on this network).");
         return std::vector{setMtu(99999)};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_EQ(s.manualTuning.mtu, 1500);
         // Once set by hand, the stored value wins over the live 1380, which is still in the
         // inputs.
         EXPECT_EQ(v.shownMtu, 1500);
         // The lower end is tried by calling a second change straight on the result: -5 becomes
         // 576.
         EXPECT_EQ(setMtu(-5)(s).manualTuning.mtu, 576);
       }},
      {"reset: the default profile, the rest stays",
       [](PerformanceInputs& in) {
         in.settings.manualPorts = {80};
         in.settings.manualTransports = {"udp"};
         // Three knobs are moved off their defaults, and the ports and transports above are set as
         // well, to show which of them the reset touches.
         in.settings.manualTuning =
             TuningProfile{}.copyWith({.maxConnections = 3, .compression = true, .mtu = 1300});
         in.settings.manualMtuSet = true;
       },
       [](const PerformanceCardView& v) {
         EXPECT_TRUE(v.resetEnabled);
         return std::vector{resetTuning()};
       },
       [](const AppSettings& s, const PerformanceCardView& v) {
         EXPECT_EQ(s.manualTuning, TuningProfile{});
         EXPECT_FALSE(s.manualMtuSet);
         EXPECT_EQ(s.manualPorts, (std::vector<int>{80}));
         EXPECT_EQ(s.manualTransports, (std::vector<std::string>{"udp"}));
         // The reset keeps the card in manual mode; it does not go back to Automatic.
         EXPECT_FALSE(s.autoTuning);
         EXPECT_FALSE(v.resetEnabled);
         EXPECT_EQ(v.interval->config.value, 1);
       }},
      {"capabilities unknown: only the ports and the reset",
       [](PerformanceInputs& in) {
         in.capsKnown = false;
         in.caps = {};
         // The account has the lane, so its absence below comes from the unknown capabilities and
         // not from the account.
         in.account = perfFixtureCdnAccount();
       },
       [](const PerformanceCardView&) { return std::vector<SettingsChange>{}; },
       [](const AppSettings&, const PerformanceCardView& v) {
         EXPECT_TRUE(v.manual);
         // Joined with "or" under EXPECT_FALSE, the check fails as soon as one of the parts is
         // there.
         EXPECT_FALSE(v.transportBlock || v.cdnAlone);
         EXPECT_TRUE(v.portBlock);
         EXPECT_FALSE(v.connections || v.halfConnection || v.udpAcceleration || v.compression || v.qos);
         EXPECT_FALSE(v.interval || v.idleLifetime || v.mtu);
         EXPECT_TRUE(v.mtuRecommended.empty());
         EXPECT_EQ(v.resetLabel, "Reset to defaults");
       }},
      {"a proxy turns UDP acceleration off and disables it",
       [](PerformanceInputs& in) { in.settings.proxyHostPort = " proxy.lan:3128 "; },
       [](const PerformanceCardView&) { return std::vector<SettingsChange>{}; },
       [](const AppSettings& s, const PerformanceCardView& v) {
         // As with one connection, the stored wish is left alone and just the shown switch is off.
         EXPECT_TRUE(s.manualTuning.udpAcceleration);
         EXPECT_EQ(*v.udpAcceleration, (PerfSwitch{"tuning-udpAcceleration", "UDP acceleration",
                                                   "Off while a proxy is used.", false, false}));
       }},
  };
  return cases;
}

TEST(PerformanceCardModel, ControlsChangeTheSettingsAndTheCardFollows) {
  for (const PerfCase& c : perfCases()) {
    SCOPED_TRACE(c.name);
    PerformanceInputs in = perfFixtureManual();
    c.given(in);
    // The first view is a temporary that may be gone while the loop runs, so a change must own
    // what it took from the view and not refer to it. Each change gets the settings the one before
    // it returned.
    for (const SettingsChange& change : c.changes(performanceCardOf(in, perfEn())))
      in.settings = change(in.settings);
    c.check(in.settings, performanceCardOf(in, perfEn()));
  }
}

TEST(PerformanceCardModel, AppliesFromTheNextConnectionOnlyWhileConnectedAndDifferent) {
  struct Row {
    VpnState vpn;
    bool differs;
    bool shown;
  };
  // The note needs both a live connection and a difference; each row that lacks one of them
  // expects an empty text.
  for (const Row& r : {Row{VpnState::connected, true, true}, Row{VpnState::connected, false, false},
                       Row{VpnState::connecting, true, false}, Row{VpnState::disconnected, true, false}}) {
    PerformanceInputs in = perfFixtureManual();
    in.vpn = r.vpn;
    in.differs = r.differs;
    const auto v = performanceCardOf(in, perfEn());
    EXPECT_EQ(v.appliesNextConnect, r.shown ? "Applies from the next connection." : "") << name(r.vpn);
  }
}

TEST(PerformanceCardModel, AutomaticModeShowsOnlyTheSwitchAndItsNote) {
  PerformanceInputs in = perfFixtureManual();
  in.settings.autoTuning = true;
  // 1360 and 1300 both differ from the default 1400, so reading either one in Automatic mode would
  // show in shownMtu.
  in.advice = ManualMtuAdvice{MtuRecommendation{1360, 1420, true}, 1300, true};
  const auto v = performanceCardOf(in, lookupAppLocalizations("ro"));
  EXPECT_EQ(v.automatic.title, "Automat (recomandat)");
  EXPECT_TRUE(v.automatic.on);
  // Searched for as a part, because the subtitle holds other text too. The fixture's account is
  // without the lane, hence this note and not the account one.
  EXPECT_NE(v.automatic.subtitle.find(lookupAppLocalizations("ro").text("wssCdnNotSelectableNote")),
            std::string::npos);
  EXPECT_FALSE(v.manual);
  EXPECT_FALSE(v.portBlock || v.mtu);
  EXPECT_EQ(v.shownMtu, 1400);  // the advice is not read in Automatic mode
  EXPECT_FALSE(setAutoTuning(false)(in.settings).autoTuning);
}

// Settings edited by hand, as the store's lenient reads give them back.
TEST(PerformanceCardModel, HandEditedSettingsShowClampedValues) {
  auto prefs = std::make_shared<MemoryPreferences>();
  // One number too large, one negative, one that is no number, and 8888 as the single usable
  // entry.
  std::vector<std::string> ports = {"99999", "-1", "http", "8888"};
  // Adds 23 repeats of 443 and 23 ports without a chip, making fifty entries. What remains is 443
  // and 8888, once each and in the card's order.
  for (int i = 0; i < 46; ++i) ports.push_back(std::to_string(i % 2 ? 443 : 20000 + i));
  std::vector<std::string> known;
  for (int port : kAllPorts) known.push_back(std::to_string(port));
  // The tuning text mixes numbers outside their ranges with a string where qos takes a true or
  // false, and loading must still give a record.
  prefs->apply(PrefsBatch()
                   .set("manualPorts", ports)
                   .set("manualPortsKnown", known)
                   .set("manualTuning", std::string(R"({"mtu":99999,"maxConnections":-4,"qos":"yes"})"))
                   .set("manualMtuSet", true)
                   .set("autoTuning", false));
  SettingsStore store(prefs, std::nullopt);
  PerformanceInputs in = perfFixtureManual();
  in.settings = store.load();
  // Set again after loading, so the manual part of the card is there whatever the store gave back.
  in.settings.autoTuning = false;
  const auto v = performanceCardOf(in, perfEn());
  EXPECT_EQ(perfSelectedKeys(v.portChips), (std::vector<std::string>{"port-443", "port-8888"}));
  EXPECT_EQ(v.shownMtu, 1500);
  // -4 comes up to 1, the lowest number of connections, which in turn decides the QoS line checked
  // next.
  EXPECT_EQ(v.connections->value, 1);
  EXPECT_TRUE(v.qos->subtitle == perfEn().text("qosNeedsConnections"));
  // A port list that names no port at all reads as the connect road does: 443.
  AppSettings none = in.settings;
  none.manualPorts = {7, 9};
  EXPECT_EQ(storedPorts(none), (std::vector<int>{443}));
  // The change starts from the fallback {443}, so 7 and 9 leave the record and 80 is added to what
  // the user saw.
  EXPECT_EQ(setPort(80, true)(none).manualPorts, (std::vector<int>{443, 80}));
}

}  // namespace
}  // namespace qb::app
