// The integer field's rules and the slider's rounding, without a display.

#include "app/ui/kit/int_field_model.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qb::app {
namespace {

const AppLocalizations& en() { return lookupAppLocalizations("en"); }
const AppLocalizations& ro() { return lookupAppLocalizations("ro"); }

// The third value is `enabled` and the last is `resetCount`, so fields start enabled and with no
// reset counted.
IntFieldConfig config(std::int64_t value, TuningRange range, bool reportUnchanged = false) {
  return {value, range, true, reportUnchanged, 0};
}

// `edited` returns the number to report, or nothing. 12 is above the range, and an empty text is
// rejected as well rather than read as 0, although 0 would be allowed. The next accepted text, 7,
// clears the error.
TEST(IntFieldModel, RejectedTextsShowTheRangeAndReportNothing) {
  IntFieldModel field(config(5, {0, 10}));
  EXPECT_EQ(field.edited("12"), std::nullopt);
  EXPECT_TRUE(field.showError());
  EXPECT_TRUE(field.invalid());
  EXPECT_EQ(field.errorText(en()), "Allowed: 0–10");
  EXPECT_EQ(field.errorText(ro()), "Permis: 0–10");
  EXPECT_EQ(field.edited(""), std::nullopt);
  EXPECT_EQ(field.errorText(en()), "Allowed: 0–10");
  EXPECT_EQ(field.edited("7"), 7);
  EXPECT_FALSE(field.showError());
  EXPECT_FALSE(field.invalid());
  EXPECT_EQ(field.errorText(en()), "");
}

// An empty result does not have to mean a rejected text: 1400 is valid but already stored, so only
// `showError` tells the two apart.
TEST(IntFieldModel, TheShownValueIsReportedAgainOnlyWhenAskedFor) {
  IntFieldModel quiet(config(1400, {576, 1500}, false));
  EXPECT_EQ(quiet.edited("1400"), std::nullopt);
  EXPECT_FALSE(quiet.showError());
  IntFieldModel mtu(config(1400, {576, 1500}, true));
  EXPECT_EQ(mtu.edited("1400"), 1400);
}

// Both `focusLost` and `update` return whether they replaced the text; false here means that "50",
// below 576, is still standing.
TEST(IntFieldModel, ARejectedTextStaysWithItsErrorWhenTheFocusLeaves) {
  IntFieldModel field(config(1400, {576, 1500}));
  field.edited("50");
  EXPECT_FALSE(field.focusLost());
  EXPECT_EQ(field.text(), "50");
  EXPECT_EQ(field.errorText(en()), "Allowed: 576–1500");
  // Nor does a new stored value replace it: the user is still correcting.
  EXPECT_FALSE(field.update(config(1300, {576, 1500})));
  EXPECT_EQ(field.text(), "50");
  EXPECT_TRUE(field.showError());
}

// The comparison is by number, not by text: "01500" reads 1500, the value now stored, so the
// leading zero stays.
TEST(IntFieldModel, AnAcceptedTextThatReadsTheStoredValueIsKept) {
  IntFieldModel field(config(1400, {576, 1500}));
  EXPECT_EQ(field.edited("01500"), 1500);
  EXPECT_FALSE(field.update(config(1500, {576, 1500})));
  EXPECT_EQ(field.text(), "01500");
  EXPECT_FALSE(field.focusLost());
  EXPECT_EQ(field.text(), "01500");
}

TEST(IntFieldModel, TheStoredValueComesBackWhenTheOwnerStoresAnother) {
  // The owner clamps elsewhere: the field reported 9, the owner keeps 8.
  IntFieldModel field(config(5, {0, 10}));
  EXPECT_EQ(field.edited("9"), 9);
  // The stored value moved from 5 to 8 and the accepted "9" does not read 8, so the text is
  // replaced.
  EXPECT_TRUE(field.update(config(8, {0, 10})));
  EXPECT_EQ(field.text(), "8");
  // The owner does not store the reported value: the focus loss restores it.
  EXPECT_EQ(field.edited("3"), 3);
  EXPECT_TRUE(field.focusLost());
  EXPECT_EQ(field.text(), "8");
}

// A changed `resetCount` wins even over a rejected text, which a plain update leaves alone.
TEST(IntFieldModel, AResetReplacesAnyTextAndClearsTheError) {
  IntFieldModel field(config(5, {0, 10}));
  field.edited("12");
  IntFieldConfig reset = config(6, {0, 10});
  reset.resetCount = 1;
  EXPECT_TRUE(field.update(reset));
  EXPECT_EQ(field.text(), "6");
  EXPECT_FALSE(field.showError());
  EXPECT_FALSE(field.invalid());
  // The same count again is no reset.
  field.edited("4");
  // Neither the count nor the stored 6 differs from the last update, so the typed "4" stays.
  EXPECT_FALSE(field.update(reset));
  EXPECT_EQ(field.text(), "4");
}

TEST(IntFieldModel, TheHintSaysTheRangeOrThatTheKnobIsMissing) {
  IntFieldModel enabled(config(5, {576, 1500}));
  EXPECT_EQ(enabled.hintText(en()), "576–1500");
  EXPECT_EQ(enabled.hintText(ro()), "576–1500");
  IntFieldConfig off = config(5, {576, 1500});
  off.enabled = false;
  IntFieldModel disabled(off);
  EXPECT_EQ(disabled.hintText(en()), "Not available on this device yet.");
  EXPECT_EQ(disabled.hintText(ro()), "Încă nu este disponibil pe acest dispozitiv.");
}

// The last two rows stand on either side of the limit: twenty nines do not fit into 64 bits, while
// INT64_MAX itself is still accepted. Signs, spaces and a decimal point are refused rather than
// skipped.
TEST(IntFieldModel, OnlyDigitsAreAWholeNumber) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {{"", std::nullopt},
                        {"0", 0},
                        {"007", 7},
                        {"-1", std::nullopt},
                        {"+1", std::nullopt},
                        {" 1", std::nullopt},
                        {"1 ", std::nullopt},
                        {"1.5", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(parseWholeNumber(c.text), c.number) << c.text;
  // A number beyond 64 bits is text that is not accepted, not a crash.
  IntFieldModel field(config(5, {0, 10}));
  EXPECT_EQ(field.edited("99999999999999999999"), std::nullopt);
  EXPECT_TRUE(field.showError());
}

// A half goes up, so 7.5 gives 8. Results are held to the range: 0.2 gives 1 and 40.0 gives 32.
// NaN has no nearest number, and converting it to an integer is undefined in C++, so it must end
// at the lower limit, 1.
TEST(SliderValue, RoundsThePositionToTheNearestWholeNumberInRange) {
  const TuningRange range{1, 32};
  struct Case {
    double position;
    std::int64_t value;
  };
  const Case cases[] = {{7.6, 8}, {7.4, 7}, {7.5, 8}, {1.0, 1}, {0.2, 1}, {31.7, 32}, {40.0, 32}, {NAN, 1}};
  for (const auto& c : cases) EXPECT_EQ(sliderValue(c.position, range), c.value) << c.position;
}

}  // namespace
}  // namespace qb::app
