/*
 * Checks the decisions behind a diagnostics page without drawing anything: which test button is
 * shown, which sections appear and in what order, what an MTU retest reports, when a recorded MTU
 * is offered for use, and how the width is split into columns. These are plain functions fed from
 * tables. The last tests drive DiagnosticsPageModel through DiagCallsLog: an answer goes into the
 * model, the model makes a call, and the test fires the kept callback and reads the messages.
 * Closing the model in between must silence it.
 */
#include "app/ui/diagnostics/diagnostics_page_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb::app {
namespace {

const AppLocalizationsEn kDiagEn;
const AppLocalizationsRo kDiagRo;

// Three bools stand in a row, so their order matters: reconnect, UDP on, check with UDP off. count
// and mib have defaults because the button and section tests do not depend on them.
AutoUserTestOffer diagOffer(bool reconnect, bool udp, bool udpOff, int count = 4, std::int64_t mib = 120) {
  AutoUserTestOffer offer;
  offer.count = count;
  offer.needsReconnect = reconnect;
  offer.udpAcceleration = udp;
  offer.udpOffCheck = udpOff;
  offer.dataMiB = mib;
  return offer;
}

// Returns the key of the label, not its wording, so the button table does not change with a
// translation.
std::string diagButtonLabel(const DiagTestButton& button) { return std::string(button.label.row().key); }

TEST(DiagTestButton, FollowsTheConnection) {
  struct Case {
    const char* name;
    DiagConnection connection;
    const char* label;
    bool spinner;
    DiagTestAction action;
  };
  const auto udpOn = diagOffer(true, true, false);
  const auto plain = diagOffer(false, false, false);
  const auto udpOff = diagOffer(true, false, true);
  // The rows show an order of precedence. A running test beats everything, then an offer counts if
  // the state is connected, and after that the state alone decides. Disconnected and error both
  // lead to the line test, while the three states in between keep the "diagRunTest" label but have
  // no action.
  const std::vector<Case> cases = {
      {"busy wins over an offer",
       {VpnState::connected, true, udpOn},
       "diagTesting",
       true,
       DiagTestAction::none},
      {"busy while disconnected",
       {VpnState::disconnected, true, {}},
       "diagTesting",
       true,
       DiagTestAction::none},
      {"offer with UDP on",
       {VpnState::connected, false, udpOn},
       "diagRunExtendedUdp",
       false,
       DiagTestAction::confirmExtended},
      {"offer without UDP",
       {VpnState::connected, false, plain},
       "diagRunExtended",
       false,
       DiagTestAction::confirmExtended},
      {"offer checking UDP off",
       {VpnState::connected, false, udpOff},
       "diagRunExtendedUdpOff",
       false,
       DiagTestAction::confirmExtended},
      {"connected", {VpnState::connected, false, {}}, "diagRunTest", false, DiagTestAction::runTestNow},
      {"disconnected",
       {VpnState::disconnected, false, {}},
       "diagRunLineTest",
       false,
       DiagTestAction::runLineTest},
      {"failed", {VpnState::error, false, {}}, "diagRunLineTest", false, DiagTestAction::runLineTest},
      // An offer left over from the session counts only while connected.
      {"offer while idle",
       {VpnState::disconnected, false, udpOn},
       "diagRunLineTest",
       false,
       DiagTestAction::runLineTest},
      {"connecting", {VpnState::connecting, false, {}}, "diagRunTest", false, DiagTestAction::none},
      {"reconnecting", {VpnState::reconnecting, false, udpOn}, "diagRunTest", false, DiagTestAction::none},
      {"disconnecting", {VpnState::disconnecting, false, {}}, "diagRunTest", false, DiagTestAction::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto button = diagTestButton(c.connection);
    EXPECT_EQ(diagButtonLabel(button), c.label);
    EXPECT_EQ(button.spinner, c.spinner);
    EXPECT_EQ(button.action, c.action);
    // The button has no separate enabled flag to set in the table: it must be enabled exactly when
    // it has an action.
    EXPECT_EQ(button.enabled(), c.action != DiagTestAction::none);
  }
}

TEST(DiagTestButton, BusyComesFromEitherTest) {
  ConnectionViewState view;
  view.vpn.state = VpnState::disconnected;
  // The second argument reports one kind of test and view.testing another. Either one alone is
  // enough to make the connection busy.
  EXPECT_FALSE(diagConnectionOf(view, false).busy);
  EXPECT_TRUE(diagConnectionOf(view, true).busy);
  view.testing = true;
  EXPECT_TRUE(diagConnectionOf(view, false).busy);
}

TEST(ExtendedTestText, ByTheOffer) {
  struct Case {
    AutoUserTestOffer offer;
    const AppLocalizations* texts;
    std::string text;
  };
  // needsReconnect is decided first. The first offer has both UDP flags set and 8 connections, yet
  // its text mentions neither, because nothing is reconnected. With a reconnect the UDP flags
  // choose between three texts, and the closing sentence about UDP staying on or off appears only
  // when one of them is set.
  const std::vector<Case> cases = {
      {diagOffer(false, true, true, 8, 75), &kDiagEn,
       "A speed test runs now on this connection. It can use up to 75 MB of data."},
      {diagOffer(true, true, false, 6, 40), &kDiagEn,
       "To test this setting the app has to reconnect with 6 connections and UDP acceleration on. The "
       "connection "
       "drops for a few seconds, then a speed test runs. It can use up to 40 MB of data. UDP acceleration "
       "stays on "
       "until this connection ends."},
      {diagOffer(true, false, false, 2, 12), &kDiagEn,
       "To test this setting the app has to reconnect with 2 connections. The connection drops for a few "
       "seconds, "
       "then a speed test runs. It can use up to 12 MB of data."},
      {diagOffer(true, false, true, 4, 30), &kDiagRo,
       "Pentru a verifica accelerarea UDP, aplicația trebuie să se reconecteze cu 4 conexiuni și accelerarea "
       "UDP "
       "oprită. Conexiunea cade câteva secunde, apoi rulează un test de viteză. Poate folosi până la 30 MB "
       "de "
       "date. Accelerarea UDP rămâne oprită până se încheie această conexiune."},
  };
  for (const auto& c : cases) EXPECT_EQ(extendedTestText(*c.texts, c.offer), c.text);
}

using Sections = std::vector<DiagSection>;
using S = DiagSection;

TEST(DiagSections, ShownInOrderByTheirConditions) {
  struct Case {
    const char* name;
    DiagSectionInput input;
    Sections sections;
  };
  // Left at its defaults, this input is a disconnected page with an empty history. The other
  // inputs set historyEmpty to false, so this is the case that shows the emptyHistory section.
  DiagSectionInput idleEmpty;
  DiagSectionInput connecting;
  connecting.connection.state = VpnState::connecting;
  connecting.historyEmpty = false;
  DiagSectionInput noTunnelTest;
  noTunnelTest.connection.state = VpnState::connected;
  noTunnelTest.inTunnelSpeedTestAvailable = false;
  noTunnelTest.historyEmpty = false;
  // Differs from noTunnelTest by the offer alone, so the missing speedTestUnavailable section can
  // be put down to it.
  DiagSectionInput offered = noTunnelTest;
  offered.connection.offer = diagOffer(false, false, false);
  // Built on noTunnelTest, so the state is connected, the history is not empty and the tunnel test
  // is still unavailable. The copies below inherit all of that.
  DiagSectionInput everything = noTunnelTest;
  everything.refused = everything.supportAvailable = everything.sizes = everything.autoUdp = true;
  everything.autoBudget = everything.settingUp = everything.lineOutcome = true;
  DiagSectionInput testing = everything;
  testing.connection.busy = true;
  // Every fact stays set and only the state changes to error. Sizes, autoUdp, autoBudget, the
  // setup note and the refusal must vanish, while support and the line card stay, as they do not
  // depend on a live session.
  DiagSectionInput idleFull = everything;
  idleFull.connection.state = VpnState::error;
  // Whole lists are compared, so order counts as much as presence. mtuRetest, deviceState,
  // devicePower and storeNote appear in each list; the line test hint needs disconnected or error,
  // which is why "connecting" lacks it.
  const std::vector<Case> cases = {
      {"idle, empty history",
       idleEmpty,
       {S::mtuRetest, S::deviceState, S::devicePower, S::lineTestHint, S::storeNote, S::emptyHistory}},
      {"connecting", connecting, {S::mtuRetest, S::deviceState, S::devicePower, S::storeNote}},
      {"connected, no tunnel test",
       noTunnelTest,
       {S::speedTestUnavailable, S::mtuRetest, S::deviceState, S::devicePower, S::storeNote}},
      {"an offer hides the no-test note",
       offered,
       {S::mtuRetest, S::deviceState, S::devicePower, S::storeNote}},
      {"connected with every fact",
       everything,
       {S::speedTestUnavailable, S::extendedRefused, S::mtuRetest, S::support, S::deviceState, S::devicePower,
        S::sizes, S::autoUdp, S::autoBudget, S::setupNote, S::lineCard, S::storeNote}},
      {"a running test hides the refusal",
       testing,
       {S::speedTestUnavailable, S::mtuRetest, S::support, S::deviceState, S::devicePower, S::sizes,
        S::autoUdp, S::autoBudget, S::setupNote, S::lineCard, S::storeNote}},
      {"the session's facts go when it ends",
       idleFull,
       {S::mtuRetest, S::support, S::deviceState, S::devicePower, S::lineTestHint, S::lineCard,
        S::storeNote}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagSections(c.input), c.sections);
  }
}

TEST(DiagSections, SupportNeedsSignInAndTheCapability) {
  // The conditions are added one at a time: first an account, then its supportUpload. With both in
  // place, a false first argument still turns support off.
  ConnectionViewState view;
  EXPECT_FALSE(diagSupportAvailable(true, view));
  view.account = AccountInfo{};
  EXPECT_FALSE(diagSupportAvailable(true, view));
  view.account->supportUpload = SupportUploadCap{};
  EXPECT_TRUE(diagSupportAvailable(true, view));
  EXPECT_FALSE(diagSupportAvailable(false, view));
}

TEST(DiagSections, NoteTexts) {
  EXPECT_EQ(kDiagEn.text(refusalTextKey(ExperimentRefusal::otherLoad)),
            "The speed test did not run: other apps keep this device busy. Try again when it is less busy.");
  // Wording is compared for one refusal only; for the others the key is enough to show that the
  // right text was picked.
  EXPECT_EQ(refusalTextKey(ExperimentRefusal::cpuRoom).row().key, "userTestRefusedCpuRoom");
  EXPECT_EQ(refusalTextKey(ExperimentRefusal::dailyLimit).row().key, "userTestRefusedDailyLimit");
  EXPECT_EQ(setupNoteKey(true).row().key, "setupWaitBeforeTest");
  EXPECT_EQ(kDiagRo.text(setupNoteKey(false)),
            "Conexiunile încă se stabilesc. Un test acum poate arăta viteze mai mici.");
}

TEST(DiagRetestView, ReasonResultAndEnabledState) {
  using K = MtuRetestKind;
  using R = RetestResult;
  struct Case {
    const char* name;
    bool connected;
    bool busy;
    std::optional<MtuRetest> retest;
    const char* reason;  // "" for none
    std::optional<R> result;
    std::optional<int> value;
    bool running;
    bool enabled;
  };
  // Three rules show in the rows. A reason and a result never appear together, so a blocked retest
  // hides an older measurement such as 1380. A busy page blocks with "recheckMtuOtherTest" unless
  // the retest itself is the one running. A reconnecting retest gives no reason even without a
  // connection, and shows its result only when it has a value.
  const std::vector<Case> cases = {
      {"connecting", false, false, std::nullopt, "recheckMtuConnectFirst", {}, {}, false, false},
      {"connected, nothing yet", true, false, std::nullopt, "", {}, {}, false, true},
      {"another test runs",
       true,
       true,
       MtuRetest{K::measured, 1380},
       "recheckMtuOtherTest",
       {},
       {},
       false,
       false},
      {"its own run is no other test", true, true, MtuRetest{K::running, {}}, "", {}, {}, true, false},
      {"measured", true, false, MtuRetest{K::measured, 1380}, "", R::throughTunnel, 1380, false, true},
      {"measured without a value", true, false, MtuRetest{K::measured, {}}, "", {}, {}, false, true},
      {"measured, then disconnected",
       false,
       false,
       MtuRetest{K::measured, 1380},
       "recheckMtuConnectFirst",
       {},
       {},
       false,
       false},
      {"no answer", true, false, MtuRetest{K::noAnswer, {}}, "", R::notThroughTunnel, {}, false, true},
      {"engine started", true, false, MtuRetest{K::engineStarted, {}}, "", R::checking, {}, false, true},
      {"engine unavailable",
       true,
       false,
       MtuRetest{K::engineUnavailable, {}},
       "",
       R::unavailable,
       {},
       false,
       true},
      {"engine busy", true, false, MtuRetest{K::engineBusy, {}}, "", R::busy, {}, false, true},
      // The drop that the lowered MTU causes keeps its result in view.
      {"lowered after the drop", false, false, MtuRetest{K::reconnecting, 1300}, "", R::lowered, 1300, false,
       false},
      {"lowered while connected", true, false, MtuRetest{K::reconnecting, 1300}, "", R::lowered, 1300, false,
       false},
      {"reconnecting without a value", false, true, MtuRetest{K::reconnecting, {}}, "", {}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = diagRetestView(c.connected, c.busy, c.retest);
    // A missing reason is turned into an empty string to match the table, where "" stands for
    // none.
    EXPECT_EQ(view.reason ? std::string(view.reason->row().key) : "", c.reason);
    EXPECT_EQ(view.result, c.result);
    EXPECT_EQ(view.value, c.value);
    EXPECT_EQ(view.running, c.running);
    EXPECT_EQ(view.enabled, c.enabled);
  }
}

DiagnosticsEntry diagEntryWithMtu(std::optional<std::int64_t> mtu) {
  DiagnosticsEntry entry;
  entry.mtu = mtu;
  // mtuTested follows the value, so an entry never claims a tested MTU that it does not hold.
  entry.mtuTested = mtu.has_value();
  return entry;
}

AppSettings manualSettings(std::optional<int> mtu) {
  AppSettings settings;
  settings.autoTuning = false;
  // Without an argument manualMtuSet is not touched. That leaves the comparison to the live
  // tunnel's MTU or to the default of 1400, which the later rows of the offer table rely on.
  if (mtu) {
    settings.manualMtuSet = true;
    settings.manualTuning.mtu = *mtu;
  }
  return settings;
}

TEST(MtuOffer, OnlyTheNewestMtuBelowTheManualOne) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::int64_t>> mtus;  // oldest first
    AppSettings settings;
    std::optional<int> liveMtu;
    std::optional<std::size_t> offered;
  };
  // Keeps the manual 1400 and only switches tuning to automatic, so a recorded 1372 would be
  // offered if the switch were ignored.
  AppSettings automatic = manualSettings(1400);
  automatic.autoTuning = true;
  // The expected value is an index into the history. In {1300, 1372, none} the last entry is
  // skipped for having no MTU and index 1 is offered. In {1300, 1420} the search ends at 1420,
  // which is not below 1400, and the older 1300 is not considered. A recorded 100 is no longer
  // offered once 576 is set, since using it would store 576 again.
  const std::vector<Case> cases = {
      {"below the user's 1400", {1372}, manualSettings(1400), {}, 0},
      {"equal is no offer", {1400}, manualSettings(1400), {}, {}},
      {"above is no offer", {1450}, manualSettings(1400), {}, {}},
      {"automatic tuning never", {1372}, automatic, {}, {}},
      {"no entry with an MTU", {std::nullopt, std::nullopt}, manualSettings(1400), {}, {}},
      {"only the newer of two", {1300, 1372, std::nullopt}, manualSettings(1400), {}, 1},
      {"the newest one above, an older one below", {1300, 1420}, manualSettings(1400), {}, {}},
      // Without an MTU of the user's the running tunnel's counts, else 1400.
      {"below the live tunnel's", {1372}, manualSettings(std::nullopt), 1380, 0},
      {"not below the live tunnel's", {1372}, manualSettings(std::nullopt), 1360, {}},
      {"the default 1400 without a live one", {1372}, manualSettings(std::nullopt), {}, 0},
      {"the user's MTU wins over the live one", {1372}, manualSettings(1350), 1500, {}},
      // Values read back from disk outside the engine's range count as stored.
      {"tiny value, manual above the floor", {100}, manualSettings(1400), {}, 0},
      {"tiny value once the floor is stored", {100}, manualSettings(576), {}, {}},
      {"negative value once the floor is stored", {-5}, manualSettings(576), {}, {}},
      {"huge value", {99999}, manualSettings(1400), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DiagnosticsEntry> history;
    // The order is kept, so the last element is the newest and the index returned can be compared
    // with the table directly.
    for (const auto& mtu : c.mtus) history.push_back(diagEntryWithMtu(mtu));
    EXPECT_EQ(mtuOfferEntry(history, c.settings, c.liveMtu), c.offered);
  }
}

TEST(MtuOffer, UseMtuStoresTheClampedValueAndEndsTheOffer) {
  struct Case {
    std::int64_t mtu;
    int stored;
  };
  // Stored values are held between 576 and 1500: 100 and -20 become 576, 4000 becomes 1500, and
  // 576 itself is unchanged.
  for (const auto& c : std::vector<Case>{{1372, 1372}, {100, 576}, {-20, 576}, {4000, 1500}, {576, 576}}) {
    SCOPED_TRACE(c.mtu);
    AppSettings before = manualSettings(std::nullopt);
    // useMtuChange returns a function that is then applied to the settings. The change can thus be
    // handed to updateSettings and run on whatever settings are stored at that time.
    const AppSettings after = useMtuChange(c.mtu)(before);
    EXPECT_TRUE(after.manualMtuSet);
    EXPECT_EQ(after.manualTuning.mtu, c.stored);
    EXPECT_EQ(after.manualProfile().mtu, c.stored);
    const std::vector<DiagnosticsEntry> history{diagEntryWithMtu(c.mtu)};
    // Taking the offer must end it. With 100 recorded and 576 stored, comparing the raw 100 with
    // 576 would bring the same offer back each time.
    EXPECT_EQ(mtuOfferEntry(history, after, std::nullopt), std::nullopt);
  }
}

TEST(MtuOffer, UseMtuKeepsTheRestOfTheTuning) {
  AppSettings before = manualSettings(1400);
  before.manualTuning.maxConnections = 1;
  before.manualTuning.halfConnection = true;  // a wish kept for more connections
  before.manualTuning.compression = true;
  before.server = ServerChoice::buc2;
  const AppSettings after = useMtuChange(1372)(before);
  // The tuning is compared as a whole with a copy that differs in the MTU alone, so losing
  // halfConnection, which is kept next to a single connection, would fail here.
  EXPECT_EQ(after.manualTuning, before.manualTuning.copyWith({.mtu = 1372}));
  EXPECT_EQ(after.server, ServerChoice::buc2);
  EXPECT_FALSE(after.autoTuning);
}

TEST(DiagLayout, ByTheBodyWidth) {
  struct Case {
    int width;
    bool wide;
    int content;
    int columns;
    int column;
  };
  // Below 840 there is one column of at most 560. From 840 there are two, from 1200 three, with 12
  // between columns and the content capped at 1280. So 840 gives (840 - 12) / 2 = 414, 1199 gives
  // 593 after rounding down, and 1280 gives (1280 - 24) / 3 = 418. A negative width counts as 0.
  const std::vector<Case> cases = {
      {320, false, 320, 1, 320},  {560, false, 560, 1, 560},  {839, false, 560, 1, 560},
      {840, true, 840, 2, 414},   {1199, true, 1199, 2, 593}, {1200, true, 1200, 3, 392},
      {1280, true, 1280, 3, 418}, {2400, true, 1280, 3, 418}, {0, false, 0, 1, 0},
      {-10, false, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const auto layout = diagLayoutFor(c.width);
    EXPECT_EQ(layout.wide, c.wide);
    EXPECT_EQ(layout.contentWidth, c.content);
    EXPECT_EQ(layout.columns, c.columns);
    EXPECT_EQ(layout.columnWidth, c.column);
  }
}

// Records the calls and holds each answer until the test gives it.
struct DiagCallsLog final : DiagnosticsPageCalls {
  std::vector<std::string> calls;
  std::function<void(bool)> forgetDone;
  std::function<void()> settingsDone;
  std::optional<AppSettings> stored;

  void runTestNow(std::function<void()> done) override {
    calls.push_back("runTestNow");
    // Unlike the other two calls, this one answers at once, so a test cannot place a close between
    // the call and its answer.
    done();
  }
  void forgetLearned(std::function<void(bool)> done) override {
    calls.push_back("forgetLearned");
    forgetDone = std::move(done);
  }
  void updateSettings(SettingsChange change, std::function<void()> done) override {
    calls.push_back("update");
    // The change is run right away on a manual MTU of 1400 and its result kept, while the answer
    // is held back. A test can therefore look at the moment after the change but before the save
    // is reported.
    stored = change(manualSettings(1400));
    settingsDone = std::move(done);
  }
};

// The order of the members matters. Members are built from top to bottom, and the model is given a
// reference to calls and a callback that writes to messages, so both must come before it. The
// callback holds this, so a stage must not be copied or moved.
struct DiagModelStage {
  DiagCallsLog calls;
  std::vector<std::string> messages;
  DiagnosticsPageModel model{calls, kDiagEn,
                             [this](std::string text) { messages.push_back(std::move(text)); }};
};

TEST(DiagnosticsPageModel, ResetTellsOnlyWhatWasDone) {
  struct Case {
    const char* name;
    bool yes;
    std::optional<bool> answer;  // none: never answered
    bool closeFirst;
    std::vector<std::string> calls;
    std::vector<std::string> messages;
  };
  const std::string done = "Everything was reset; the next connection starts from scratch.";
  // The rows differ in when the answer comes. In the last one the reset succeeds, but the model
  // was closed first, so the call is recorded and no message follows.
  const std::vector<Case> cases = {
      {"yes", true, true, false, {"forgetLearned"}, {done}},
      {"no", false, std::nullopt, false, {}, {}},
      {"a failed reset says nothing", true, false, false, {"forgetLearned"}, {}},
      {"closed before the answer", true, true, true, {"forgetLearned"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagModelStage stage;
    stage.model.answerReset(c.yes);
    if (c.closeFirst) stage.model.close();
    // In the "no" row nothing was called and forgetDone is still empty; invoking an empty
    // std::function would throw.
    if (c.answer) stage.calls.forgetDone(*c.answer);
    EXPECT_EQ(stage.calls.calls, c.calls);
    EXPECT_EQ(stage.messages, c.messages);
  }
}

TEST(DiagnosticsPageModel, AYesAfterTheCloseDoesNothing) {
  DiagModelStage stage;
  // A dialog's answer may arrive after the page has gone. Each of the three entry points must then
  // make no call at all, not just stay quiet about the result.
  stage.model.close();
  stage.model.answerReset(true);
  stage.model.answerExtended(true);
  stage.model.useMtu(1372);
  EXPECT_TRUE(stage.calls.calls.empty());
}

TEST(DiagnosticsPageModel, ExtendedAnswer) {
  DiagModelStage stage;
  stage.model.answerExtended(false);
  EXPECT_TRUE(stage.calls.calls.empty());
  // The same model takes a no and then a yes, so the single recorded call also shows that the no
  // left nothing behind.
  stage.model.answerExtended(true);
  EXPECT_EQ(stage.calls.calls, std::vector<std::string>{"runTestNow"});
}

TEST(DiagnosticsPageModel, UseMtuTellsTheStoredValueAfterTheSave) {
  struct Case {
    std::int64_t mtu;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{{1372, "MTU set to 1372. It applies from the next connection."},
                                         {200, "MTU set to 576. It applies from the next connection."}}) {
    DiagModelStage stage;
    stage.model.useMtu(c.mtu);
    // Stops the test here if no change arrived, because settingsDone would then be empty and the
    // call below would throw.
    ASSERT_TRUE(stage.calls.stored);
    EXPECT_TRUE(stage.messages.empty());  // not before the save
    stage.calls.settingsDone();
    // The message names the stored value and not the requested one: 200 is announced as 576.
    EXPECT_EQ(stage.messages, std::vector<std::string>{c.message});
  }
  DiagModelStage ro;
  // The language is switched on a model that already exists, and the message made afterwards has
  // to use the new texts.
  ro.model.setTexts(kDiagRo);
  ro.model.useMtu(1372);
  ro.calls.settingsDone();
  EXPECT_EQ(ro.messages,
            std::vector<std::string>{"MTU setat la 1372. Se aplică de la următoarea conectare."});
}

}  // namespace
}  // namespace qb::app
