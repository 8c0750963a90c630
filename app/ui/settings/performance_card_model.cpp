/*
 * Turns the card's inputs into a plain view record, and each control's action into a function from
 * settings to settings. performanceCardOf first puts the transport choice, the manual profile and
 * the shown MTU into the view, because the helpers that fill the rest read them from there. The
 * change functions return closures that look at the record only when they run, and give it back as
 * it is when the step would break a rule, such as leaving no port. Drawing and changing share the
 * same small queries, so a chip drawn as locked matches a change that would be refused.
 */
#include "app/ui/settings/performance_card_model.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace qb::app {

namespace {

// The first name is looked up among the account's features, the second in the engine's
// capabilities; the lane needs both.
constexpr std::string_view kPerfCdnFeature = "wss_cdn";
constexpr std::string_view kPerfCdnCapability = "transport.cdnws";
// These ranges are what the slider and the fields are given. The MTU range also clamps values, in
// setMtu and shownMtuOf.
constexpr TuningRange kPerfConnections{1, 32};
constexpr TuningRange kPerfInterval{0, 10};
constexpr TuningRange kPerfIdleLifetime{0, 120};
constexpr TuningRange kPerfMtu{576, 1500};

template <typename List, typename T>
bool perfHolds(const List& list, const T& item) {
  return std::find(std::begin(list), std::end(list), item) != std::end(list);
}

// The manual mode's allowed transports, even on a record that has just
// turned Automatic on (two quick changes).
std::vector<std::string> perfManualAllowed(const AppSettings& settings) {
  AppSettings manual = settings;
  // The flag is cleared on a copy only; the caller's record keeps its own.
  manual.autoTuning = false;
  return manual.allowedTransports();
}

// One character above the space is enough to count as a proxy, so an empty text or one of blanks
// and tabs means off. Reading bytes as unsigned keeps those of non-ASCII text from looking
// negative and being taken for blanks.
bool perfProxyOn(const AppSettings& settings) {
  const std::string& text = settings.proxyHostPort;
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c > ' '; });
}

std::string perfText(const AppLocalizations& texts, TextKey key) { return std::string(texts.text(key)); }

}  // namespace

TransportChoice transportChoiceOf(const PerformanceInputs& inputs) {
  TransportChoice choice;
  // Both fields keep their defaults here, so nothing is selectable until the engine has answered.
  if (!inputs.capsKnown) return choice;
  choice.selectable = VpnTransport::selectable(inputs.caps);
  const bool offers = inputs.account && inputs.account->hasFeature(kPerfCdnFeature);
  choice.cdnSelectable = offers && inputs.caps.contains(kPerfCdnCapability);
  return choice;
}

// Counts what the user sees switched on, not all that is stored. With tcp and udp selectable and
// tcp and dns allowed the result is 1, so tcp cannot be turned off although dns is stored too.
int visibleSelectionCount(const AppSettings& settings, const TransportChoice& choice) {
  const auto allowed = perfManualAllowed(settings);
  const auto chosen = std::count_if(choice.selectable.begin(), choice.selectable.end(),
                                    [&](const std::string& t) { return perfHolds(allowed, t); });
  return static_cast<int>(chosen) + (choice.cdnSelectable && settings.manualWssCdn ? 1 : 0);
}

// Walking kAllPorts instead of the record gives the fixed order and drops repeated or unknown
// entries. The result is not empty: with nothing usable stored it is 443 alone.
std::vector<int> storedPorts(const AppSettings& settings) {
  std::vector<int> out;
  for (int port : kAllPorts)
    if (perfHolds(settings.manualPorts, port)) out.push_back(port);
  if (out.empty()) out.push_back(443);
  return out;
}

TuningProfile defaultTuningProfile() { return TuningProfile{}; }

// Only the flag changes, so the manual settings stay in the record and are there again when
// Automatic is turned off.
SettingsChange setAutoTuning(bool on) {
  return [on](const AppSettings& s) { return s.copyWith({.autoTuning = on}); };
}

// The profile is clamped once, here, and then replaces the stored one as a whole. manualMtuSet is
// left alone, so moving another knob does not mark the MTU as set by hand.
SettingsChange setProfile(const TuningProfile& profile) {
  const TuningProfile clamped = profile.clamped(true);
  return [clamped](const AppSettings& s) { return s.copyWith({.manualTuning = clamped}); };
}

