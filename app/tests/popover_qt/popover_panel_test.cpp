// The popover panel on the offscreen platform: what each element key shows
// for the login and the view state, and what a click on it calls.

#include "app/ui/popover/popover_panel.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/tests/popover_qt/popover_fixture.hpp"
#include "app/ui/main/connect_button.hpp"
#include "app/ui/main/status_block_view.hpp"
#include "app/ui/main/status_texts.hpp"

namespace qb::app::testing {
namespace {

using Calls = std::vector<std::string>;

// Fixture with one panel per test: open() builds and shows it, key() and shown() look into it by
// element key, and recorder keeps the calls in order. The panel is declared after recorder so that
// it is destroyed first, while the recorder its calls write to still exists.
class PopoverPanelTest : public ::testing::Test {
 protected:
  // Login and view state are set before show(), so the first draw already has both. The ASSERT
  // ends only this helper, not the calling test, which goes on with the failure recorded.
  void open(bool loggedIn, ConnectionViewState view, const std::string& language = "en") {
    panel = std::make_unique<PopoverPanel>(recorder.popoverCalls(), language);
    panel->setLoggedIn(loggedIn);
    panel->setViewState(snapshotOf(std::move(view)));
    panel->resize(360, 560);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  }

  // Searches the whole widget tree, and gives null when no child has that name or the child is not
  // a T. Callers that dereference the result directly rely on the element being there.
  template <class T = QWidget>
  T* key(const char* name) const {
    return panel->findChild<T*>(QString::fromLatin1(name));
  }
  // False for a missing element as well as a hidden one, and for one whose parent is hidden.
  // EXPECT_FALSE(shown(...)) therefore lets the panel either drop or hide an element.
  bool shown(const char* name) const {
    auto* w = key(name);
    return w && w->isVisible();
  }
  // Searches only inside the status block, so a line of the same name elsewhere in the panel
  // cannot be picked up.
  QString detail() const {
    return key("popoverStatus")->findChild<StatusTextLine*>(QStringLiteral("statusDetail"))->text();
  }

