// The kit's input widgets as a user meets them: typing into the integer
// field, moving the slider, the password's eye, the busy button.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/int_field.hpp"
#include "app/ui/kit/password_field.hpp"
#include "app/ui/kit/slider_tile.hpp"
#include "app/ui/kit/switch_button.hpp"

namespace qb::app {
namespace {

const AppLocalizations& en() { return lookupAppLocalizations("en"); }

// A window with the field and a second control to take the focus.
struct FieldWindow {
  // Declared first because the layout and the second button are made with its address; as its
  // children they are deleted with it.
  QWidget window;
  QVBoxLayout* column = new QVBoxLayout(&window);
  QPushButton* other = new QPushButton(QStringLiteral("other"), &window);

  // Puts the widget above the other button, shows the window and hands the widget back. The layout
  // makes it a child of the window, so the caller must not delete it. The window has to be active,
  // or the focus changes in the tests would not take place.
  template <class W>
  W* add(W* widget) {
    column->addWidget(widget);
    column->addWidget(other);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    return widget;
  }
};

TEST(IntFieldWidget, TypingShowsTheRangeErrorAndReportsOnlyAcceptedNumbers) {
  FieldWindow w;
  auto* field = w.add(
      new IntField(QStringLiteral("tuning-mtu"), QStringLiteral("MTU"), {5, {0, 10}, true, false, 0}, en()));
  EXPECT_EQ(w.window.findChild<IntField*>(QStringLiteral("tuning-mtu")), field);
  QSignalSpy changed(field, &IntField::changed);
  field->edit()->setFocus();
  // With the 5 selected, the first key replaces it; otherwise the typed digits would be added to
  // it.
  field->edit()->selectAll();
  QTest::keyClicks(field->edit(), QStringLiteral("12"));
  EXPECT_EQ(field->error(), QStringLiteral("Allowed: 0–10"));
  EXPECT_TRUE(field->hasError());
  // "1" alone was accepted on the way and reported; "12" was not.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toLongLong(), 1);
  // A sign cannot be typed at all.
  QTest::keyClicks(field->edit(), QStringLiteral("-"));
  EXPECT_EQ(field->text(), QStringLiteral("12"));
  // Leaving keeps the rejected text and its error.
  w.other->setFocus();
  QTest::qWait(10);
  EXPECT_EQ(field->text(), QStringLiteral("12"));
  EXPECT_TRUE(field->hasError());
  // A reset brings the stored value back and removes the error.
  field->update({6, {0, 10}, true, false, 1});
  EXPECT_EQ(field->text(), QStringLiteral("6"));
  EXPECT_FALSE(field->hasError());
  EXPECT_EQ(field->hint(), QStringLiteral("0–10"));
}

// `reportUnchanged` is on here, yet nothing is reported: a disabled field takes no keys, and its
// hint gives the reason instead of the range.
TEST(IntFieldWidget, ADisabledFieldSaysSoAndTakesNoInput) {
  FieldWindow w;
  auto* field = w.add(new IntField(QStringLiteral("tuning-mtu"), QStringLiteral("MTU"),
                                   {1400, {576, 1500}, false, true, 0}, en()));
  QSignalSpy changed(field, &IntField::changed);
  EXPECT_EQ(field->hint(), QStringLiteral("Not available on this device yet."));
  EXPECT_FALSE(field->edit()->isEnabled());
  QTest::keyClicks(field->edit(), QStringLiteral("9"));
  EXPECT_EQ(field->text(), QStringLiteral("1400"));
  EXPECT_EQ(changed.count(), 0);
}

// The slider counts in tenths and the tile reports whole numbers, and only when the rounded number
// changes: 76 is 7.6 and gives 8, while 82 is 8.2 and gives 8 again, so no second report follows.
TEST(SliderTileWidget, ReportsThePositionRoundedAndNothingWhileDisabled) {
  SliderTile tile({QStringLiteral("Connections"), QStringLiteral("Parallel TCP"), 4, {1, 32}, true});
  QSignalSpy changed(&tile, &SliderTile::changed);
  QSlider* slider = tile.findChild<QSlider*>(QStringLiteral("tuning-maxConnections"));
  ASSERT_NE(slider, nullptr);
  slider->setValue(76);  // 7.6 in the slider's tenths
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toLongLong(), 8);
  // Still on 8 between 7.5 and 8.4: reported once.
  slider->setValue(82);
  EXPECT_EQ(changed.count(), 1);
  tile.update({QStringLiteral("Connections"), QString(), 8, {1, 32}, false});
  EXPECT_EQ(tile.valueText(), QStringLiteral("8"));
  EXPECT_FALSE(slider->isEnabled());
  // Setting the value from code works on a disabled slider too, so the tile itself has to hold the
  // report back; 15.0 would otherwise be a new number.
  slider->setValue(150);
  EXPECT_EQ(changed.count(), 1);
}

TEST(PasswordFieldWidget, TheEyeShowsAndHidesThePasswordWithOneTooltip) {
  FieldWindow w;
  auto* field = w.add(new PasswordField(QStringLiteral("Password")));
  field->setEyeTooltip(QStringLiteral("Show password"));
  QAction* eye = field->findChild<QAction*>(QStringLiteral("eyeToggle"));
  ASSERT_NE(eye, nullptr);
  // The spaces at both ends are part of the password and must come back untrimmed.
  QTest::keyClicks(field->edit(), QStringLiteral("  s3cret "));
  EXPECT_EQ(field->text(), QStringLiteral("  s3cret "));
  EXPECT_TRUE(field->obscured());
  EXPECT_EQ(field->edit()->echoMode(), QLineEdit::Password);
  // The key changes with the icon's content, so comparing keys shows that the eye got another
  // picture without looking at pixels.
  const qint64 hiddenIcon = eye->icon().cacheKey();
  eye->trigger();
  EXPECT_FALSE(field->obscured());
  EXPECT_EQ(field->edit()->echoMode(), QLineEdit::Normal);
  EXPECT_NE(eye->icon().cacheKey(), hiddenIcon);
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Show password"));
  eye->trigger();
  EXPECT_TRUE(field->obscured());
  EXPECT_EQ(field->edit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Show password"));
}

// The field is never shown on screen, so the checks use `isVisibleTo(&field)`, which tells whether
// a label would show along with the field. Setting an error hides the hint, and an empty error
// brings it back.
TEST(TextFieldWidget, TheErrorTakesTheHintsPlaceAndTheLabelFloatsWithText) {
  TextField field(QStringLiteral("Username"));
  field.setHint(QStringLiteral("3–32 characters"));
  field.setMaxLength(32, true);
  EXPECT_FALSE(field.labelFloats());
  EXPECT_EQ(field.edit()->placeholderText(), QStringLiteral("Username"));
  field.setText(QStringLiteral("ana"));
  EXPECT_TRUE(field.labelFloats());
  EXPECT_EQ(field.counterText(), QStringLiteral("3/32"));
  field.setError(QStringLiteral("This username is taken."));
  EXPECT_FALSE(field.findChild<QLabel*>(QStringLiteral("fieldHint"))->isVisibleTo(&field));
  EXPECT_TRUE(field.findChild<QLabel*>(QStringLiteral("fieldError"))->isVisibleTo(&field));
  field.setError({});
  EXPECT_TRUE(field.findChild<QLabel*>(QStringLiteral("fieldHint"))->isVisibleTo(&field));
}

// The button can be pressed only when it is not busy and the page allows the action. The two are
// kept apart, so ending the call does not switch on a button the page turned off meanwhile.
TEST(BusyButtonWidget, BusyDisablesAndShowsTheSpinnerThenGivesBackThePagesState) {
  FieldWindow w;
  auto* button = w.add(new BusyButton(QStringLiteral("Log in")));
  button->setBusyLabel(QString::fromUtf8(en().text("busyWorking")));
  QSignalSpy clicked(button, &QPushButton::clicked);
  button->setBusy(true);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(button->spinner()->isVisible());
  EXPECT_TRUE(button->spinner()->spinning());
  // The busy label goes to the spinner as its accessible name; the button's own text stays "Log
  // in".
  EXPECT_EQ(button->spinner()->accessibleName(), QStringLiteral("Working…"));
  EXPECT_EQ(button->text(), QStringLiteral("Log in"));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 0);
  // The page turns the action off meanwhile: it stays off after the call.
  button->setActionEnabled(false);
  button->setBusy(false);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(button->spinner()->isVisible());
  button->setActionEnabled(true);
  EXPECT_TRUE(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
}

// The click switches it on and the Space key off again; each change is signalled once, which makes
// two.
TEST(SwitchWidget, AClickAndTheSpaceKeyToggleIt) {
  FieldWindow w;
  auto* toggle = w.add(new Switch);
  QSignalSpy toggled(toggle, &Switch::toggled);
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(toggle->isChecked());
  toggle->setFocus();
  QTest::keyClick(toggle, Qt::Key_Space);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(toggled.count(), 2);
}

}  // namespace
}  // namespace qb::app
