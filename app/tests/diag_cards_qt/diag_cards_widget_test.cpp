// The diagnostics cards on Qt's offscreen platform: what a user sees by
// element key, the use-as-MTU button, the line card only with an outcome,
// the device line following the status and asking the capabilities once a
// session, and the power card asking for one reading per opening.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <vector>

#include "app/tests/diag_cards_qt/diag_card_fixtures.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/diagnostics/device_cards.hpp"
#include "app/ui/diagnostics/entry_card.hpp"
#include "app/ui/diagnostics/line_card.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::app::testing {
namespace {

const AppLocalizationsEn kCardsEn;
const AppLocalizationsRo kCardsRo;

// Finds a label by its object name, at whatever depth under root. A missing label gives "(none)"
// instead of a null pointer, so a failed comparison shows what was missing.
QString cardText(const QWidget& root, const char* key) {
  const auto* label = root.findChild<QLabel*>(QString::fromLatin1(key));
  return label ? label->text() : QStringLiteral("(none)");
}

TEST(EntryCardWidget, ShowsItsLinesByKeyAndRunsTheActionFromItsButton) {
  // The card prints the entry's time in local time; without a fixed zone the expected 20:26 would
  // depend on the machine.
  const qb::testing::TimeZoneScope utc("UTC0");
  int used = 0;
  EntryCard card(kCardsEn, diagCardEntry(), diagCardServers(), [&] { ++used; });
  card.resize(520, 600);
  card.show();
  EXPECT_EQ(card.objectName(), QStringLiteral("diagEntry"));
  EXPECT_EQ(cardText(card, "diagTime"), QStringLiteral("28.05.2026 20:26"));
  EXPECT_EQ(cardText(card, "diagMode"), QStringLiteral("Automatic · Romania 1"));
  EXPECT_EQ(cardText(card, "diagErrorClass"), QStringLiteral("route"));
  EXPECT_EQ(cardText(card, "diagTransport"), QStringLiteral("Transport: Romania 1 · TCP + UDP acceleration"));
  EXPECT_EQ(cardText(card, "diagErrors"), QStringLiteral("Errors: connect … refused"));
  const auto* transport = card.findChild<QLabel*>(QStringLiteral("diagTransport"));
  // The accessible name carries the same text with a comma in place of the middle dot that
  // separates the parts on screen.
  EXPECT_EQ(transport->accessibleName(), QStringLiteral("Transport: Romania 1, TCP + UDP acceleration"));
  ASSERT_NE(card.findChild<QWidget*>(QStringLiteral("metricDown")), nullptr);
  EXPECT_EQ(card.findChild<MetricChip*>(QStringLiteral("metricTimer"))->text(), QStringLiteral("42 ms"));

  auto* button = card.findChild<QPushButton*>(QStringLiteral("useAsTunnelMtu"));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QStringLiteral("Use as tunnel MTU"));
  // The count is checked right after the click, with no event loop run in between, so the action
  // has to run directly from the button.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(used, 1);
}

// The button needs both a measured size and an action, and each half of the test takes one of them
// away. The MTU text stays in both cases; only the button goes.
TEST(EntryCardWidget, NoButtonWithoutAMeasuredMtuOrWithoutTheAction) {
  DiagnosticsEntry unmeasured = diagCardEntry();
  // mtuTested is still true in this copy, so the entry says that a test ran without a result, and
  // the text reports that instead of vanishing.
  unmeasured.mtu.reset();
  int used = 0;
  EntryCard withAction(kCardsEn, unmeasured, diagCardServers(), [&] { ++used; });
  EXPECT_EQ(withAction.findChild<QPushButton*>(QStringLiteral("useAsTunnelMtu")), nullptr);
  EXPECT_EQ(cardText(withAction, "diagMtu"),
            QStringLiteral("Packet size through the tunnel could not be measured"));
  EntryCard noAction(kCardsRo, diagCardEntry(), diagCardServers());
  EXPECT_EQ(noAction.findChild<QPushButton*>(QStringLiteral("useAsTunnelMtu")), nullptr);
  EXPECT_EQ(cardText(noAction, "diagMtu"),
            QStringLiteral("Prin tunel: pachetele de 1372 octeți au ajuns la server"));
}

