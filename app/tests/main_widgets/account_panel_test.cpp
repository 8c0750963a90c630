// The account panel and banner: which facts show, in which colour, the
// stale line, the screen reader group and long names inside the card.

#include "app/ui/main/account_panel.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/main/main_icons.hpp"

namespace qb::app {
namespace {

using namespace std::chrono;

const AppLocalizations& en() { return lookupAppLocalizations("en"); }

// Searches the whole tree below the parent by object name and gives null when nothing has it.
// Hidden widgets are found as well, so a null check on a fact proves that it is gone and not
// merely out of sight.
QWidget* child(const QWidget& parent, const char* key) {
  return parent.findChild<QWidget*>(QString::fromLatin1(key));
}

// A fact is a widget of its own with its text in an inner label. The label's name is the same in
// different facts, so the search must start from the fact and not from the panel.
QLabel* factText(const QWidget& parent, const char* key) {
  QWidget* fact = child(parent, key);
  return fact ? fact->findChild<QLabel*>(QStringLiteral("factText")) : nullptr;
}

// Every fact the panel can show is filled in, and the 1500 sessions are over both the plan's 5
// devices and the 999 the text can show. The tests change a copy where they need less.
AccountInfo fullAccount() {
  AccountInfo info;
  info.status = AccountStatus::active;
  info.planName = "Plus";
  info.planMbpsDown = 100;
  info.planDevices = 5;
  info.sessions = 1500;
  info.expiration = 2026y / March / 7;
  info.expirationRaw = "Mar 7 2026";
  info.checkedAt = AccountInfo::Time(sys_days(2026y / March / 5) + 14h + 7min);
  return info;
}

TEST(AccountPanelWidget, FullDevicesTakeTheStatusColourAndFewKeepTheirs) {
  AccountPanel panel(en());
  panel.setAccount(fullAccount(), false);
  const ThemeColors& c = kitColors(panel.palette());
  QLabel* devices = factText(panel, "panelDevices");
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->text(), QStringLiteral("999/5 devices"));
  // QColor built from a plain RGB number is opaque, which matches the status colour's full alpha.
  EXPECT_EQ(devices->palette().color(QPalette::WindowText), QColor(0x2E7D32));
  EXPECT_EQ(factText(panel, "panelSpeed")->text(), QStringLiteral("100 Mb/s"));
  EXPECT_EQ(factText(panel, "panelExpiry")->text(), QStringLiteral("07.03.2026"));
  EXPECT_EQ(child(panel, "panelExpiry")->accessibleName(), QStringLiteral("Valid until 07.03.2026"));
  EXPECT_EQ(static_cast<ElidedLabel*>(child(panel, "panelPlan"))->text(), QStringLiteral("Plus"));
  auto* pill = panel.findChild<StatusPill*>(QStringLiteral("panelStatus"));
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->label(), QStringLiteral("Active"));
  EXPECT_EQ(panel.accessibleName(), QStringLiteral("Subscription Plus, Active"));
  EXPECT_EQ(child(panel, "panelStale"), nullptr);
  AccountInfo few = fullAccount();
  few.sessions = 2;
  panel.setAccount(few, false);
  // Looked up anew, not read through the earlier pointer, as a second setAccount may have put
  // other labels in place of the first ones.
  EXPECT_EQ(factText(panel, "panelDevices")->text(), QStringLiteral("2/5 devices"));
  // Theme colours carry their alpha in the top byte; fromRgba keeps it, where the plain QColor
  // constructor would drop it.
  EXPECT_EQ(factText(panel, "panelDevices")->palette().color(QPalette::WindowText),
            QColor::fromRgba(c.onSurface));
  few.sessions = -4;
  panel.setAccount(few, false);
  EXPECT_EQ(factText(panel, "panelDevices")->text(), QStringLiteral("0/5 devices"));
}

// With no plan name, speed or devices those widgets are not made at all, while the pill stays
// whatever the account holds. The group's name for the screen reader shrinks to the status.
TEST(AccountPanelWidget, WithoutPlanFactsOnlyThePillAndTheRawText) {
  AccountPanel panel(en());
  AccountInfo info;
  info.status = AccountStatus::unknown;
  info.expirationRaw = "lifetime";
  panel.setAccount(info, false);
  for (const char* key : {"panelSpeed", "panelDevices", "panelPlan"})
    EXPECT_EQ(child(panel, key), nullptr) << key;
  EXPECT_EQ(factText(panel, "panelExpiry")->text(), QStringLiteral("lifetime"));
  EXPECT_NE(child(panel, "panelStatus"), nullptr);
  EXPECT_EQ(panel.accessibleName(), QStringLiteral("Unknown"));
  // The same panel gets the emptier account, so this also shows that an expiry fact from an
  // earlier call does not linger.
  info.expirationRaw.clear();
  panel.setAccount(info, false);
  EXPECT_EQ(child(panel, "panelExpiry"), nullptr);
  EXPECT_NE(child(panel, "panelStatus"), nullptr);
}

TEST(AccountPanelWidget, CompactDropsTheSpeedAndStaleAddsTheLastCheckedLine) {
  AccountPanel panel(en());
  panel.setCompact(true);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is set before this call because the stale line shows local time; with another zone
  // the 14:07 would shift.
  panel.setAccount(fullAccount(), true);
  EXPECT_EQ(child(panel, "panelSpeed"), nullptr);
  EXPECT_EQ(factText(panel, "panelDevices")->text(), QStringLiteral("999/5"));
  EXPECT_EQ(static_cast<QLabel*>(child(panel, "panelStale"))->text(),
            QStringLiteral("Last checked 05.03.2026 14:07"));
  // No setAccount follows: the panel keeps the last account and brings the speed back from it when
  // the mode changes.
  panel.setCompact(false);
  EXPECT_NE(child(panel, "panelSpeed"), nullptr);
}