SettingsChange setMtu(std::int64_t mtu) {
  // Clamping in 64 bits before the cast keeps a huge number from wrapping: it gives 1500, and 100
  // gives 576.
  const int value = static_cast<int>(std::clamp(mtu, kPerfMtu.min, kPerfMtu.max));
  return [value](const AppSettings& s) {
    // Starts from the record's profile at the time of the run, so knobs changed in the meantime
    // keep their values.
    TuningProfile profile = s.manualTuning;
    profile.mtu = value;
    return s.copyWith({.manualTuning = profile.clamped(true), .manualMtuSet = true});
  };
}

SettingsChange setPort(int port, bool on) {
  return [port, on](const AppSettings& s) {
    if (!perfHolds(kAllPorts, port)) return s;
    // With nothing stored this yields 443, the port the card draws as selected. Turning 443 off
    // then leaves no port, and the record comes back unchanged.
    const auto stored = storedPorts(s);
    std::vector<int> ports;
    for (int p : kAllPorts) {
      const bool keep = p == port ? on : perfHolds(stored, p);
      if (keep) ports.push_back(p);
    }
    if (ports.empty()) return s;
    return s.copyWith({.manualPorts = std::move(ports)});
  };
}

SettingsChange setTransport(const std::string& transport, bool on, const TransportChoice& choice) {
  return [transport, on, choice](const AppSettings& s) {
    if (!perfHolds(kAllTransports, transport)) return s;
    // The count is taken from the record at the time of the run. With tcp and udp on, two quick
    // clicks to turn both off remove the first and then stop here, since the count is down to 1.
    if (!on && visibleSelectionCount(s, choice) <= 1) return s;
    const auto allowed = perfManualAllowed(s);
    std::vector<std::string> out;
    // Goes through all transports and not only the selectable ones, so an allowed transport that
    // this engine does not offer survives a click on another.
    for (std::string_view t : kAllTransports) {
      const bool keep = t == transport ? on : perfHolds(allowed, std::string(t));
      if (keep) out.emplace_back(t);
    }
    // No transport and no lane would read back as all four.
    if (out.empty() && !s.manualWssCdn) return s;
    // An empty list gets this far only while the lane is on.
    return s.copyWith({.manualTransports = std::move(out)});
  };
}

SettingsChange setCdn(bool on, const TransportChoice& choice) {
  return [on, choice](const AppSettings& s) {
    // With the lane on and no visible transport chosen the count is 1, so the lane stays on.
    // Turning it on has no such limit.
    if (!on && visibleSelectionCount(s, choice) <= 1) return s;
    if (!on && perfManualAllowed(s).empty()) return s;
    return s.copyWith({.manualWssCdn = on});
  };
}

// Clearing the mark along with the profile lets shownMtuOf follow the live session again.
SettingsChange resetTuning() {
  return [](const AppSettings& s) {
    return s.copyWith({.manualTuning = defaultTuningProfile(), .manualMtuSet = false});
  };
}

// These are protocol names and not translated, so no texts are passed in.
std::string transportLabel(const std::string& transport) {
  if (transport == "tcp") return "TCP";
  if (transport == "udp") return "UDP (R-UDP)";
  if (transport == "dns") return "DNS";
  if (transport == "icmp") return "ICMP (ping)";
  return transport;
}

// With 1400 in the profile and a live MTU of 1380, the result is 1380 until the user sets one by
// hand. The clamp covers both sources, so a live 1600 is shown as 1500.
int shownMtuOf(const PerformanceInputs& inputs) {
  const AppSettings& s = inputs.settings;
  int mtu = s.manualProfile().mtu;
  if (!s.manualMtuSet && !s.autoTuning && inputs.advice && inputs.advice->liveMtu)
    mtu = *inputs.advice->liveMtu;
  return static_cast<int>(std::clamp<std::int64_t>(mtu, kPerfMtu.min, kPerfMtu.max));
}