  PanelCalls recorder;
  std::unique_ptr<PopoverPanel> panel;
};

TEST_F(PopoverPanelTest, SignedOutKeepsOnlyTheOpenAppButtonUsable) {
  open(false, viewOf(statusOf(VpnState::disconnected)));
  EXPECT_EQ(panel->objectName(), "popover");
  EXPECT_FALSE(shown("popoverServer"));
  EXPECT_FALSE(shown("popoverSpeed"));
  EXPECT_FALSE(shown("popoverRestrictedQuestion"));
  EXPECT_FALSE(key<ConnectButton>("connectButton")->isEnabled());
  EXPECT_EQ(detail(), "Log in to connect");

  // A click on the disabled connect button does nothing.
  auto* connect = key<ConnectButton>("connectButton");
  QTest::mouseClick(connect, Qt::LeftButton, {}, connect->rect().center());
  EXPECT_TRUE(recorder.calls.empty());

  auto* openApp = key<QPushButton>("popoverOpenApp");
  EXPECT_EQ(openApp->text(), "Open Quillbarrow VPN");
  clickKey(*panel, "popoverOpenApp");
  EXPECT_EQ(recorder.calls, Calls{"openApp"});
}

TEST_F(PopoverPanelTest, ConnectButtonTogglesUnlessAnAttemptIsBusy) {
  open(true, viewOf(statusOf(VpnState::disconnected)));
  EXPECT_TRUE(shown("popoverServer"));
  EXPECT_TRUE(shown("popoverSpeed"));
  // This pointer is used across the later setViewState calls, so the panel has to update its
  // connect button in place and not build a new one.
  auto* connect = key<ConnectButton>("connectButton");
  EXPECT_EQ(connect->diameter(), 120);
  EXPECT_EQ(connect->label(), "Connect");
  clickKey(*panel, "connectButton");
  EXPECT_EQ(recorder.calls, Calls{"toggle"});

  // The connect road is busy and the engine still says disconnected.
  ConnectionViewState busy = viewOf(statusOf(VpnState::disconnected));
  busy.busy = true;
  panel->setViewState(snapshotOf(busy));
  EXPECT_FALSE(connect->isEnabled());
  QTest::mouseClick(connect, Qt::LeftButton, {}, connect->rect().center());
  // Still the single call from the first click: the click on the busy button added none.
  EXPECT_EQ(recorder.calls, Calls{"toggle"});

  // Connected: the button disconnects, the block shows the time since.
  panel->setViewState(snapshotOf(connectedView()));
  EXPECT_TRUE(connect->isEnabled());
  EXPECT_EQ(connect->label(), "Disconnect");
  EXPECT_EQ(connect->state(), VpnState::connected);
  // connectedView() gives a fixed time, so a second call yields the same value to compare with.
  EXPECT_EQ(key<StatusBlockView>("popoverStatus")->block().connectedSince,
            connectedView().vpn.connectedSince);
  clickKey(*panel, "connectButton");
  // The same call serves connecting and disconnecting; the panel does not say which. The outer
  // parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(recorder.calls, (Calls{"toggle", "toggle"}));
}

TEST_F(PopoverPanelTest, RestrictedOfferAnsweredOnceThenTheQuestionGoes) {
  ConnectionViewState view = viewOf(statusOf(VpnState::disconnected));
  RestrictedOffer offer;
  offer.serversBlocked = true;
  view.offer = offer;
  open(true, view);
  ASSERT_TRUE(shown("popoverRestrictedQuestion"));
  EXPECT_EQ(key<StatusTextLine>("popoverRestrictedQuestion")->text(),
            QString::fromStdString(restrictedQuestion(lookupAppLocalizations("en"), offer)));
  EXPECT_EQ(key<QPushButton>("popoverRestrictedCancel")->text(), "Cancel");

  // Three clicks with no new view state between them. clickKey needs a visible button, so the
  // question stays up after the first answer and the panel itself has to drop the second confirm
  // and the cancel.
  clickKey(*panel, "popoverRestrictedConfirm");
  clickKey(*panel, "popoverRestrictedConfirm");  // before the answer's view state lands
  clickKey(*panel, "popoverRestrictedCancel");
  EXPECT_EQ(recorder.calls, Calls{"connectRestricted"});

  // The answer clears the offer: the question leaves the panel.
  view.offer.reset();
  view.busy = true;
  panel->setViewState(snapshotOf(view));
  // The call list is compared again after this, because taking the question away must not count as
  // declining it.
  EXPECT_FALSE(shown("popoverRestrictedQuestion"));
  EXPECT_EQ(recorder.calls, Calls{"connectRestricted"});
}

TEST_F(PopoverPanelTest, AnOfferDeclinedOnTheMainScreenLeavesThePopoverWithoutACall) {
  ConnectionViewState view = viewOf(statusOf(VpnState::disconnected));
  // A default offer is enough: its presence brings up the question, not the value of a field in
  // it.
  view.offer = RestrictedOffer{};
  open(true, view);
  ASSERT_TRUE(shown("popoverRestrictedConfirm"));
  view.offer.reset();
  panel->setViewState(snapshotOf(view));
  EXPECT_FALSE(shown("popoverRestrictedQuestion"));
  EXPECT_FALSE(shown("popoverRestrictedConfirm"));
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(PopoverPanelTest, ServerSwitchFollowsTheSettingAndIgnoresTheSelectedSegment) {
  open(true, connectedView());
  panel->setServer(ServerChoice::buc1);
  auto* first = key<QToolButton>("popoverServer-buc1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isChecked());
  EXPECT_EQ(first->text(), "Romania 1");
  EXPECT_EQ(key<QToolButton>("popoverServer-automatic")->text(), "Auto");

  // buc1 is the stored choice already, so choosing it again must not ask for a change.
  clickKey(*panel, "popoverServer-buc1");
  EXPECT_TRUE(recorder.calls.empty());

  // A checkable button turns itself on at a click by default, so the mark on buc1 has to be held
  // or put back until setServer brings the new choice.
  clickKey(*panel, "popoverServer-buc2");
  EXPECT_EQ(recorder.calls, Calls{"useServer buc2"});
  // Until the stored setting changes the control shows the stored one.
  EXPECT_TRUE(first->isChecked());
  panel->setServer(ServerChoice::buc2);
  EXPECT_TRUE(key<QToolButton>("popoverServer-buc2")->isChecked());
}

TEST_F(PopoverPanelTest, StatusActionsAndTheSettingsButton) {
  ConnectionViewState view = viewOf(statusOf(VpnState::error));
  view.error = ConnectError::noServerReachable;
  open(true, view);
  const StatusBlock& block = key<StatusBlockView>("popoverStatus")->block();
  ASSERT_TRUE(block.action);
  ASSERT_EQ(block.action->kind, StatusActionKind::tryAgain);
  // The button is found by the key the block itself carries, which ties the action's key to the
  // name of the widget drawn for it. Trying again then goes through the same toggle call as the
  // connect button.
  clickKey(*panel, block.action->key.c_str());
  EXPECT_EQ(recorder.calls, Calls{"toggle"});

  clickKey(*panel, "popoverSettings");
  EXPECT_EQ(recorder.calls, (Calls{"toggle", "openSettings"}));
}

TEST_F(PopoverPanelTest, SettingsWhileSignedOutShowsTheWindowOnly) {
  std::vector<std::string> steps;
  bool signedIn = false;
  PopoverCalls calls = recorder.popoverCalls();
  calls.openSettings = popoverOpenSettings(
      [&](std::function<void()> done) {
        steps.push_back("showMainWindow");
        done();
      },
      [&] { return signedIn; }, [&] { steps.push_back("openSettings"); });
  PopoverPanel p(std::move(calls), "en");
  p.setLoggedIn(false);
  p.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
  clickKey(p, "popoverSettings");
  EXPECT_EQ(steps, Calls{"showMainWindow"});
  // Only the flag behind the query changes; the panel was told setLoggedIn(false) and stays so.
  // The second click opens the settings, so the login is asked for at each click and not
  // remembered from when the call was built.
  signedIn = true;
  clickKey(p, "popoverSettings");
  EXPECT_EQ(steps, (Calls{"showMainWindow", "showMainWindow", "openSettings"}));
}

TEST_F(PopoverPanelTest, LanguageChangeRetranslatesEveryText) {
  ConnectionViewState view = connectedView();
  view.offer = RestrictedOffer{};
  open(true, view, "ro");
  EXPECT_EQ(key<QPushButton>("popoverOpenApp")->text(), "Deschide Quillbarrow VPN");
  EXPECT_EQ(key<QPushButton>("popoverRestrictedCancel")->text(), "Anulează");
  EXPECT_EQ(key<ConnectButton>("connectButton")->label(),
            QString::fromUtf8(lookupAppLocalizations("ro").text("connectLabelDisconnect").data()));
  auto* since = key("popoverStatus")->findChild<ConnectedFor*>();
  ASSERT_TRUE(since);
  // Only the prefix is compared, since the time after it grows with the clock.
  EXPECT_TRUE(since->text().startsWith(
      QString::fromUtf8(lookupAppLocalizations("ro").text("connectedForPrefix").data())));

  panel->setLanguage("en");
  EXPECT_EQ(key<QPushButton>("popoverOpenApp")->text(), "Open Quillbarrow VPN");
  EXPECT_EQ(key<QPushButton>("popoverRestrictedCancel")->text(), "Cancel");
  EXPECT_EQ(key<ConnectButton>("connectButton")->label(), "Disconnect");
  // Looked up again, so the test does not depend on the old line surviving the language change.
  since = key("popoverStatus")->findChild<ConnectedFor*>();
  ASSERT_TRUE(since);
  EXPECT_TRUE(since->text().startsWith("Connected for")) << since->text().toStdString();
}

// A popover not open gets a status and a speed about once a second: it
// keeps them and draws once when it opens.
TEST_F(PopoverPanelTest, ClosedPanelDrawsNothingUntilItOpens) {
  // Built by hand because open() would show the panel.
  panel = std::make_unique<PopoverPanel>(recorder.popoverCalls(), "en");
  panel->setLoggedIn(true);
  // Counted after the login is set, so draws made while setting up do not matter and the checks
  // below look only at the difference.
  const int made = panel->renders();
  ConnectionViewState view = connectedView();
  for (int i = 0; i < 5; ++i) {
    // Runs from 0 to 4000, so the snapshots differ from each other and the missing draws cannot be
    // explained by equal states.
    view.vpn.bytesIn = 1000 * i;
    panel->setViewState(snapshotOf(view));
    panel->setSpeed(someSpeed());
  }
  EXPECT_EQ(panel->renders(), made);
  EXPECT_EQ(key<ConnectButton>("connectButton")->state(), VpnState::disconnected) << "nothing drawn yet";
  const auto rate = [this] {
    return key("popoverDown")->findChild<QLabel*>(QStringLiteral("liveSpeedRate"))->text();
  };
  EXPECT_EQ(rate(), QStringLiteral("—"));

  panel->resize(360, 560);
  panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  // Five view states and five speeds end in one draw, made from the last of each.
  EXPECT_EQ(panel->renders(), made + 1);
  EXPECT_EQ(key<ConnectButton>("connectButton")->state(), VpnState::connected);
  EXPECT_EQ(key<ConnectButton>("connectButton")->label(), "Disconnect");
  const QString shownRate = rate();
  EXPECT_NE(shownRate, QStringLiteral("—"));

  // Closed again: a new speed waits for the next opening.
  panel->hide();
  SpeedView faster = someSpeed();
  // 3,400,000 becomes 13,600,000, far enough apart for the shown text to change as well.
  faster.currentDown *= 4;
  panel->setSpeed(faster);
  panel->setViewState(snapshotOf(view));
  EXPECT_EQ(rate(), shownRate);
  EXPECT_EQ(panel->renders(), made + 1);
  panel->show();
  // Read straight after show(), with no wait: the waiting speed has to be drawn during the call,
  // not on a later turn of the event loop.
  EXPECT_NE(rate(), shownRate);
  EXPECT_EQ(panel->renders(), made + 2);
}

}  // namespace
}  // namespace qb::app::testing
