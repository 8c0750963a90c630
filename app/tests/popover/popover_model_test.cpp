// The popover panel's rules without a display: what it shows for the login
// and the view state, which presses reach the app, the restricted-mode offer
// answered once, the server switch and the settings button's order.

#include "app/ui/popover/popover_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/popover/popover_calls_recorder.hpp"
#include "app/tests/status_block/status_fixture.hpp"
#include "app/ui/main/status_texts.hpp"

namespace qb::app::testing {
namespace {

const AppLocalizationsEn kEn;
const AppLocalizationsRo kRo;

// Busy is given apart from the state, because the connect road can be busy while the engine still
// says disconnected. Fields not set here keep their defaults, and the tests fill in what they
// need.
PopoverInputs inputsOf(VpnState state, bool loggedIn, bool busy = false) {
  PopoverInputs in;
  in.view = viewOf(statusOf(state));
  in.view.busy = busy;
  in.loggedIn = loggedIn;
  return in;
}

// The reason is set because the question and the confirm label are built from the offer.
RestrictedOffer blockedOffer() {
  RestrictedOffer offer;
  offer.serversBlocked = true;
  return offer;
}

struct ButtonCase {
  const char* name;
  VpnState state;
  bool loggedIn;
  bool busy;
  bool enabled;
  const char* label;
};

// The label follows the state alone, so a signed-out panel over a live connection still reads
// Disconnect. The button needs a login, and busy blocks it only where a press would start a
// connection: connecting while busy stays enabled so that it can be stopped.
TEST(PopoverLook, ConnectButtonByLoginStateAndBusy) {
  const ButtonCase cases[] = {
      {"signed out", VpnState::disconnected, false, false, false, "Connect"},
      {"signed out while connected", VpnState::connected, false, false, false, "Disconnect"},
      {"disconnected", VpnState::disconnected, true, false, true, "Connect"},
      {"connect road busy, engine still disconnected", VpnState::disconnected, true, true, false, "Connect"},
      {"error while busy", VpnState::error, true, true, false, "Connect"},
      {"connecting while busy: it can be stopped", VpnState::connecting, true, true, true, "Disconnect"},
      {"connected", VpnState::connected, true, false, true, "Disconnect"},
  };
  for (const ButtonCase& c : cases) {
    const PopoverLook look = popoverLookOf(kEn, inputsOf(c.state, c.loggedIn, c.busy));
    EXPECT_EQ(look.connectEnabled, c.enabled) << c.name;
    EXPECT_EQ(look.connectLabel, c.label) << c.name;
    // The rows for signed-in users depend on the login and on nothing else in these cases.
    EXPECT_EQ(look.signedInRows, c.loggedIn) << c.name;
  }
}

TEST(PopoverLook, SignedOutShowsTheLoginLineAndKeepsTheOpenAppButton) {
  const PopoverLook look = popoverLookOf(kEn, inputsOf(VpnState::disconnected, false));
  EXPECT_EQ(look.status.detail, "Log in to connect");
  EXPECT_FALSE(look.signedInRows);
  EXPECT_FALSE(look.tryAgainEnabled);
  EXPECT_EQ(look.openAppLabel, "Open Quillbarrow VPN");
  EXPECT_FALSE(look.question);
}

// Compares with statusBlockOf itself instead of fixed texts, so a change to the main screen's
// block must reach the popover too.
TEST(PopoverLook, StatusBlockIsTheMainScreensForTheSameInputs) {
  PopoverInputs in = inputsOf(VpnState::connected, true);
  in.view.vpn.serverId = "nl-2";
  in.directory = std::make_shared<const ServerDirectory>(sampleDirectory());
  in.killSwitch = true;
  const StatusBlock expected = statusBlockOf(
      kEn,
      StatusInputs{.view = in.view, .directory = in.directory.get(), .killSwitch = true, .loggedIn = true});
  EXPECT_EQ(popoverLookOf(kEn, in).status, expected);
}

TEST(PopoverLook, TextsInBothLanguagesWithTheServerNamesKept) {
  PopoverInputs in = inputsOf(VpnState::disconnected, true);
  in.view.offer = blockedOffer();
  in.server = ServerChoice::buc2;
  const PopoverLook en = popoverLookOf(kEn, in);
  const PopoverLook ro = popoverLookOf(kRo, in);
  EXPECT_EQ(ro.openAppLabel, "Deschide Quillbarrow VPN");
  // Both questions are dereferenced below, so the test stops here if one is missing.
  ASSERT_TRUE(en.question && ro.question);
  EXPECT_EQ(en.question->cancelLabel, "Cancel");
  EXPECT_EQ(ro.question->cancelLabel, "Anulează");
  EXPECT_EQ(en.question->question, restrictedQuestion(kEn, blockedOffer()));
  EXPECT_EQ(ro.question->confirmLabel, restrictedConfirmLabel(kRo, blockedOffer()));
  // The server names are the same in both languages, and the segments keep the order automatic,
  // first server, second server.
  for (const PopoverLook* look : {&en, &ro}) {
    EXPECT_EQ(look->segments[0].label, "Auto");
    EXPECT_EQ(look->segments[1].label, "Romania 1");
    EXPECT_EQ(look->segments[2].label, "Romania 2");
    EXPECT_EQ(look->selected, ServerChoice::buc2);
  }
  EXPECT_EQ(en.segments[1].key, "popoverServer-buc1");
}

// Two expectations for one set of inputs, because the connect button and the try-again action
// follow different rules.
struct PressCase {
  const char* name;
  VpnState state;
  bool loggedIn;
  bool busy;
  std::vector<std::string> connect;   // what the connect button's press calls
  std::vector<std::string> tryAgain;  // what the status block's try-again calls
};

// The presses are sent to the model directly, so its own checks are tested and not the disabled
// look of a button. Connecting while busy tells the two apart: the connect button passes as a
// stop, try-again does not.
TEST(PopoverModel, PressesReachTheAppOnlyWhenTheirRuleHolds) {
  using V = std::vector<std::string>;
  const PressCase cases[] = {
      {"signed out", VpnState::disconnected, false, false, V{}, V{}},
      {"disconnected", VpnState::disconnected, true, false, V{"toggle"}, V{"toggle"}},
      {"busy and still disconnected", VpnState::disconnected, true, true, V{}, V{}},
      {"connecting and busy", VpnState::connecting, true, true, V{"toggle"}, V{}},
      {"connected", VpnState::connected, true, false, V{"toggle"}, V{"toggle"}},
  };
  for (const PressCase& c : cases) {
    PanelCalls connect;
    PopoverModel a(connect.popoverCalls());
    a.setInputs(inputsOf(c.state, c.loggedIn, c.busy));
    a.pressConnect();
    EXPECT_EQ(connect.calls, c.connect) << c.name;

    // A second recorder and model keep the connect press above out of this list.
    PanelCalls tryAgain;
    PopoverModel b(tryAgain.popoverCalls());
    b.setInputs(inputsOf(c.state, c.loggedIn, c.busy));
    b.pressStatusAction(StatusActionKind::tryAgain);
    b.pressStatusAction(StatusActionKind::disconnect);
    V expected = c.tryAgain;
    // Even the signed-out and busy rows expect it, after whatever try-again gave.
    expected.push_back("disconnect");  // always
    EXPECT_EQ(tryAgain.calls, expected) << c.name;
  }
}

// The first answer counts, whichever button gave it. The model is ready for another answer only
// after it has been given inputs without an offer.
TEST(PopoverModel, RestrictedOfferIsAnsweredOnce) {
  PanelCalls r;
  PopoverModel model(r.popoverCalls());
  PopoverInputs in = inputsOf(VpnState::disconnected, true);
  in.view.offer = blockedOffer();
  model.setInputs(in);

  model.confirmRestricted();
  model.confirmRestricted();  // a double click
  model.cancelRestricted();   // and the other button before the answer lands
  // Another input (a speed tick, a setting) while the offer is still shown.
  in.killSwitch = true;
  // The same offer comes in again with another setting changed. This must not make it a new
  // question, or the confirm below would call a second time.
  model.setInputs(in);
  model.confirmRestricted();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"connectRestricted"}));

  // The answer cleared the offer; a later offer is a new question.
  in.view.offer.reset();
  model.setInputs(in);
  // No offer is there now, so this press is dropped, and it must not use up the answer to the
  // offer that follows.
  model.cancelRestricted();
  // The new offer equals the old one in content; the inputs without an offer in between are what
  // make it new.
  in.view.offer = blockedOffer();
  model.setInputs(in);
  model.cancelRestricted();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"connectRestricted", "declineRestricted"}));
}