namespace {

void perfTransports(PerformanceCardView& v, const PerformanceInputs& in, const AppLocalizations& texts) {
  const AppSettings& s = in.settings;
  const TransportChoice& choice = v.choice;
  const auto allowed = perfManualAllowed(s);
  const int count = visibleSelectionCount(s, choice);
  const bool cdnOn = choice.cdnSelectable && s.manualWssCdn;
  const std::size_t selectable = choice.selectable.size();
  // Chips need at least two choices, counting the lane. The lane by itself becomes a single switch
  // further down, and a single transport without the lane shows nothing, as there is nothing to
  // choose.
  if (selectable >= 2 || (selectable >= 1 && choice.cdnSelectable)) {
    v.transportBlock = true;
    v.transportsTitle = perfText(texts, "transportsTitle");
    v.transportsText = perfHolds(allowed, std::string("tcp")) ? perfText(texts, "transportsTcpOn")
                                                              : perfText(texts, "transportsTcpOff");
    for (const std::string& t : choice.selectable) {
      const bool selected = perfHolds(allowed, t);
      // The last visible choice that is on is drawn disabled. With only tcp on the count is 1, so
      // tcp is locked while the other chips can still be turned on.
      v.transportChips.push_back({"transport-" + t, transportLabel(t), selected, !(selected && count <= 1)});
    }
    if (choice.cdnSelectable) {
      v.transportChips.push_back({"transport-cdnws", "WSS CDN", cdnOn, !(cdnOn && count <= 1)});
      v.transportCdnNote = perfText(texts, "wssCdnAccountNote");
    }
  } else if (choice.cdnSelectable && selectable == 0) {
    v.cdnAlone = PerfSwitch{"transport-cdnws", "WSS CDN", perfText(texts, "wssCdnAloneSubtitle"), cdnOn,
                            !(cdnOn && count <= 1)};
  }
  const bool anyChosen = std::any_of(choice.selectable.begin(), choice.selectable.end(),
                                     [&](const std::string& t) { return perfHolds(allowed, t); });
  // The ports are hidden only when the lane is on and no selectable transport is allowed. While
  // the capabilities are unknown cdnOn is false, so the ports still show.
  v.portBlock = !(cdnOn && !anyChosen);
  if (!v.portBlock) return;
  v.portsTitle = perfText(texts, "tcpPortsTitle");
  v.portsSubtitle = perfText(texts, "tcpPortsSubtitle");
  // Using storedPorts rather than the raw list means that a record without ports shows 443
  // selected and, being the only one, locked.
  const auto ports = storedPorts(s);
  for (int port : kAllPorts) {
    const bool selected = perfHolds(ports, port);
    v.portChips.push_back(
        {"port-" + std::to_string(port), std::to_string(port), selected, !(selected && ports.size() == 1)});
  }
}

void perfSwitches(PerformanceCardView& v, const PerformanceInputs& in, const AppLocalizations& texts) {
  const CapabilitySet& caps = in.caps;
  const TuningProfile& p = v.profile;
  // Half-connection and QoS need two connections or more. With one they are drawn off and
  // disabled, while the profile in the view keeps their values.
  const bool several = p.maxConnections >= 2;
  if (caps.contains("maxConnections")) {
    v.connections = PerfSlider{"maxConnections-tile",
                               perfText(texts, "parallelConnectionsTitle"),
                               perfText(texts, "parallelConnectionsSubtitle"),
                               p.maxConnections,
                               kPerfConnections,
                               true};
  }
  if (caps.contains("halfConnection")) {
    v.halfConnection =
        PerfSwitch{"tuning-halfConnection", perfText(texts, "halfConnectionTitle"),
                   perfText(texts, "halfConnectionSubtitle"), p.halfConnection && several, several};
  }
  if (caps.contains("udpAcceleration")) {
    // A proxy draws the switch off and disabled, with a subtitle that says why; the stored wish in
    // the profile is not touched.
    const bool proxy = perfProxyOn(in.settings);
    v.udpAcceleration = PerfSwitch{
        "tuning-udpAcceleration", perfText(texts, "udpAccelerationTitle"),
        proxy ? perfText(texts, "udpAccelerationProxyOff") : perfText(texts, "udpAccelerationSubtitle"),
        !proxy && p.udpAcceleration, !proxy};
  }
  if (caps.contains("compression")) {
    v.compression = PerfSwitch{"tuning-compression", perfText(texts, "compressionTitle"),
                               perfText(texts, "compressionSubtitle"), p.compression, true};
  }
  if (caps.contains("qos")) {
    v.qos = PerfSwitch{"tuning-qos", perfText(texts, "qosTitle"),
                       several ? perfText(texts, "qosSubtitle") : perfText(texts, "qosNeedsConnections"),
                       several && p.qos, several};
  }
}

// The reset count goes into each config, so a reset gives a different config even when the value
// was already the default.
void perfFields(PerformanceCardView& v, const PerformanceInputs& in, const AppLocalizations& texts,
                int resetCount) {
  const CapabilitySet& caps = in.caps;
  const TuningProfile& p = v.profile;
  if (caps.contains("additionalConnectionIntervalSec")) {
    v.interval = PerfIntField{"tuning-additionalConnectionIntervalSec",
                              perfText(texts, "connectionIntervalLabel"),
                              {p.additionalConnectionIntervalSec, kPerfInterval, true, false, resetCount}};
  }
  if (caps.contains("connectionDisconnectSpanSec")) {
    v.idleLifetime =
        PerfIntField{"tuning-connectionDisconnectSpanSec",
                     perfText(texts, "idleLifetimeLabel"),
                     {p.connectionDisconnectSpanSec, kPerfIdleLifetime, true, false, resetCount}};
  }
  // Leaving here also skips the advice, which makes no sense without an MTU field.
  if (!caps.contains("mtu")) return;
  // Shows v.shownMtu rather than the profile's MTU, so the field can hold the live session's value
  // without it being stored.
  v.mtu = PerfIntField{"tuning-mtu", "MTU", {v.shownMtu, kPerfMtu, true, true, resetCount}};
  if (!in.advice || !in.advice->recommendation) return;
  const MtuRecommendation& r = *in.advice->recommendation;
  const std::string value = std::to_string(r.mtu);
  const std::string measured = std::to_string(r.measured);
  v.mtuRecommended = r.capped
                         ? texts.format("mtuRecommendedCapped", {{"value", value}, {"measured", measured}})
                         : texts.format("mtuRecommendedMeasured", {{"value", value}});
  // The button is offered only when it would change the number on screen: with 1400 shown, a
  // recommendation of 1400 gives the text alone.
  if (r.mtu != v.shownMtu) {
    v.useRecommended = r.mtu;
    v.useRecommendedLabel = perfText(texts, "mtuUseRecommended");
  }
}

}  // namespace

