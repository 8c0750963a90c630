// The popover beside the hidden main screen, both following one bridge as
// the app wires them: a restricted-mode offer is answered once, whichever
// side answers, and the other side's question goes without a call.

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <algorithm>

#include "app/tests/login_models/fake_actions.hpp"
#include "app/tests/main_screen/main_stage.hpp"
#include "app/tests/popover_qt/popover_fixture.hpp"
#include "app/ui/root/root_view.hpp"

namespace qb::app::testing {
namespace {

struct Both {
  fake::Actions actions;
  ViewStateBridge bridge;
  MainFeed feed;
  QWidget window;
  RootView* root;
  std::unique_ptr<PopoverPanel> panel;

  Both() {
    root = new RootView(actions, "en", true, false, {}, &window);
    root->setMainSources(&bridge, &feed, [](const std::string&) { return true; });
    root->resize(440, 720);
    window.resize(440, 720);
    window.show();
    root->start();
    PopoverCalls calls;
    calls.connectRestricted = [this] { actions.connectRestricted(); };
    calls.declineRestricted = [this] { actions.declineRestricted(); };
    panel = std::make_unique<PopoverPanel>(std::move(calls), "en");
    panel->setLoggedIn(true);
    QObject::connect(&bridge, &ViewStateBridge::viewStateChanged, panel.get(),
                     [this](const ViewSnapshot& view) { panel->setViewState(view); });
    panel->resize(360, 560);
    panel->show();
    // The popover mode: the main window hidden with its screen intact.
    window.hide();
    QTest::qWait(10);
  }
  void publish(const ConnectionViewState& view) {
    bridge.publish(view);
    QTest::qWait(10);
  }
  int dialogs() const {
    return static_cast<int>(window.findChildren<QWidget*>(QStringLiteral("restrictedDialog")).size());
  }
  int answers() const {
    return static_cast<int>(std::count(actions.calls.begin(), actions.calls.end(), "connectRestricted") +
                            std::count(actions.calls.begin(), actions.calls.end(), "declineRestricted"));
  }
};

TEST(PopoverWithMainScreen, ConfirmInThePopoverClosesTheHiddenDialogWithoutASecondCall) {
  Both both;
  both.publish(signedIn());
  both.publish(offered());
  ASSERT_EQ(both.dialogs(), 1);
  ASSERT_TRUE(both.panel->findChild<QWidget*>(QStringLiteral("popoverRestrictedQuestion"))->isVisible());

  clickKey(*both.panel, "popoverRestrictedConfirm");
  EXPECT_EQ(both.actions.calls.back(), "connectRestricted");
  // The controller clears the offer as it starts the restricted walk.
  ConnectionViewState walking = connecting();
  walking.mode = ConnectMode::restricted;
  both.publish(walking);
  EXPECT_TRUE(waitFor([&] { return both.dialogs() == 0; }));
  EXPECT_FALSE(both.panel->findChild<QWidget*>(QStringLiteral("popoverRestrictedQuestion"))->isVisible());
  EXPECT_EQ(both.answers(), 1);
}

TEST(PopoverWithMainScreen, AnswerOnTheMainScreenTakesThePopoversQuestionAway) {
  Both both;
  both.publish(signedIn());
  both.publish(offered());
  ASSERT_EQ(both.dialogs(), 1);
  both.window.show();  // back to the window, the popover still up
  auto* cancel = both.window.findChild<QAbstractButton*>(QStringLiteral("restrictedCancel"));
  ASSERT_NE(cancel, nullptr);
  // Shown on a later turn of the event loop than the dialog itself; under
  // the sanitizers a test click now and then does not come through as one,
  // so it is clicked again while the dialog stays (it answers once).
  ASSERT_TRUE(waitFor([&] { return cancel->isVisible(); }));
  QPointer<QAbstractButton> held(cancel);
  for (int i = 0; i < 5 && held && both.dialogs() > 0; ++i) {
    QTest::mouseClick(held, Qt::LeftButton, {}, held->rect().center());
    waitFor([&] { return both.dialogs() == 0; }, 1000);
  }
  EXPECT_EQ(both.actions.calls.back(), "declineRestricted");
  both.publish(offered(RestrictedOffer{}).copyWith({.offer = kClear}));
  EXPECT_FALSE(both.panel->findChild<QWidget*>(QStringLiteral("popoverRestrictedQuestion"))->isVisible());
  EXPECT_EQ(both.answers(), 1);
}

}  // namespace
}  // namespace qb::app::testing