// The window has no layout, so place() sets the card's size itself and then asks where the text
// and the button ended up.
TEST(EntryCardWidget, MtuTextAndButtonGoUnderEachOtherWhenTheCardIsNarrow) {
  QWidget window;
  auto* card = new EntryCard(
      kCardsEn, diagCardEntry(), diagCardServers(), [] {}, &window);
  const auto place = [&](int width) {
    window.resize(width, 900);
    card->setGeometry(0, 0, width, 900);
    window.show();
    // Lets the event loop run so that the new width reaches the card's layout before positions are
    // read.
    QTest::qWait(10);
    const auto* text = card->findChild<QLabel*>(QStringLiteral("diagMtu"));
    const auto* button = card->findChild<QPushButton*>(QStringLiteral("useAsTunnelMtu"));
    // Both positions are taken in the card's coordinates. The button counts as under the text when
    // its top is below the text's middle: for a text at y 100 that is 20 high, the button has to
    // start below 110.
    return button->mapTo(card, QPoint(0, 0)).y() > text->mapTo(card, QPoint(0, 0)).y() + text->height() / 2;
  };
  EXPECT_FALSE(place(900)) << "side by side on a wide card";
  EXPECT_TRUE(place(300)) << "one under the other on a narrow card";
}

// The colours are global to the process, so the test sets the light look before it builds the card
// and puts it back at the end for the tests that follow.
TEST(EntryCardWidget, ItsColoursFollowAChangeOfLook) {
  AppTheme::applyColors(kLightColors);
  QWidget window;
  auto* card = new EntryCard(kCardsEn, diagCardEntry(), diagCardServers(), {}, &window);
  window.show();
  // What the label is drawn in: its own style sheet's colour.
  const auto colourOf = [&](const char* key) {
    auto* label = card->findChild<QLabel*>(QString::fromLatin1(key));
    // A style sheet's colour reaches the palette only when the widget is polished, so the palette
    // is read after that.
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText).rgba();
  };
  EXPECT_EQ(colourOf("diagErrors"), kLightColors.error);
  EXPECT_EQ(colourOf("diagConnections"), kLightColors.onSurfaceVariant);
  AppTheme::applyColors(kDarkColors);
  // Delivers the events that the change of look has posted; the labels are read only afterwards.
  QCoreApplication::processEvents();
  EXPECT_EQ(colourOf("diagErrors"), kDarkColors.error);
  EXPECT_EQ(colourOf("diagConnections"), kDarkColors.onSurfaceVariant);
  EXPECT_TRUE(card->findChild<QLabel*>(QStringLiteral("diagErrorClass"))
                  ->styleSheet()
                  .contains(cssColor(kDarkColors.error), Qt::CaseInsensitive));
  AppTheme::applyColors(kLightColors);
}

TEST(LineCardWidget, ShowsTheFellBackNoteAndStaysHiddenWithoutAnOutcome) {
  QWidget window;
  auto* card = new LineCard(kCardsEn, diagCardLineTest(), &window);
  // isVisible() also depends on the parents, so the window is shown before the card is asked.
  window.show();
  EXPECT_EQ(card->objectName(), QStringLiteral("line-test"));
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(cardText(*card, "line-test-fell-back"),
            QStringLiteral("Romania 1 did not answer; measured on Romania 2 instead."));
  EXPECT_EQ(cardText(*card, "linePathMtu"),
            QStringLiteral("Path to the server (outside the tunnel): 1420-byte packets pass"));
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("lineChosen"))->accessibleName(),
            QStringLiteral("Romania 1 (chosen by Automatic), via proxy"));

  // With an empty state the card creates no label at all, rather than labels with empty texts.
  auto* empty = new LineCard(kCardsEn, LineTestState{}, &window);
  EXPECT_FALSE(empty->isVisible());
  EXPECT_TRUE(empty->findChildren<QLabel*>().isEmpty());
}

// Stands in for the capability query and answers nothing by itself. It stores the callbacks, so a
// test decides when an answer comes and can count the questions. The returned function keeps a
// pointer to this object, which therefore has to outlive the widget that may call it.
struct CapsAsks {
  std::vector<std::function<void(std::optional<AutoCpuCaps>)>> pending;
  CpuCapsAsk ask() {
    return
        [this](std::function<void(std::optional<AutoCpuCaps>)> done) { pending.push_back(std::move(done)); };
  }
};

