// The performance card as a user meets it on Qt's offscreen platform: each
// control found by its element key, clicked or typed into, and the change it
// hands out applied to a settings record that is shown again, as the
// settings page does through SettingsController::update.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <string>

#include "app/tests/perf_card/perf_card_stage.hpp"
#include "app/theme/app_theme.hpp"
#include "app/ui/kit/chips.hpp"
#include "app/ui/kit/int_field.hpp"
#include "app/ui/kit/switch_button.hpp"

namespace qb::app {
namespace {

// A click on the control of `key` and what the settings then hold.
struct PerfClickCase {
  // Element key handed to stage.find, and the name in the trace when a row fails.
  const char* key;
  // Runs on the manual-mode inputs before the stage is built, so the card's first showing already
  // has the prepared state.
  std::function<void(PerformanceInputs&)> given;
  // Judged on the settings record after the click, not on what the control shows.
  std::function<bool(const AppSettings&)> holds;
};

// Every row gets fresh inputs and a fresh stage, so a row cannot lean on what an earlier click
// left behind. A row needs a control that is visible and enabled in its starting state, since both
// are asserted before the click.
TEST(PerformanceCardWidget, EachControlWritesItsFields) {
  const PerfClickCase cases[] = {
      {"tuning-automatic", [](PerformanceInputs&) {}, [](const AppSettings& s) { return s.autoTuning; }},
      {"transport-tcp",
       [](PerformanceInputs& in) {
         // Two transports are selected so that tcp may go: with tcp alone its chip would be
         // disabled as the last one.
         in.settings.manualTransports = {"tcp", "udp"};
       },
       [](const AppSettings& s) { return s.manualTransports == std::vector<std::string>{"udp"}; }},
      {"transport-dns", [](PerformanceInputs& in) { in.settings.manualTransports = {"tcp"}; },
       [](const AppSettings& s) {
         // The new transport joins the one already there; turning a chip on does not replace the
         // selection.
         return s.manualTransports == std::vector<std::string>{"tcp", "dns"};
       }},
      {"transport-cdnws", [](PerformanceInputs& in) { in.account = perfFixtureCdnAccount(); },
       [](const AppSettings& s) { return s.manualWssCdn; }},
      {"port-80",
       [](PerformanceInputs& in) {
         in.settings.manualPorts = {443, 8888};
       },
       [](const AppSettings& s) {
         // 80 lands between 443 and 8888 because the list follows the card's fixed port order, not
         // the order of clicks.
         return s.manualPorts == std::vector<int>{443, 80, 8888};
       }},
      {"port-443",
       [](PerformanceInputs& in) {
         // 443 is no exception to the chip rule: it turns off like another port as long as one
         // more is selected.
         in.settings.manualPorts = {443, 80};
       },
       [](const AppSettings& s) { return s.manualPorts == std::vector<int>{80}; }},
      {"tuning-halfConnection", [](PerformanceInputs&) {},
       [](const AppSettings& s) { return !s.manualTuning.halfConnection; }},
      {"tuning-udpAcceleration", [](PerformanceInputs&) {},
       [](const AppSettings& s) { return !s.manualTuning.udpAcceleration; }},
      {"tuning-compression", [](PerformanceInputs&) {},
       [](const AppSettings& s) { return s.manualTuning.compression; }},
      {"tuning-qos", [](PerformanceInputs&) {}, [](const AppSettings& s) { return !s.manualTuning.qos; }},
      {"tuning-mtu-use-recommended", [](PerformanceInputs&) {},
       [](const AppSettings& s) { return s.manualMtuSet && s.manualTuning.mtu == 1360; }},
  };
  for (const PerfClickCase& c : cases) {
    SCOPED_TRACE(c.key);
    PerformanceInputs in = perfStageManual();
    c.given(in);
    PerfStage stage(in);
    auto* control = stage.find<QAbstractButton>(c.key);
    // The control is dereferenced from here on, so a missing one ends the test at once, along with
    // the rows still to come.
    ASSERT_NE(control, nullptr);
    // isVisibleTo asks whether the control would show once the window does, so the answer does not
    // depend on the window being on screen.
    ASSERT_TRUE(control->isVisibleTo(&stage.window));
    ASSERT_TRUE(control->isEnabled());
    QTest::mouseClick(control, Qt::LeftButton);
    // One click is one change. The changed settings are shown on the card again, and that must not
    // come back as a second change.
    EXPECT_EQ(stage.changes, 1);
    EXPECT_TRUE(c.holds(stage.in.settings));
  }
}

// Two clicks bring each group down to one chip: {tcp, udp} to {udp} and {443, 80} to {443}. The
// survivors stay checked but disabled, so neither group can be emptied from the card.
TEST(PerformanceCardWidget, TheLastSelectedChipIsDisabledAndTakesNoClick) {
  PerformanceInputs in = perfStageManual();
  in.settings.manualTransports = {"tcp", "udp"};
  in.settings.manualPorts = {443, 80};
  PerfStage stage(in);
  stage.click("transport-tcp");
  stage.click("port-80");
  auto* udp = stage.find<Chip>("transport-udp");
  auto* port443 = stage.find<Chip>("port-443");
  EXPECT_TRUE(udp->isChecked() && !udp->isEnabled());
  EXPECT_TRUE(port443->isChecked() && !port443->isEnabled());
  EXPECT_EQ(stage.find<QLabel>("transportsText")->text().toStdString(),
            lookupAppLocalizations("en").text("transportsTcpOff"));
  // Qt gives no clicks to a disabled button, so these two must reach neither the card nor the
  // settings.
  QTest::mouseClick(udp, Qt::LeftButton);
  QTest::mouseClick(port443, Qt::LeftButton);
  // The two changes are tcp off and port 80 off; the clicks on the disabled chips add none.
  EXPECT_EQ(stage.changes, 2);
  EXPECT_EQ(stage.in.settings.manualTransports, (std::vector<std::string>{"udp"}));
  EXPECT_EQ(stage.in.settings.manualPorts, (std::vector<int>{443}));
}

TEST(PerformanceCardWidget, OneConnectionTurnsHalfConnectionAndQosOffUntilTwo) {
  PerfStage stage(perfStageManual());
  auto* tile = stage.find<QWidget>("maxConnections-tile");
  ASSERT_NE(tile, nullptr);
  // The slider is looked up inside its tile by its Qt object name, which is the element key.
  auto* slider = tile->findChild<QSlider*>(QStringLiteral("tuning-maxConnections"));
  // Slider positions run ten to a connection, so 10 stands for one and 20 below for two.
  slider->setValue(10);  // one connection
  auto* half = stage.find<Switch>("tuning-halfConnection");
  auto* qos = stage.find<Switch>("tuning-qos");
  EXPECT_EQ(stage.in.settings.manualTuning.maxConnections, 1);
  // The stored wishes stay true while the switches show off. That is what lets the switches come
  // back on at two connections without the user setting them again.
  EXPECT_TRUE(stage.in.settings.manualTuning.halfConnection && stage.in.settings.manualTuning.qos);
  EXPECT_FALSE(half->isChecked() || half->isEnabled());
  EXPECT_FALSE(qos->isChecked() || qos->isEnabled());
  slider->setValue(20);
  EXPECT_EQ(stage.in.settings.manualTuning.maxConnections, 2);
  EXPECT_TRUE(half->isChecked() && half->isEnabled());
  EXPECT_TRUE(qos->isChecked() && qos->isEnabled());
  // The thumbs slide to where the switches stand (what the user sees).
  QTest::qWait(300);
  // Exact comparison works because the wait above lets the slide end: a thumb rests at 1.0 when on
  // and 0.0 when off, and has values between the two on its way.
  EXPECT_EQ(half->thumbPosition(), 1.0);
  EXPECT_EQ(qos->thumbPosition(), 1.0);
  EXPECT_EQ(stage.find<Switch>("tuning-compression")->thumbPosition(), 0.0);
}

// The stored record may hold anything; the card shows the nearest usable values, and the next
// click writes a list built from what was shown.
TEST(PerformanceCardWidget, ARecordOutsideTheRangesShowsClampedValues) {
  PerformanceInputs in = perfStageManual();
  in.settings.manualPorts.clear();
  // Fifty ports, 40000 to 40049, none of which has a chip, so the selection falls back to 443.
  for (int i = 0; i < 50; ++i) in.settings.manualPorts.push_back(40000 + i);
  in.settings.manualTuning.mtu = 99999;
  in.settings.manualMtuSet = true;
  in.settings.manualTransports = {"carrier-pigeon"};
  PerfStage stage(in);
  // 99999 comes down to 1500, the top of the MTU range. manualMtuSet is true, so the field shows
  // the stored value and no live one.
  EXPECT_EQ(stage.find<IntField>("tuning-mtu")->text(), QStringLiteral("1500"));
  auto* port443 = stage.find<Chip>("port-443");
  // The fallback 443 counts as the last selected port and is disabled like one the user chose.
  EXPECT_TRUE(port443->isChecked() && !port443->isEnabled());
  EXPECT_FALSE(stage.find<Chip>("port-80")->isChecked());
  // No transport named: all four, as the connect road reads it.
  EXPECT_TRUE(stage.find<Chip>("transport-tcp")->isChecked());
  stage.click("port-80");
  // The click adds 80 to the shown {443}, not to the fifty stored ports, which are gone from the
  // record after it.
  EXPECT_EQ(stage.in.settings.manualPorts, (std::vector<int>{443, 80}));
}

// The field already shows 1400, so the number does not change; what changes is that it now counts
// as set by hand. That alone enables the reset.
TEST(PerformanceCardWidget, TypingTheShownMtuMarksItSetByHand) {
  PerfStage stage(perfStageManual());
  auto* reset = stage.find<QPushButton>("tuning-reset");
  EXPECT_FALSE(reset->isEnabled());
  stage.type("tuning-mtu", "1400");
  EXPECT_EQ(stage.changes, 1);  // 1, 14 and 140 are below the range
  EXPECT_TRUE(stage.in.settings.manualMtuSet);
  EXPECT_EQ(stage.in.settings.manualTuning.mtu, 1400);
  EXPECT_TRUE(reset->isEnabled());
}

TEST(PerformanceCardWidget, ResetReplacesAnInvalidTextWithTheDefault) {
  PerformanceInputs in = perfStageManual();
  in.settings.manualTuning.additionalConnectionIntervalSec = 4;
  PerfStage stage(in);
  auto* interval = stage.find<IntField>("tuning-additionalConnectionIntervalSec");
  // The range ends at 10, so the first 9 is taken and stored, while 99 is refused and stays in the
  // field as an error. Text and settings now disagree, which is the state the reset has to clear.
  stage.type("tuning-additionalConnectionIntervalSec", "99");
  EXPECT_TRUE(interval->hasError());
  EXPECT_EQ(stage.in.settings.manualTuning.additionalConnectionIntervalSec, 9);  // "9" on the way
  stage.click("tuning-reset");
  EXPECT_EQ(stage.in.settings.manualTuning, TuningProfile{});
  // The field must drop its refused text and show the default 1, although the settings held 9 and
  // never 99.
  EXPECT_EQ(interval->text(), QStringLiteral("1"));
  EXPECT_FALSE(interval->hasError());
  EXPECT_EQ(stage.card->resetCount(), 1);
}

TEST(PerformanceCardWidget, AppliesFromTheNextConnectionShowsTwiceWhileTheSettingsDiffer) {
  PerformanceInputs in = perfStageManual();
  in.vpn = VpnState::connected;
  PerfStage stage(in);
  auto* top = stage.find<QLabel>("tuning-applies-next-connect");
  auto* bottom = stage.find<QLabel>("tuning-applies-next-connect-bottom");
  EXPECT_FALSE(top->isVisibleTo(&stage.window) || bottom->isVisibleTo(&stage.window));
  // Set before the click, because the click is what shows the card again with the new answer.
  stage.differs = true;  // as the controller answers for the new ports
  stage.click("port-8080");
  for (QLabel* label : {top, bottom}) {
    // The two labels have keys of their own but share one text and appear together.
    EXPECT_TRUE(label->isVisibleTo(&stage.window));
    EXPECT_EQ(label->text(), QStringLiteral("Applies from the next connection."));
  }
}

TEST(PerformanceCardWidget, UnknownCapabilitiesLeaveThePortsAndTheReset) {
  PerformanceInputs in = perfStageManual();
  in.capsKnown = false;
  in.caps = {};
  PerfStage stage(in);
  // A key that is not found counts as not shown, so the checks below pass both for a hidden
  // control and for one that was not built.
  auto shown = [&](const char* key) {
    auto* w = stage.find<QWidget>(key);
    return w && w->isVisibleTo(&stage.window);
  };
  EXPECT_TRUE(shown("port-443"));
  EXPECT_TRUE(shown("tuning-reset"));
  for (const char* key : {"transport-tcp", "maxConnections-tile", "tuning-halfConnection",
                          "tuning-compression", "tuning-qos", "tuning-additionalConnectionIntervalSec",
                          "tuning-connectionDisconnectSpanSec", "tuning-mtu", "tuning-mtu-recommended"})
    EXPECT_FALSE(shown(key)) << key;
  // The answer arrives: the knobs appear.
  stage.in.capsKnown = true;
  stage.in.caps = perfFixtureAllCaps();
  // No control was touched, so the new capabilities reach the card through this call.
  stage.card->show(stage.in);
  EXPECT_TRUE(shown("tuning-mtu") && shown("transport-tcp") && shown("tuning-mtu-recommended"));
}

TEST(PerformanceCardWidget, TheForegroundAndTheLanguageReachTheCard) {
  PerfStage stage(perfStageManual());
  int foregrounds = 0;
  stage.card->onForeground = [&] { ++foregrounds; };
  // The signal is sent by hand, so the test does not depend on the platform moving the focus.
  // Going inactive must not count; coming back must count once.
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(foregrounds, 1);
  stage.card->setLanguage("ro");
  // No new inputs are shown after setLanguage: the call itself has to put new texts on the labels
  // and buttons already there.
  EXPECT_EQ(stage.find<QLabel>("tcpPortsTitle")->text(), QStringLiteral("Porturi TCP"));
  EXPECT_EQ(stage.find<QPushButton>("tuning-mtu-use-recommended")->text(),
            QStringLiteral("Folosește ca MTU al tunelului"));
}

TEST(PerformanceCardWidget, MutedLinesFollowAChangeOfLook) {
  PerfStage stage(perfStageManual());
  auto* subtitle = stage.find<QLabel>("tcpPortsSubtitle");
  // Reads the palette anew at each call; a colour kept from before would hide a label that did not
  // follow the change.
  auto muted = [&] { return subtitle->palette().color(QPalette::WindowText).rgba(); };
  AppTheme::applyColors(kDarkColors);
  // Lets Qt deliver the events a palette change posts before the colour is read.
  QApplication::processEvents();
  EXPECT_EQ(muted(), kDarkColors.onSurfaceVariant);
  // Going to dark and then to light makes at least one of the two a real change, whichever look
  // the application started with.
  AppTheme::applyColors(kLightColors);
  QApplication::processEvents();
  EXPECT_EQ(muted(), kLightColors.onSurfaceVariant);
}

}  // namespace
}  // namespace qb::app