PerformanceCardView performanceCardOf(const PerformanceInputs& inputs, const AppLocalizations& texts,
                                      int resetCount) {
  const AppSettings& s = inputs.settings;
  PerformanceCardView v;
  v.choice = transportChoiceOf(inputs);
  v.profile = s.manualTuning;
  v.shownMtu = shownMtuOf(inputs);
  // Asks the account only, unlike cdnSelectable, so the note does not depend on the engine having
  // answered.
  const bool offers = inputs.account && inputs.account->hasFeature(kPerfCdnFeature);
  v.automatic = PerfSwitch{
      "tuning-automatic", perfText(texts, "tuningAutomaticTitle"),
      perfText(texts, "tuningAutomaticSubtitle") + "\n" +
          (offers ? perfText(texts, "wssCdnAccountNote") : perfText(texts, "wssCdnNotSelectableNote")),
      s.autoTuning, true};
  // A difference matters only to a running session; without one, the next connection takes the
  // settings anyway.
  if (inputs.vpn == VpnState::connected && inputs.differs)
    v.appliesNextConnect = perfText(texts, "tuningAppliesNextConnect");
  v.manual = !s.autoTuning;
  // In Automatic mode the rest of the view keeps its defaults, which is why _render stops at the
  // same point.
  if (!v.manual) return v;
  perfTransports(v, inputs, texts);
  // The knobs wait for the capabilities; the ports and the reset button do not.
  if (inputs.capsKnown) {
    perfSwitches(v, inputs, texts);
    perfFields(v, inputs, texts, resetCount);
  }
  v.resetLabel = perfText(texts, "tuningReset");
  // An MTU set by hand to the default 1400 leaves the profile equal to the default, but the mark
  // is still there to clear, so the button stays enabled.
  v.resetEnabled = s.manualTuning != defaultTuningProfile() || s.manualMtuSet;
  return v;
}

}  // namespace qb::app