TEST(DeviceStateWidget, FollowsTheStatusAndAsksTheCapabilitiesOncePerSession) {
  CapsAsks asks;
  QWidget window;
  auto* line = new DiagnosticsDeviceState(kCardsEn, asks.ask(), &window);
  window.show();
  EXPECT_FALSE(line->isVisible()) << "nothing to say before a connected status";

  VpnStatus status = diagCardConnected();
  // The capabilities say that the battery saver can be read while the sample has no value for it;
  // that pair gives "not read right now".
  status.cpu->powerSave.reset();
  line->setStatus(status);
  // A repeated status within one session must not ask again, hence the single pending question
  // below.
  line->setStatus(status);
  ASSERT_EQ(asks.pending.size(), 1u);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->label()->objectName(), QStringLiteral("diagDeviceState"));
  EXPECT_EQ(line->label()->text(),
            QStringLiteral("Device CPU load: 43\u00a0% · temperature: slightly raised"));
  // The line already shows load and temperature before the answer. The answer adds the battery
  // saver part without a new status.
  asks.pending[0](diagCardCaps());
  EXPECT_EQ(
      line->label()->text(),
      QStringLiteral("Device CPU load: 43\u00a0% · temperature: slightly raised · battery saver: not read "
                     "right now"));
  EXPECT_EQ(
      line->label()->accessibleName(),
      QStringLiteral("Device CPU load: 43\u00a0%, temperature: slightly raised, battery saver: not read "
                     "right now"));

  // A copy that still carries the CPU sample; only the state differs, so it is the state that
  // hides the line.
  VpnStatus disconnected = status;
  disconnected.state = VpnState::disconnected;
  line->setStatus(disconnected);
  EXPECT_FALSE(line->isVisible()) << "whatever the last sample was";
  line->setStatus(status);
  EXPECT_EQ(asks.pending.size(), 2u) << "a new session asks again";
}

// The window's end destroys the line while its callback is still stored in asks. Calling it then
// must not reach the destroyed widget; getting past the call is the check.
TEST(DeviceStateWidget, AnAnswerAfterTheLineWentAwayDoesNothing) {
  CapsAsks asks;
  {
    QWidget window;
    auto* line = new DiagnosticsDeviceState(kCardsEn, asks.ask(), &window);
    line->setStatus(diagCardConnected());
  }
  ASSERT_EQ(asks.pending.size(), 1u);
  asks.pending[0](diagCardCaps());
}

// The reading is asked for when the card is shown, not when it is built, so the counter stays at 0
// until the window appears.
TEST(DevicePowerWidget, AsksForOneReadingPerOpeningAndShowsTheNoteOnlyWithAutomaticTuning) {
  int refreshes = 0;
  QWidget window;
  auto* power = new DiagnosticsDevicePower(
      kCardsEn, [&] { ++refreshes; }, &window);
  EXPECT_EQ(refreshes, 0);
  window.show();
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(power->line()->isVisible()) << "no reading yet";
  EXPECT_FALSE(power->note()->isVisible());

  // The state comes with a low-battery verdict, yet the note stays hidden until automatic tuning
  // is on as well; the line with the reading does not wait for it.
  power->setState(diagCardPower());
  EXPECT_TRUE(power->line()->isVisible());
  EXPECT_EQ(power->line()->objectName(), QStringLiteral("diagDevicePower"));
  EXPECT_EQ(power->line()->text(), QStringLiteral("battery: 18\u00a0% · on battery · power mode: balanced"));
  EXPECT_EQ(power->line()->accessibleName(),
            QStringLiteral("battery: 18\u00a0%, on battery, power mode: balanced"));
  EXPECT_FALSE(power->note()->isVisible()) << "Automatic tuning off";
  power->setAutoTuning(true);
  EXPECT_TRUE(power->note()->isVisible());
  EXPECT_EQ(power->note()->objectName(), QStringLiteral("diagDevicePowerAuto"));
  EXPECT_EQ(power->note()->text(),
            QStringLiteral("Automatic: no speed tests or trials while the battery is low and not charging."));

  // The page closed and opened again.
  window.hide();
  // The same widget is shown a second time, and that counts as a new opening with its own reading.
  window.show();
  EXPECT_EQ(refreshes, 2);
  power->setState(diagCardPower());
  EXPECT_EQ(refreshes, 2) << "a new state is no new opening";
}

}  // namespace
}  // namespace qb::app::testing
