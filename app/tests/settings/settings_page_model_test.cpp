/*
 * Checks how the settings page's rows change the stored record and how records and facts become
 * the texts and choices it shows, all without a widget. A change is a function from one
 * AppSettings to the next, so the tests run it on a record and compare the whole result. The
 * latency and proxy texts are checked on their own first, then settingsPageOf is checked for
 * putting rows together from one SettingsPageInputs. Each test builds its own inputs, so their
 * order does not matter.
 */
#include "app/ui/settings/settings_page_model.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/about/app_version.hpp"

namespace qb::app {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const AppLocalizations& settingsModelEn() { return lookupAppLocalizations("en"); }

// A record where every field differs from its default, so that a change
// that writes more than its own field shows.
AppSettings settingsModelFull() {
  // A field added to AppSettings needs a line here too, or a change that wrongly resets it to its
  // default would go unnoticed.
  AppSettings s;
  s.server = ServerChoice::buc2;
  s.killSwitch = true;
  s.publicDns = true;
  s.autoConnect = true;
  s.proxyHostPort = "10.0.0.1:3128";
  s.proxyUser = "bob";
  s.proxyFallbackDirect = false;
  s.proxyAutoDetect = false;
  s.localeCode = "ro";
  s.autoTuning = false;
  s.manualTuning.mtu = 1300;
  s.manualMtuSet = true;
  s.manualPorts = {443, 80};
  s.manualTransports = {"tcp"};
  s.manualWssCdn = true;
  return s;
}

TEST(SettingsPageModel, EachRowWritesExactlyItsField) {
  struct Case {
    const char* name;
    SettingsChange change;
    std::function<void(AppSettings&)> expected;
  };
  // Each row pairs a change with the same edit made by hand. Both start from equal records, so a
  // stray write to another compared field makes them differ.
  const Case cases[] = {
      {"kill switch off", settingsSwitchChange(SettingsSwitch::killSwitch, false),
       [](AppSettings& s) { s.killSwitch = false; }},
      {"public dns off", settingsSwitchChange(SettingsSwitch::publicDns, false),
       [](AppSettings& s) { s.publicDns = false; }},
      {"fallback on", settingsSwitchChange(SettingsSwitch::proxyFallbackDirect, true),
       [](AppSettings& s) { s.proxyFallbackDirect = true; }},
      {"auto-detect on", settingsSwitchChange(SettingsSwitch::proxyAutoDetect, true),
       [](AppSettings& s) { s.proxyAutoDetect = true; }},
      {"auto-connect off", settingsSwitchChange(SettingsSwitch::autoConnect, false),
       [](AppSettings& s) { s.autoConnect = false; }},
      {"server automatic", chooseServerChange(ServerChoice::automatic),
       [](AppSettings& s) { s.server = ServerChoice::automatic; }},
      {"server 1", chooseServerChange(ServerChoice::buc1),
       [](AppSettings& s) { s.server = ServerChoice::buc1; }},
      {"language system", chooseLanguageChange(std::nullopt), [](AppSettings& s) { s.localeCode.reset(); }},
      {"language en", chooseLanguageChange("en"), [](AppSettings& s) { s.localeCode = "en"; }},
  };
  for (const auto& c : cases) {
    const AppSettings before = settingsModelFull();
    AppSettings expected = before;
    c.expected(expected);
    EXPECT_EQ(c.change(before), expected) << c.name;
  }
  // On a default record each switch turned the other way.
  const std::pair<SettingsSwitch, bool AppSettings::*> fields[] = {
      {SettingsSwitch::killSwitch, &AppSettings::killSwitch},
      {SettingsSwitch::publicDns, &AppSettings::publicDns},
      {SettingsSwitch::proxyFallbackDirect, &AppSettings::proxyFallbackDirect},
      {SettingsSwitch::proxyAutoDetect, &AppSettings::proxyAutoDetect},
      {SettingsSwitch::autoConnect, &AppSettings::autoConnect},
  };
  // The full record above turns each switch away from its set value; this goes the other way, from
  // the default. Together they show that a change writes the value it is given in both directions.
  for (const auto& [row, field] : fields) {
    const AppSettings before;
    AppSettings expected = before;
    expected.*field = !(before.*field);
    EXPECT_EQ(settingsSwitchChange(row, !(before.*field))(before), expected) << settingsSwitchKey(row);
  }
}

TEST(SettingsPageModel, TwoQuickChangesCompose) {
  const AppSettings start;
  // The second change gets the first one's result. If a change wrote onto a record captured when
  // it was made, killSwitch would be lost at the next step.
  const AppSettings once = settingsSwitchChange(SettingsSwitch::killSwitch, true)(start);
  const AppSettings twice = chooseServerChange(ServerChoice::buc1)(once);
  EXPECT_TRUE(twice.killSwitch);
  EXPECT_EQ(twice.server, ServerChoice::buc1);
}

TEST(SettingsPageModel, LatencyLines) {
  const auto& en = settingsModelEn();
  const auto& ro = lookupAppLocalizations("ro");
  using Entry = std::optional<std::optional<microseconds>>;
  struct Case {
    // Two levels of optional: an empty outer one means no measurement and gives no text, an empty
    // inner one means measured without an answer, and a value is the time.
    Entry entry;
    const char* en;
    const char* ro;
  };
  const Case cases[] = {
      {std::nullopt, "", ""},
      {Entry(std::optional<microseconds>()), "unreachable", "indisponibil"},
      {Entry(microseconds(999)), "0 ms", "0 ms"},
      {Entry(microseconds(1000)), "1 ms", "1 ms"},
      {Entry(microseconds(12999)), "12 ms", "12 ms"},
      {Entry(microseconds(0)), "0 ms", "0 ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latencyLine(c.entry, en), c.en);
    EXPECT_EQ(latencyLine(c.entry, ro), c.ro);
  }
  // The view state's map: missing, no answer, a time.
  ServerLatencies latencies{{"buc-1", std::nullopt}, {"buc-2", milliseconds(37)}};
  EXPECT_EQ(latencyLineOf(latencies, "buc-1", en), "unreachable");
  EXPECT_EQ(latencyLineOf(latencies, "buc-2", en), "37 ms");
  // A server missing from the map reads like an empty outer optional, while buc-1 above is present
  // without a time and reads as unreachable.
  EXPECT_EQ(latencyLineOf({}, "buc-2", en), "");
}

TEST(SettingsPageModel, ProxyRowTexts) {
  const auto& en = settingsModelEn();
  const ActiveProxy lane{"proxy.lan:8080", "environment", false};
  // A proxy the user stored wins over a detected one. With none stored the detected one is named,
  // and with neither the row explains when a proxy is needed.
  EXPECT_EQ(proxyRowSubtitle("10.0.0.1:3128", lane, en), "10.0.0.1:3128");
  EXPECT_EQ(proxyRowSubtitle("", lane, en), "Auto-detected: proxy.lan:8080 (environment)");
  EXPECT_EQ(proxyRowSubtitle("", std::nullopt, en), "Only needed if your network requires an HTTP proxy.");
  // The sentence is translated, but the source word comes from the proxy record as it is.
  EXPECT_EQ(proxyRowSubtitle("", lane, lookupAppLocalizations("ro")),
            "Detectat automat: proxy.lan:8080 (environment)");
}

TEST(SettingsPageModel, LayoutSwitchesAt840) {
  // The limit itself counts as wide: 840 is wide, 839 is not.
  EXPECT_TRUE(settingsWide(840));
  EXPECT_TRUE(settingsWide(1200));
  EXPECT_FALSE(settingsWide(839));
  EXPECT_FALSE(settingsWide(0));
}

TEST(SettingsPageModel, WithoutAccountFactsOnlyTheAlwaysRows) {
  const auto view = settingsPageOf(SettingsPageInputs{}, settingsModelEn());
  EXPECT_FALSE(view.banner);
  EXPECT_FALSE(view.sessionsLine);
  EXPECT_FALSE(view.lastCheckedLine);
  EXPECT_FALSE(view.update);
  // Built from appVersionText(), so a new version number does not break the test.
  EXPECT_EQ(view.versionLine, "Version " + appVersionText());
  EXPECT_EQ(view.servers.size(), 3u);
  EXPECT_EQ(view.servers[0].title, "Automatic (best available)");
  EXPECT_TRUE(view.servers[0].selected);
  EXPECT_EQ(view.servers[1].subtitle, "");
  EXPECT_TRUE(view.languages[0].selected);  // "System" with no code stored
}

TEST(SettingsPageModel, AccountRowsAndUpdateTarget) {
  SettingsPageInputs in;
  AccountInfo account;
  account.sessions = 3;
  account.checkedAt = AccountInfo::Time(std::chrono::hours(24 * 365 * 50));
  in.account = account;
  auto view = settingsPageOf(in, settingsModelEn());
  EXPECT_TRUE(view.banner);
  EXPECT_EQ(view.sessionsLine, "Open sessions: 3");
  ASSERT_TRUE(view.lastCheckedLine);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // time after it open.
  EXPECT_EQ(view.lastCheckedLine->rfind("Last checked ", 0), 0u);
  EXPECT_FALSE(view.update) << "no update announced";

  struct Case {
    std::optional<std::string> url;
    bool target;
  };
  const Case cases[] = {
      {"https://example.org/get", true},
      {"http://example.org/", true},
      {"ftp://example.org/get", false},
      {"https://", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    in.account->updateAvailable = true;
    in.account->updateUrl = c.url;
    view = settingsPageOf(in, settingsModelEn());
    EXPECT_EQ(view.update.has_value(), c.target) << c.url.value_or("none");
  }
}

TEST(SettingsPageModel, ChoicesFollowTheRecord) {
  SettingsPageInputs in;
  in.settings = settingsModelFull();
  in.latencies = {{"buc-1", milliseconds(5)}};
  const auto view = settingsPageOf(in, lookupAppLocalizations("ro"));
  // Servers come as automatic, buc1, buc2 and languages as system, Romanian, English; the indexes
  // below rely on that order.
  EXPECT_FALSE(view.servers[0].selected);
  EXPECT_TRUE(view.servers[2].selected);
  EXPECT_EQ(view.servers[1].subtitle, "5 ms");
  EXPECT_EQ(view.servers[1].title, builtinServerLabel(ServerChoice::buc1));
  EXPECT_TRUE(view.languages[1].selected);
  EXPECT_EQ(view.languages[1].title, "Română");
  // Languages keep their own names: this one stays "English" on a Romanian page.
  EXPECT_EQ(view.languages[2].title, "English");
  // An ASSERT, since the lines below index into the list and a shorter one would be read past its
  // end.
  ASSERT_EQ(view.connection.size(), std::size(kSettingsSwitches));
  EXPECT_EQ(view.connection[0].title, "Kill switch");
  EXPECT_TRUE(view.connection[0].on);
  EXPECT_FALSE(view.connection[2].on);  // the fallback, off in the record
  EXPECT_EQ(view.connection[1].subtitle, "");
  EXPECT_EQ(view.proxySubtitle, "10.0.0.1:3128");
}

}  // namespace
}  // namespace qb::app
