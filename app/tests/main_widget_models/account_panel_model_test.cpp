// The account panel's and banner's labels, colours and facts, with absurd
// counts and dates from the service.

#include "app/ui/main/account_panel_model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/tests/main_widget_models/model_texts.hpp"

namespace qb::app {
namespace {

using namespace std::chrono;

// The tests read local times in UTC.
class AccountPanelModel : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, so the old value is put aside before UTC replaces it. The C
  // library takes up the new zone at tzset. Without this the times expected below would hold only
  // on a machine that runs in UTC.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv runs, as the text getenv points at may change or go away with the next
    // change of the environment.
    if (tz) _saved = tz;
    _had = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A TZ that was absent is removed again rather than set to an empty text, so later tests in the
  // process see the zone they started with.
  void TearDown() override {
    if (_had)
      ::setenv("TZ", _saved.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string _saved;
  // Tells a TZ set to an empty text from one that was not set; _saved is empty in both cases.
  bool _had = false;
};

TEST_F(AccountPanelModel, StatusLabelsAndColours) {
  struct Case {
    AccountStatus status;
    const char* english;
    const char* romanian;
    std::uint32_t color;
    bool notActive;
  };
  // Colours are 0xAARRGGBB, opaque here. Expired and inactive share their red and are the two that
  // say the account is not active. Unknown does not say so: a status that could not be read is no
  // proof of an ended account.
  const Case cases[] = {
      {AccountStatus::active, "Active", "Activ", 0xFF2E7D32, false},
      {AccountStatus::nearExpiration, "Expires soon", "Expiră curând", 0xFFB7791F, false},
      {AccountStatus::expired, "Expired", "Expirat", 0xFFB42318, true},
      {AccountStatus::inactive, "Inactive", "Inactiv", 0xFFB42318, true},
      {AccountStatus::unknown, "Unknown", "Necunoscut", 0xFF4B5560, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accountStatusLabel(en(), c.status), c.english);
    EXPECT_EQ(accountStatusLabel(ro(), c.status), c.romanian);
    EXPECT_EQ(accountStatusColor(c.status), c.color);
    // In the light look the pill takes the status colour unchanged; the dark look mixes it with
    // white, as worked out below.
    EXPECT_EQ(accountPillColor(c.status, ColorScheme::light), c.color);
    EXPECT_EQ(accountBannerSaysNotActive(c.status), c.notActive);
  }
  // On a dark look 40 % towards white: 0x2E + (0xFF − 0x2E) × 0.4 ≈ 0x82.
  EXPECT_EQ(accountPillColor(AccountStatus::active, ColorScheme::dark), 0xFF82B184u);
}

// The open sessions are held between 0 and 999 while the plan's devices print as they came. The
// fact takes the status colour once the sessions reach the devices: 5 of 5 is full, 2 of 5 is not.
TEST_F(AccountPanelModel, DevicesClampTheOpenSessionsAndTakeTheStatusColourWhenFull) {
  struct Case {
    std::int64_t sessions;
    std::int64_t devices;
    bool compact;
    const char* text;
    bool coloured;
  };
  // The two ends of the 64-bit range must clamp without overflow. A plan with 0 devices still
  // counts as known and gives "999/0", already full.
  const Case cases[] = {
      {1500, 5, false, "999/5 devices", true},
      {2, 5, false, "2/5 devices", false},
      {5, 5, true, "5/5", true},
      {-3, 5, false, "0/5 devices", false},
      {std::numeric_limits<std::int64_t>::min(), 5, false, "0/5 devices", false},
      {std::numeric_limits<std::int64_t>::max(), 0, true, "999/0", true},
  };
  for (const auto& c : cases) {
    AccountInfo info;
    info.sessions = c.sessions;
    info.planDevices = c.devices;
    const auto fact = panelDevicesFact(en(), info, c.compact);
    // Stops the test here when no fact came back, since the lines below read through the optional.
    ASSERT_TRUE(fact) << c.sessions;
    EXPECT_EQ(fact->text, c.text);
    EXPECT_EQ(fact->statusColoured, c.coloured) << c.sessions;
  }
  AccountInfo info;
  info.sessions = 2;
  EXPECT_FALSE(panelDevicesFact(en(), info, false)) << "no plan devices, no fact";
  info.planDevices = 3;
  EXPECT_EQ(panelDevicesFact(ro(), info, false)->text, "2/3 dispozitive");
}

// A speed is missing for two reasons: the plan gives none, or the panel is compact. The last line
// has a known speed of 100, so there the compact flag alone removes it.
TEST_F(AccountPanelModel, SpeedOnlyWhenKnownAndNotCompact) {
  AccountInfo info;
  EXPECT_FALSE(panelSpeedText(info, false));
  info.planMbpsDown = 100;
  EXPECT_EQ(panelSpeedText(info, false), "100 Mb/s");
  EXPECT_FALSE(panelSpeedText(info, true));
}

TEST_F(AccountPanelModel, ValidityIsTheDateOrTheRawTextAsItCame) {
  AccountInfo info;
  // The raw text is written differently from the expected 07.03.2026, so a match proves that the
  // parsed date was used and not this text.
  info.expirationRaw = "Mar 7 2026";
  info.expiration = 2026y / March / 7;
  EXPECT_EQ(accountValidityText(en(), info), "Valid until 07.03.2026");
  EXPECT_EQ(accountValidityText(ro(), info), "Valabil până la 07.03.2026");
  auto fact = panelExpiryFact(en(), info);
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->text, "07.03.2026");
  EXPECT_EQ(fact->accessible, "Valid until 07.03.2026");
  EXPECT_TRUE(fact->dated);
  // A date far off prints as it is, from its own fields.
  info.expiration = year(32767) / December / 31;
  // 32767 is the largest year std::chrono::year can hold, and its five digits must come out whole.
  EXPECT_EQ(panelExpiryFact(en(), info)->text, "31.12.32767");
  info.expiration.reset();
  info.expirationRaw = "lifetime";
  EXPECT_EQ(accountValidityText(en(), info), "lifetime");
  fact = panelExpiryFact(en(), info);
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->text, "lifetime");
  EXPECT_FALSE(fact->dated);
  info.expirationRaw.clear();
  // With neither date nor raw text the two functions differ: the validity text is empty, while the
  // panel gets no fact at all.
  EXPECT_EQ(accountValidityText(en(), info), "");
  EXPECT_FALSE(panelExpiryFact(en(), info));
}

TEST_F(AccountPanelModel, StaleLineToTheMinuteEvenForTimesFarOff) {
  AccountInfo info;
  // The 59.999 seconds are cut off, not rounded: the line reads 14:07, not 14:08. The hour is
  // right because the fixture makes local time UTC.
  info.checkedAt = AccountInfo::Time(sys_days(2026y / March / 5) + 14h + 7min + 59s + 999ms);
  EXPECT_EQ(accountStaleLine(en(), info), "Last checked 05.03.2026 14:07");
  EXPECT_EQ(accountStaleLine(ro(), info), "Verificat ultima dată 05.03.2026 14:07");
  // Past the clock's nanoseconds (year 2262): still the right date.
  info.checkedAt = AccountInfo::Time(sys_days(9999y / December / 31) + 23h + 59min);
  EXPECT_EQ(accountStaleLine(en(), info), "Last checked 31.12.9999 23:59");
}

TEST_F(AccountPanelModel, GroupLabelNamesThePlanWhenKnown) {
  AccountInfo info;
  info.status = AccountStatus::nearExpiration;
  EXPECT_EQ(accountPanelLabel(en(), info), "Expires soon");
  // A substitution that read its own output again would turn this name's {status} into the status
  // and give "Subscription Plus Expires soon, Expires soon".
  info.planName = "Plus {status}";
  EXPECT_EQ(accountPanelLabel(en(), info), "Subscription Plus {status}, Expires soon")
      << "a name is put in as it is, never read as a pattern";
  EXPECT_EQ(accountPanelLabel(ro(), info), "Abonament Plus {status}, Expiră curând");
}

}  // namespace
}  // namespace qb::app
