/*
 * Turns connection state, settings and history into what the diagnostics page shows: the test
 * button, the list of sections, the re-test line, the MTU on offer and the column widths. The free
 * functions work from their arguments alone and keep no state, so they can be called again after
 * any change. diagConnectionOf condenses the view into the DiagConnection that the button and the
 * section list read. The model's methods at the end carry out the user's answers through the calls
 * object and report back through the message callback; once _closed is set they start nothing.
 */
#include "app/ui/diagnostics/diagnostics_page_model.hpp"

#include <algorithm>
#include <utility>

namespace qb::app {

// A line test counts as busy just like a test through the tunnel, so either one blocks the test
// button.
DiagConnection diagConnectionOf(const ConnectionViewState& view, bool lineTesting) {
  return DiagConnection{view.vpn.state, view.testing || lineTesting, view.userTest};
}

// The checks run by priority: busy beats an offer, and an offer beats the plain test. The last
// return covers states that are neither connected nor idle, where the button keeps its label but
// has no action.
DiagTestButton diagTestButton(const DiagConnection& connection) {
  if (connection.busy) return {"diagTesting", true, DiagTestAction::none};
  if (connection.connected() && connection.offer) {
    const auto& offer = *connection.offer;
    if (offer.udpAcceleration) return {"diagRunExtendedUdp", false, DiagTestAction::confirmExtended};
    if (!offer.udpOffCheck) return {"diagRunExtended", false, DiagTestAction::confirmExtended};
    return {"diagRunExtendedUdpOff", false, DiagTestAction::confirmExtended};
  }
  if (connection.connected()) return {"diagRunTest", false, DiagTestAction::runTestNow};
  if (connection.idle()) return {"diagRunLineTest", false, DiagTestAction::runLineTest};
  return {"diagRunTest", false, DiagTestAction::none};
}

std::string extendedTestText(const AppLocalizations& texts, const AutoUserTestOffer& offer) {
  const std::string connections = std::to_string(offer.count);
  const std::string mb = std::to_string(offer.dataMiB);
  const auto fill = [&](TextKey key) {
    return texts.format(key, {{"connections", connections}, {"mb", mb}});
  };
  // Without a reconnect the UDP flags make no difference to the text. Otherwise they are checked
  // in the same order as in diagTestButton, so the question matches the button that led to it.
  if (!offer.needsReconnect) return fill("extendedTestData");
  if (offer.udpAcceleration) return fill("extendedTestReconnectUdp");
  if (!offer.udpOffCheck) return fill("extendedTestReconnect");
  return fill("extendedTestReconnectUdpOff");
}

// The order of the add calls is the order of the result. For example, idle with an empty history
// and no other flag set gives mtuRetest, deviceState, devicePower, lineTestHint, storeNote,
// emptyHistory.
std::vector<DiagSection> diagSections(const DiagSectionInput& in) {
  const auto& c = in.connection;
  const bool connected = c.connected();
  std::vector<DiagSection> out;
  const auto add = [&out](bool shown, DiagSection section) {
    if (shown) out.push_back(section);
  };
  add(connected && !c.offer && !in.inTunnelSpeedTestAvailable, DiagSection::speedTestUnavailable);
  add(in.refused && connected && !c.busy, DiagSection::extendedRefused);
  add(true, DiagSection::mtuRetest);
  add(in.supportAvailable, DiagSection::support);
  add(true, DiagSection::deviceState);
  add(true, DiagSection::devicePower);
  add(connected && in.sizes, DiagSection::sizes);
  add(connected && in.autoUdp, DiagSection::autoUdp);
  add(connected && in.autoBudget, DiagSection::autoBudget);
  add(connected && in.settingUp, DiagSection::setupNote);
  add(c.idle(), DiagSection::lineTestHint);
  add(in.lineOutcome, DiagSection::lineCard);
  add(true, DiagSection::storeNote);
  add(in.historyEmpty, DiagSection::emptyHistory);
  return out;
}

bool diagSupportAvailable(bool loggedIn, const ConnectionViewState& view) {
  return loggedIn && view.account && view.account->supportUpload.has_value();
}

TextKey refusalTextKey(ExperimentRefusal refusal) {
  switch (refusal) {
    case ExperimentRefusal::otherLoad:
      return "userTestRefusedOtherLoad";
    case ExperimentRefusal::cpuRoom:
      return "userTestRefusedCpuRoom";
    // Leaves the switch so that the final return also serves a value outside the enum.
    case ExperimentRefusal::dailyLimit:
      break;
  }
  return "userTestRefusedDailyLimit";
}

TextKey setupNoteKey(bool testing) {
  return testing ? TextKey("setupWaitBeforeTest") : "setupStillInProgress";
}

namespace {

// The result line by the re-test's kind, when its condition holds.
std::optional<RetestResult> diagRetestResultOf(bool connected, const MtuRetest& retest) {
  // Most results describe the live tunnel and so need a connection. Reconnecting is the exception:
  // it needs only the lowered value, because the tunnel may be down at that moment.
  switch (retest.kind) {
    case MtuRetestKind::measured:
      if (retest.value && connected) return RetestResult::throughTunnel;
      return std::nullopt;
    case MtuRetestKind::noAnswer:
      return connected ? std::optional(RetestResult::notThroughTunnel) : std::nullopt;
    case MtuRetestKind::engineStarted:
      return connected ? std::optional(RetestResult::checking) : std::nullopt;
    case MtuRetestKind::engineUnavailable:
      return connected ? std::optional(RetestResult::unavailable) : std::nullopt;
    case MtuRetestKind::engineBusy:
      return connected ? std::optional(RetestResult::busy) : std::nullopt;
    case MtuRetestKind::reconnecting:
      return retest.value ? std::optional(RetestResult::lowered) : std::nullopt;
    case MtuRetestKind::running:
      break;
  }
  return std::nullopt;
}

}  // namespace

// The steps build on each other: a reason suppresses the result, and a reason, a running re-test
// or a reconnect disables the button.
DiagRetestView diagRetestView(bool connected, bool busy, const std::optional<MtuRetest>& retest) {
  DiagRetestView view;
  view.running = retest && retest->kind == MtuRetestKind::running;
  const bool reconnecting = retest && retest->kind == MtuRetestKind::reconnecting;
  // During the re-test's own reconnect no reason is set, since asking the user to connect first
  // would also hide the lowered value.
  if (!reconnecting) {
    if (!connected) {
      view.reason = TextKey("recheckMtuConnectFirst");
    } else if (busy && !view.running) {
      view.reason = TextKey("recheckMtuOtherTest");
    }
  }
  if (retest && !view.running && !view.reason) {
    view.result = diagRetestResultOf(connected, *retest);
    if (view.result == RetestResult::throughTunnel || view.result == RetestResult::lowered)
      view.value = retest->value;
  }
  view.enabled = connected && !view.reason && !view.running && !reconnecting;
  return view;
}

std::optional<int> currentManualMtu(const AppSettings& settings, std::optional<int> liveMtu) {
  if (settings.autoTuning) return std::nullopt;
  // The live MTU counts only until a manual one has been set; after that the stored profile
  // decides.
  if (!settings.manualMtuSet && liveMtu) return liveMtu;
  return settings.manualProfile().mtu;
}

std::optional<std::size_t> newestMtuEntry(const std::vector<DiagnosticsEntry>& history) {
  // Searches from the back, where the newest entry is. The index is tested before it is
  // decremented, so three entries give 2, 1, 0 and an empty history ends at once without wrapping.
  for (std::size_t i = history.size(); i-- > 0;)
    if (history[i].mtu) return i;
  return std::nullopt;
}

// Clamps in 64 bits before narrowing, so a huge value ends at the maximum instead of wrapping.
int clampedMtu(std::int64_t mtu) noexcept {
  return static_cast<int>(std::clamp<std::int64_t>(mtu, kDiagMtuMin, kDiagMtuMax));
}

// Only the newest entry with an MTU is considered, and it must be lower than the current one. With
// 1400 in use and both values in range, 1380 is offered but 1400 is not, even if an older entry
// was lower.
std::optional<std::size_t> mtuOfferEntry(const std::vector<DiagnosticsEntry>& history,
                                         const AppSettings& settings, std::optional<int> liveMtu) {
  const auto current = currentManualMtu(settings, liveMtu);
  if (!current) return std::nullopt;
  const auto newest = newestMtuEntry(history);
  // Compared as it would be stored, so that a value outside the engine's
  // range stops being offered once its stored form is the manual MTU.
  if (!newest || clampedMtu(*history[*newest].mtu) >= *current) return std::nullopt;
  return newest;
}

SettingsChange useMtuChange(std::int64_t mtu) {
  const int stored = clampedMtu(mtu);
  // Captures just the number and works on the settings passed in when it runs, so other changes
  // made meanwhile are kept.
  return [stored](const AppSettings& settings) {
    AppSettings::Changes changes;
    changes.manualTuning = settings.manualTuning.copyWith({.mtu = stored}).clamped(true);
    changes.manualMtuSet = true;
    return settings.copyWith(changes);
  };
}

DiagLayout diagLayoutFor(int bodyWidth) {
  DiagLayout layout;
  const int width = std::max(bodyWidth, 0);
  if (width < kDiagWideFrom) {
    layout.contentWidth = std::min(width, kDiagNarrowMax);
    layout.columnWidth = layout.contentWidth;
    return layout;
  }
  layout.wide = true;
  layout.contentWidth = std::min(width, kDiagWideMax);
  layout.columns = layout.contentWidth >= 1200 ? 3 : 2;
  // Gaps lie only between columns: a content width of 1200 gives three columns and two gaps, 1199
  // gives two columns and one gap. Integer division drops any remainder.
  layout.columnWidth = (layout.contentWidth - (layout.columns - 1) * kDiagGap) / layout.columns;
  return layout;
}

DiagnosticsPageModel::DiagnosticsPageModel(DiagnosticsPageCalls& calls, const AppLocalizations& texts,
                                           ShowMessage message)
    : _calls(calls), _texts(&texts), _message(std::move(message)) {}

void DiagnosticsPageModel::answerExtended(bool yes) {
  if (yes && !_closed) _calls.runTestNow([] {});
}

void DiagnosticsPageModel::answerReset(bool yes) {
  if (!yes || _closed) return;
  // The callback uses this and may run later, so it is passed through _life.guard. A false result
  // shows no message.
  _calls.forgetLearned(_life.guard([this](bool done) {
    if (done) _message(std::string(_texts->text("diagResetDone")));
  }));
}

void DiagnosticsPageModel::useMtu(std::int64_t mtu) {
  if (_closed) return;
  // Clamped here as well, so the message names the value in its stored range rather than the raw
  // measurement.
  const int stored = clampedMtu(mtu);
  _calls.updateSettings(useMtuChange(mtu), _life.guard([this, stored] {
    _message(_texts->format("mtuSetSnack", {{"mtu", std::to_string(stored)}}));
  }));
}

}  // namespace qb::app
