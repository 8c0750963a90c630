// The connect button's geometry, colours, pulse control and label, and the
// connected-for line's text.

#include "app/ui/main/connect_button_model.hpp"

#include <gtest/gtest.h>

#include "app/tests/main_widget_models/model_texts.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;

// Lengths are given for a diameter of 188 and scale by diameter / 188. At 94 the factor is one
// half: border 6 becomes 3, icon 76 becomes 38, and the square 236 becomes 118.
TEST(ConnectButtonGeometry, ScalesEveryLengthWithTheDiameter) {
  struct Case {
    // The square is the diameter plus a scaled 48, and the ring grows from the button's edge by a
    // scaled 22. At 188 half the square is 118, which holds the ring at its widest: radius 116
    // plus half of a centred stroke of 3 is 117.5.
    double diameter, border, icon, square, ringFrom, ringTo;
  };
  const Case cases[] = {
      {188, 6, 76, 236, 94, 116},
      {94, 3, 38, 118, 47, 58},
      {96, 96 * 6 / 188.0, 96 * 76 / 188.0, 96 + 96 * 48 / 188.0, 48, 48 + 96 * 22 / 188.0},
      // A diameter below zero draws nothing rather than a negative circle.
      {-10, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto g = connectButtonGeometry(c.diameter);
    EXPECT_DOUBLE_EQ(g.border, c.border) << c.diameter;
    EXPECT_DOUBLE_EQ(g.icon, c.icon) << c.diameter;
    EXPECT_DOUBLE_EQ(g.square, c.square) << c.diameter;
    EXPECT_DOUBLE_EQ(g.ringRadius(0), c.ringFrom) << c.diameter;
    EXPECT_DOUBLE_EQ(g.ringRadius(1), c.ringTo) << c.diameter;
  }
  const auto g = connectButtonGeometry(188);
  // Halfway through its round the ring has covered half of its way: 94 + 22 × 0.5 = 105.
  EXPECT_DOUBLE_EQ(g.ringRadius(0.5), 105);
  EXPECT_DOUBLE_EQ(g.ringRadius(7), 116) << "progress beyond 1 stays at the ring's end";
  EXPECT_DOUBLE_EQ(g.ringStroke, 3);
  EXPECT_DOUBLE_EQ(g.shadowOffset, 8);
  EXPECT_DOUBLE_EQ(g.haloSpread, 10);
}

// The ring's opacity falls in a straight line from 0.6 to 0. The easing is 1 − (1 − t)³, so at
// half the time it has already done 1 − 0.125 = 0.875 of the change.
TEST(ConnectButtonPulse, RingFadesOutAndSizeChangeEasesOut) {
  EXPECT_DOUBLE_EQ(pulseRingOpacity(0), 0.6);
  EXPECT_DOUBLE_EQ(pulseRingOpacity(0.5), 0.3);
  EXPECT_DOUBLE_EQ(pulseRingOpacity(1), 0);
  EXPECT_DOUBLE_EQ(easeOutCubic(0), 0);
  EXPECT_DOUBLE_EQ(easeOutCubic(1), 1);
  EXPECT_DOUBLE_EQ(easeOutCubic(0.5), 0.875);
}

TEST(ConnectButtonPulse, RunsExactlyWhileConnectingOrReconnecting) {
  struct Case {
    VpnState state;
    bool busy;
  };
  // Disconnecting is a passing state too, yet it does not pulse.
  const Case cases[] = {{VpnState::disconnected, false},  {VpnState::connecting, true},
                        {VpnState::connected, false},     {VpnState::reconnecting, true},
                        {VpnState::disconnecting, false}, {VpnState::error, false}};
  for (const auto& c : cases) EXPECT_EQ(connectButtonBusy(c.state), c.busy) << name(c.state);
  // The first argument says whether the pulse should run, the second whether it runs now. A status
  // update in the middle of a connection gives keep, so the ring does not jump back to its start.
  EXPECT_EQ(pulseStep(true, false), PulseStep::start);
  EXPECT_EQ(pulseStep(true, true), PulseStep::keep);
  EXPECT_EQ(pulseStep(false, true), PulseStep::stopAndReset);
  EXPECT_EQ(pulseStep(false, false), PulseStep::none);
}

TEST(ConnectButtonColors, TheStateGivesRingFillAndShadow) {
  const auto connected = connectButtonColors(VpnState::connected, ColorScheme::light);
  EXPECT_EQ(connected.ring, 0xFF88B73Eu);
  EXPECT_EQ(connected.fill, 0xFF2E7D32u);
  // The alpha byte is 0.35 × 255 = 89.25, cut to 89 or 0x59, over the same green as the ring.
  EXPECT_EQ(connected.shadow, 0x5988B73Eu) << "35 % of the green";
  EXPECT_DOUBLE_EQ(connected.shadowBlur, 36);
  // The busy ring is the same yellow in both looks, while the fill and the error ring come from
  // the theme, so these are compared with its fields and not with fixed numbers.
  for (const auto scheme : {ColorScheme::light, ColorScheme::dark}) {
    const ThemeColors& c = themeColors(scheme);
    const auto busy = connectButtonColors(VpnState::reconnecting, scheme);
    EXPECT_EQ(busy.ring, 0xFFF5C518u);
    EXPECT_EQ(busy.fill, c.surface);
    EXPECT_EQ(busy.shadow, 0x14000000u) << "black at 8 %";
    EXPECT_DOUBLE_EQ(busy.shadowBlur, 18);
    EXPECT_EQ(connectButtonColors(VpnState::error, scheme).ring, c.error);
  }
  EXPECT_EQ(connectButtonColors(VpnState::disconnected, ColorScheme::dark).ring, 0xFF2A3650u);
  EXPECT_EQ(connectButtonColors(VpnState::disconnecting, ColorScheme::light).ring, 0xFFD5DBE3u);
  EXPECT_EQ(connectIconColor(VpnState::connected, true, ColorScheme::light), 0xFFFFFFFFu);
  EXPECT_EQ(connectIconColor(VpnState::disconnected, true, ColorScheme::dark), kDarkColors.onSurface);
  // The mask clears the alpha byte and 0x66 takes its place: 0.4 × 255 = 102. The colour itself
  // stays as it was.
  EXPECT_EQ(connectIconColor(VpnState::disconnected, false, ColorScheme::light),
            (kLightColors.onSurfaceVariant & 0x00FFFFFFu) | 0x66000000u)
      << "faded to 40 % when disabled";
}

// The state decides first and the held kill switch second, which is why a connecting session with
// the hold set still offers Disconnect. An attempt under way, a live session and one that is
// closing share that label.
TEST(ConnectButtonLabel, FirstRuleThatHoldsInBothLanguages) {
  struct Case {
    VpnState state;
    bool held;
    const char* english;
    const char* romanian;
  };
  const Case cases[] = {
      {VpnState::disconnected, false, "Connect", "Conectează"},
      {VpnState::error, false, "Connect", "Conectează"},
      {VpnState::error, true, "Reconnect", "Reconectează"},
      // The hold counts only after an error.
      {VpnState::disconnected, true, "Connect", "Conectează"},
      {VpnState::connecting, true, "Disconnect", "Deconectează"},
      {VpnState::connected, false, "Disconnect", "Deconectează"},
      {VpnState::reconnecting, false, "Disconnect", "Deconectează"},
      {VpnState::disconnecting, false, "Disconnect", "Deconectează"},
  };
  for (const auto& c : cases) {
    VpnStatus status;
    status.state = c.state;
    status.killSwitchHeld = c.held;
    EXPECT_EQ(connectButtonLabel(en(), status), c.english) << name(c.state);
    EXPECT_EQ(connectButtonLabel(ro(), status), c.romanian) << name(c.state);
  }
}

// The elapsed time is cut to whole seconds, so 999 ms reads as zero. Hours do not roll over into
// days: 36 h and 5 s is 36:00:05, and three digits appear from 100 hours on.
TEST(ConnectedFor, ReadsTheElapsedTimeWithUnlimitedHours) {
  const VpnStatus::Time now{std::chrono::milliseconds(1'766'200'000'000)};
  struct Case {
    std::chrono::milliseconds ago;
    const char* text;
  };
  const Case cases[] = {
      {5s, "Connected for 00:00:05"},
      {1h + 2min + 3s, "Connected for 01:02:03"},
      {36h + 5s, "Connected for 36:00:05"},
      {100h, "Connected for 100:00:00"},
      {999ms, "Connected for 00:00:00"},
      // The clock moved back: a start in the future.
      {-3h, "Connected for 00:00:00"},
  };
  // The start is now minus the row's age, so the age of −3 h puts it three hours ahead of now and
  // the text stays at zero.
  for (const auto& c : cases) EXPECT_EQ(connectedForText(en(), now - c.ago, now), c.text) << c.ago.count();
  EXPECT_EQ(connectedForText(ro(), now - 36h - 5s, now), "Conectat de 36:00:05");
  // The farthest times a status may carry: no overflow, hours keep all
  // their digits.
  const VpnStatus::Time first{std::chrono::milliseconds(-VpnStatus::kMaxTimeMs)};
  const VpnStatus::Time last{std::chrono::milliseconds(VpnStatus::kMaxTimeMs)};
  // The span is 4.8 billion hours, about 1.7 × 10^16 ms. That fits 64 bits as milliseconds but not
  // as nanoseconds, and the hours alone are more than 32 bits can hold.
  EXPECT_EQ(connectedForText(en(), first, last), "Connected for 4800000000:00:00");
  // The same two times swapped give a span just as large below zero, which must end at zero and
  // not wrap.
  EXPECT_EQ(connectedForText(en(), last, first), "Connected for 00:00:00");
}

}  // namespace
}  // namespace qb::app