// Both modes are tried in a panel 280 wide, far too narrow for these texts. Labels must shorten
// what they show and not push the layout past the card's edge.
TEST(AccountPanelWidget, LongNamesAndRawTextsStayInsideThePanel) {
  for (const bool compact : {false, true}) {
    QWidget window;
    window.resize(280, 300);
    auto* panel = new AccountPanel(en(), &window);
    panel->setCompact(compact);
    AccountInfo info = fullAccount();
    // The line break, tab and control character at the end would add a line to the label if they
    // were drawn as they are.
    info.planName = std::string(400, 'W') + "\n\t\x01";
    // The date goes first, as a parsed date would be shown in place of the long raw text.
    info.expiration.reset();
    info.expirationRaw = std::string(300, 'x') + " " + std::string(300, 'y');
    // The largest 64-bit number has 19 digits, which makes the devices fact wide too; the count in
    // front of it is still clamped to 999.
    info.planDevices = std::numeric_limits<std::int64_t>::max();
    panel->setAccount(info, true);
    panel->setGeometry(0, 0, 280, 300);
    window.show();
    // Positions and shortened texts can be trusted only once the window is on screen and laid out,
    // so the checks below wait for that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (QLabel* label : panel->findChildren<QLabel*>()) {
      // A hidden label takes no part in the layout, and its position says nothing about what the
      // user sees.
      if (!label->isVisible()) continue;
      // Labels sit inside fact widgets and their own positions are relative to those, so the
      // corner is carried over to the panel's coordinates before the two rectangles are compared.
      const QRect box(label->mapTo(panel, QPoint(0, 0)), label->size());
      EXPECT_TRUE(panel->rect().contains(box)) << compact << " " << label->objectName().toStdString();
    }
    auto* plan = panel->findChild<ElidedLabel*>(QStringLiteral("panelPlan"));
    EXPECT_TRUE(plan->elided()) << compact;
    EXPECT_TRUE(plan->shownText().endsWith(QStringLiteral("…"))) << compact;
    // The date's place is taken by the raw text here, and that label must shorten as well. The
    // search goes by type within the expiry fact.
    const auto* expiry = panel->findChild<QWidget*>(QStringLiteral("panelExpiry"))->findChild<ElidedLabel*>();
    EXPECT_TRUE(expiry->elided()) << compact;
  }
}

TEST(AccountPanelWidget, ControlCharactersInANameReadAsBlanks) {
  QWidget window;
  auto* panel = new AccountPanel(en(), &window);
  AccountInfo info = fullAccount();
  // The hex escape ends before X, which is no hex digit, so the name holds a line break, a tab and
  // one control character.
  info.planName = "Plus\nLine\t\x01X";
  panel->setAccount(info, false);
  // Wide enough for the whole name, so the shown text is complete and a difference can come only
  // from the replaced characters.
  window.resize(600, 200);
  panel->setGeometry(0, 0, 600, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* plan = panel->findChild<ElidedLabel*>(QStringLiteral("panelPlan"));
  // One blank stands for one character: the line break gives a single blank, the tab and the
  // control character give two. Runs of blanks are not joined.
  EXPECT_EQ(plan->shownText(), QStringLiteral("Plus Line  X"));
  EXPECT_FALSE(plan->elided());
}

// The banner shows each line only when it has a reason: validity when there is a date or raw text,
// the note when the status is not active, the stale line when the flag says so. The second account
// has none of the three.
TEST(AccountBannerWidget, NotActiveNoteValidityAndStaleLine) {
  AccountBanner banner(en());
  AccountInfo info = fullAccount();
  info.status = AccountStatus::expired;
  banner.setAccount(info, true);
  EXPECT_EQ(banner.findChild<StatusPill*>(QStringLiteral("bannerStatus"))->label(),
            QStringLiteral("Expired"));
  EXPECT_EQ(banner.findChild<StatusPill*>(QStringLiteral("bannerStatus"))->color(), QColor(0xB42318));
  EXPECT_EQ(static_cast<QLabel*>(child(banner, "bannerValidity"))->text(),
            QStringLiteral("Valid until 07.03.2026"));
  EXPECT_EQ(static_cast<QLabel*>(child(banner, "bannerNotActive"))->text(),
            QStringLiteral("Your account is not active."));
  EXPECT_NE(child(banner, "bannerStale"), nullptr);
  // Near its end an account still works, so the note must go although the pill stays.
  info.status = AccountStatus::nearExpiration;
  info.expiration.reset();
  info.expirationRaw.clear();
  banner.setAccount(info, false);
  for (const char* key : {"bannerValidity", "bannerNotActive", "bannerStale"})
    EXPECT_EQ(child(banner, key), nullptr) << key;
  // The account is not passed again: the banner keeps it and rewrites its texts in the new
  // language.
  banner.setLocalizations(lookupAppLocalizations("ro"));
  EXPECT_EQ(banner.findChild<StatusPill*>(QStringLiteral("bannerStatus"))->label(),
            QStringLiteral("Expiră curând"));
}

}  // namespace
}  // namespace qb::app