// The panel itself gave no answer here. Both buttons must go quiet once the offer has left the
// view, or the app would hear a second answer to a question already closed.
TEST(PopoverModel, AnOfferSettledElsewhereLeavesNothingToAnswer) {
  PanelCalls r;
  PopoverModel model(r.popoverCalls());
  PopoverInputs in = inputsOf(VpnState::disconnected, true);
  in.view.offer = blockedOffer();
  model.setInputs(in);
  // The main screen's dialog answered: the offer is gone from the view.
  in.view.offer.reset();
  model.setInputs(in);
  model.confirmRestricted();
  model.cancelRestricted();
  EXPECT_TRUE(r.calls.empty());
  // The look is built from the inputs the model holds, so it agrees that there is no question to
  // show.
  EXPECT_FALSE(popoverLookOf(kEn, model.inputs()).question);
}

TEST(PopoverModel, ServerSwitchCallsOnlyForAnotherSegment) {
  PanelCalls r;
  PopoverModel model(r.popoverCalls());
  PopoverInputs in = inputsOf(VpnState::connected, true);
  in.server = ServerChoice::buc1;
  model.setInputs(in);
  // The first server is already chosen, so pressing its segment again must not reach the app.
  model.chooseServer(ServerChoice::buc1);
  EXPECT_TRUE(r.calls.empty());
  model.chooseServer(ServerChoice::automatic);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"useServer automatic"}));

  // Signed out the switch is not shown; a stray press does nothing.
  PanelCalls out;
  // A model of its own, so the chosen server above plays no part in the signed-out check.
  PopoverModel signedOut(out.popoverCalls());
  signedOut.setInputs(inputsOf(VpnState::disconnected, false));
  signedOut.chooseServer(ServerChoice::buc2);
  EXPECT_TRUE(out.calls.empty());
}

