#pragma once

// The diagnostics page's rules in plain C++: the test button by the
// connection's state, which sections show, the extended-test dialog's text,
// the MTU re-test button, the use-as-MTU offer and its settings change, the
// layout by width, and the page's answers to its dialogs. The widget only
// draws what these give, so they are tested without a display.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_view_state.hpp"
#include "app/l10n/app_localizations.hpp"
#include "app/ui/page_life.hpp"
#include "app/ui/settings/settings_change.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

// The engine's MTU range: what a stored manual MTU is clamped to.
inline constexpr int kDiagMtuMin = 576;
inline constexpr int kDiagMtuMax = 1500;

// What the page knows of the connection on one build.
struct DiagConnection {
  VpnState state = VpnState::disconnected;
  // The view state's `testing` or a running line test.
  bool busy = false;
  std::optional<AutoUserTestOffer> offer;

  bool connected() const noexcept { return state == VpnState::connected; }
  bool idle() const noexcept { return state == VpnState::disconnected || state == VpnState::error; }
};

DiagConnection diagConnectionOf(const ConnectionViewState& view, bool lineTesting);

enum class DiagTestAction { none, confirmExtended, runTestNow, runLineTest };

struct DiagTestButton {
  TextKey label;
  bool spinner = false;  // the busy state's progress indicator, else the speed icon
  DiagTestAction action = DiagTestAction::none;
  bool enabled() const noexcept { return action != DiagTestAction::none; }
};

DiagTestButton diagTestButton(const DiagConnection& connection);

// The extended-test dialog's text for the offer.
std::string extendedTestText(const AppLocalizations& texts, const AutoUserTestOffer& offer);

// The sections under the test button, in the page's order.
enum class DiagSection {
  speedTestUnavailable,
  extendedRefused,
  mtuRetest,
  support,
  deviceState,
  devicePower,
  sizes,
  autoUdp,
  autoBudget,
  setupNote,
  lineTestHint,
  lineCard,
  storeNote,
  emptyHistory,
};

struct DiagSectionInput {
  DiagConnection connection;
  bool inTunnelSpeedTestAvailable = true;
  bool refused = false;  // the view state carries a refusal
  bool supportAvailable = false;
  bool sizes = false;  // the status carries negotiated sizes
  bool autoUdp = false;
  bool autoBudget = false;
  bool settingUp = false;
  bool lineOutcome = false;  // the line test state has an outcome
  bool historyEmpty = true;
};

std::vector<DiagSection> diagSections(const DiagSectionInput& input);

// Signed in, with an account that may upload diagnostics.
bool diagSupportAvailable(bool loggedIn, const ConnectionViewState& view);

TextKey refusalTextKey(ExperimentRefusal refusal);
// The set-up note: waiting while a test runs, else a warning.
TextKey setupNoteKey(bool testing);

// The MTU re-test button. The result's words that the entry card shares
// (through the tunnel, not measured) are kinds here; the others are keys.
enum class RetestResult { throughTunnel, notThroughTunnel, checking, unavailable, busy, lowered };

struct DiagRetestView {
  std::optional<TextKey> reason;
  std::optional<RetestResult> result;
  std::optional<int> value;  // the MTU of `throughTunnel` and `lowered`
  bool running = false;      // label "testing" with a spinner
  bool enabled = false;
};

DiagRetestView diagRetestView(bool connected, bool busy, const std::optional<MtuRetest>& retest);

// The MTU the manual settings use now (none under Automatic tuning): the
// running tunnel's while the user set none, else the manual profile's.
std::optional<int> currentManualMtu(const AppSettings& settings, std::optional<int> liveMtu);

// The newest entry (by position: the history is oldest first) with an MTU,
// as an index into the history; none without one.
std::optional<std::size_t> newestMtuEntry(const std::vector<DiagnosticsEntry>& history);

// The MTU a stored value becomes: within the engine's range.
int clampedMtu(std::int64_t mtu) noexcept;

// The history index that carries the use-as-MTU action, or none: the
// newest MTU entry, under manual tuning, when its MTU (within the engine's
// range) is strictly below the current manual MTU.
std::optional<std::size_t> mtuOfferEntry(const std::vector<DiagnosticsEntry>& history,
                                         const AppSettings& settings, std::optional<int> liveMtu);

// The settings change of the use-as-MTU action: the manual tuning with the
// MTU set and clamped (half-duplex wish kept), marked as set by the user.
SettingsChange useMtuChange(std::int64_t mtu);

// The page's body by the width it has.
struct DiagLayout {
  bool wide = false;
  int contentWidth = 0;  // the centred column or page
  int columns = 1;
  int columnWidth = 0;
  bool operator==(const DiagLayout&) const = default;
};

inline constexpr int kDiagNarrowMax = 560;
inline constexpr int kDiagWideMax = 1280;
inline constexpr int kDiagWideFrom = 840;
inline constexpr int kDiagGap = 12;
inline constexpr int kDiagNarrowGap = 8;

DiagLayout diagLayoutFor(int bodyWidth);

// What the page asks of the core thread and the settings; every answer on
// the GUI thread, in a later loop step.
class DiagnosticsPageCalls {
 public:
  virtual ~DiagnosticsPageCalls() = default;
  virtual void runTestNow(std::function<void()> done) = 0;
  // `done(true)` once everything learned was forgotten; false when it failed.
  virtual void forgetLearned(std::function<void(bool)> done) = 0;
  virtual void updateSettings(SettingsChange change, std::function<void()> done) = 0;
};

// The page's answers to its dialogs and its use-as-MTU action. Answers that
// arrive after the page closed do nothing.
class DiagnosticsPageModel {
 public:
  using ShowMessage = std::function<void(std::string)>;

  DiagnosticsPageModel(DiagnosticsPageCalls& calls, const AppLocalizations& texts, ShowMessage message);

  void setTexts(const AppLocalizations& texts) noexcept { _texts = &texts; }
  // The extended-test dialog's answer: yes runs the offered test.
  void answerExtended(bool yes);
  // The reset dialog's answer: yes forgets what was learned, then tells so.
  void answerReset(bool yes);
  // Stores the MTU (within the engine's range) as the manual one, then
  // tells the value stored.
  void useMtu(std::int64_t mtu);
  // The page closes: later answers are dropped.
  void close() {
    _closed = true;
    _life.end();
  }

 private:
  DiagnosticsPageCalls& _calls;
  const AppLocalizations* _texts;
  ShowMessage _message;
  PageLife _life;
  bool _closed = false;
};

}  // namespace qb::app