// Calling an empty std::function throws std::bad_function_call, so the model has to look before
// each call. There is nothing to compare: the test passes when no press throws.
TEST(PopoverModel, EmptyCallsDoNothing) {
  PopoverModel model(PopoverCalls{});
  PopoverInputs in = inputsOf(VpnState::disconnected, true);
  in.view.offer = blockedOffer();
  model.setInputs(in);
  model.pressConnect();
  model.pressStatusAction(StatusActionKind::disconnect);
  model.chooseServer(ServerChoice::buc2);
  model.confirmRestricted();
  model.pressOpenApp();
  model.pressSettings();
}

// The settings button: the main window first, and the settings screen only
// when the root view is there and signed in once the window shows.
TEST(PopoverOpenSettings, ShowsTheWindowFirstThenOpensSettingsWhenSignedIn) {
  // Readiness is given twice, at the press and when the window shows, and the expected result
  // follows the second.
  struct Case {
    const char* name;
    bool readyAtPress;
    bool readyWhenShown;
    bool opens;
  };
  const Case cases[] = {
      {"signed in", true, true, true},
      {"signed out", false, false, false},
      {"signed out (or the root view gone) while the window came up", true, false, false},
      {"signed in while the window came up", false, true, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    // Keeps the window's completion instead of running it, which leaves room to change the
    // readiness between the press and the window showing.
    std::function<void()> pendingDone;
    bool ready = c.readyAtPress;
    auto open = popoverOpenSettings(
        [&](std::function<void()> done) {
          calls.push_back("showMainWindow");
          pendingDone = std::move(done);
        },
        [&] { return ready; }, [&] { calls.push_back("openSettings"); });
    // The press may do no more than ask for the window; opening settings now would be too early,
    // even when already signed in.
    open();
    EXPECT_EQ(calls, std::vector<std::string>{"showMainWindow"}) << c.name << ": nothing before the window";
    // Must come before pendingDone runs, since the readiness is asked for at that moment through
    // the captured variable.
    ready = c.readyWhenShown;
    // Running an empty function would throw, so a completion that was not handed over ends the
    // test here.
    ASSERT_TRUE(pendingDone) << c.name;
    pendingDone();
    // Two calls mean the window and then the settings. The last two rows show that an answer taken
    // at the press would be wrong both ways: signed out meanwhile must not open, signed in
    // meanwhile must.
    EXPECT_EQ(calls.size(), c.opens ? 2u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace qb::app::testing
