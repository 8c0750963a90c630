/*
 * Pins the table of support sources: its rows and their order, the rows each platform variant
 * gets, the lookup by id and the labels in both languages. The expected data is written out here
 * by hand, so a change to the table has to be made in both places. A variant gets its own logs
 * first and then the same nine state sources, which is why the expected lists are built from one
 * shared list.
 */
#include "qb_core/support/support_sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

// Copies the ids into strings so that whole lists can be compared, order included.
std::vector<std::string> sourceIdsOf(const std::vector<SupportSource>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.emplace_back(r.id);
  return ids;
}

// The state sources in table order. They are the same for each variant, so a new state source has
// to be added here as well as in the full table below.
const std::vector<std::string> kStateIds = {"history",     "auto-journal", "auto-intent",
                                            "auto-ledger", "settings",     "device",
                                            "network",     "status",       "versions"};

// The list comes in by value, so the state ids are appended to the function's own copy behind the
// log ids.
std::vector<std::string> withStates(std::vector<std::string> logs) {
  logs.insert(logs.end(), kStateIds.begin(), kStateIds.end());
  return logs;
}

// Compares each field of each row, so a row that is added, dropped, moved or edited fails the
// test.
TEST(SupportSources, TheWholeTableExactly) {
  struct Row {
    const char* id;
    const char* key;
    std::int64_t cap;
    SupportSourceKind kind;
    const char* extension;
    const char* english;
    const char* romanian;
  };
  using K = SupportSourceKind;
  // Eleven log rows come first, then nine state rows. Each log has a cap above zero, from 524288
  // (512 * 1024) to 4194304 (4 * 1024 * 1024), while state rows have 0. The extension is log
  // except for android-logcat, which has txt.
  const Row rows[] = {
      {"app", "supportDiagSrcApp", 2097152, K::log, "log", "App log", "Jurnalul aplicației"},
      {"apple-app", "supportDiagSrcAppleApp", 2097152, K::log, "log", "VPN app log",
       "Jurnalul aplicației VPN"},
      {"tunnel", "supportDiagSrcTunnel", 4194304, K::log, "log", "VPN tunnel log", "Jurnalul tunelului VPN"},
      {"tunnel-sysex", "supportDiagSrcTunnelSysex", 4194304, K::log, "log", "VPN system extension log",
       "Jurnalul extensiei de sistem VPN"},
      {"android-engine", "supportDiagSrcAndroidEngine", 4194304, K::log, "log", "VPN engine log",
       "Jurnalul motorului VPN"},
      {"android-logcat", "supportDiagSrcAndroidLogcat", 1048576, K::log, "txt", "System log of the app",
       "Jurnalul de sistem al aplicației"},
      {"helper", "supportDiagSrcHelper", 4194304, K::log, "log", "VPN service log",
       "Jurnalul serviciului VPN"},
      {"vpnclient", "supportDiagSrcVpnclient", 2097152, K::log, "log", "VPN client log",
       "Jurnalul clientului VPN"},
      {"store-plugin", "supportDiagSrcStorePlugin", 4194304, K::log, "log", "VPN plug-in log",
       "Jurnalul modulului VPN"},
      {"store-control", "supportDiagSrcStoreControl", 524288, K::log, "log", "VPN control log",
       "Jurnalul de control VPN"},
      {"store-causal", "supportDiagSrcStoreCausal", 1048576, K::log, "log", "Connection trace",
       "Traseul conexiunii"},
      {"history", "supportDiagSrcHistory", 0, K::state, "log", "Connection history",
       "Istoricul conexiunilor"},
      {"auto-journal", "supportDiagSrcAutoJournal", 0, K::state, "log", "Automatic's decisions",
       "Deciziile modului Automat"},
      {"auto-intent", "supportDiagSrcAutoIntent", 0, K::state, "log", "Automatic's current choice",
       "Alegerea curentă a modului Automat"},
      {"auto-ledger", "supportDiagSrcAutoLedger", 0, K::state, "log", "Test data used",
       "Datele folosite pentru teste"},
      {"settings", "supportDiagSrcSettings", 0, K::state, "log", "App settings (without passwords)",
       "Setările aplicației (fără parole)"},
      {"device", "supportDiagSrcDevice", 0, K::state, "log", "Device type and system version",
       "Tipul dispozitivului și versiunea sistemului"},
      {"network", "supportDiagSrcNetwork", 0, K::state, "log", "Network type and connection quality",
       "Tipul rețelei și calitatea conexiunii"},
      {"status", "supportDiagSrcStatus", 0, K::state, "log", "Connection status", "Starea conexiunii"},
      {"versions", "supportDiagSrcVersions", 0, K::state, "log", "App and component versions",
       "Versiunile aplicației și ale componentelor"},
  };
  auto table = supportSourceTable();
  // This has to stop the test on a mismatch, because the loop runs over the table and would read
  // past the end of rows if the table were longer.
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& r = rows[i];
    const auto& s = table[i];
    EXPECT_EQ(s.id, r.id);
    EXPECT_EQ(s.labelKey, r.key) << r.id;
    EXPECT_EQ(s.cap, r.cap) << r.id;
    EXPECT_EQ(s.kind, r.kind) << r.id;
    EXPECT_EQ(s.extension, r.extension) << r.id;
    EXPECT_EQ(supportSourceLabel(SupportLanguage::english, s), r.english);
    EXPECT_EQ(supportSourceLabel(SupportLanguage::romanian, s), r.romanian);
  }
  // The comma-below letters, not the cedilla ones.
  EXPECT_EQ(supportSourceLabel(SupportLanguage::romanian, table[0]), "Jurnalul aplica\xC8\x9Biei");
  // The text form carries the type name in front of the value, not the bare value.
  EXPECT_EQ(supportSourceKindText(SupportSourceKind::log), "SupportSourceKind.log");
  EXPECT_EQ(supportSourceKindText(SupportSourceKind::state), "SupportSourceKind.state");
}

TEST(SupportSources, RowsOfEachVariantInTableOrder) {
  using V = SupportVariant;
  // Some variants differ in a single row: the two macOS ones have tunnel or tunnel-sysex. The two
  // Windows ones share just the app log, and windowsSite has the same list as linux.
  struct Case {
    V variant;
    std::vector<std::string> ids;
  } cases[] = {
      {V::linux, withStates({"app", "helper", "vpnclient"})},
      {V::windowsSite, withStates({"app", "helper", "vpnclient"})},
      {V::windowsStore, withStates({"app", "store-plugin", "store-control", "store-causal"})},
      {V::android, withStates({"app", "android-engine", "android-logcat"})},
      {V::ios, withStates({"app", "apple-app", "tunnel"})},
      {V::macosStore, withStates({"app", "apple-app", "tunnel"})},
      {V::macosDirect, withStates({"app", "apple-app", "tunnel-sysex"})},
  };
  // The variant's text goes into the message, since a list of ids alone would not tell which
  // variant failed.
  for (const auto& c : cases)
    EXPECT_EQ(sourceIdsOf(supportSourcesFor(c.variant)), c.ids) << supportVariantText(c.variant);
}

TEST(SupportSources, LookupByExactIdAndLabelFallback) {
  // The id must match exactly: other case, an empty text or a trailing blank finds nothing, and
  // the result is then empty rather than an error.
  EXPECT_FALSE(supportSourceById("App"));
  EXPECT_FALSE(supportSourceById(""));
  EXPECT_FALSE(supportSourceById("app "));
  auto control = supportSourceById("store-control");
  // Stops here when the row is not found, because the next line reads through the optional.
  ASSERT_TRUE(control);
  EXPECT_EQ(control->cap, 524288);

  // There is no label for this source in either language, so the label is its plain "y", the first
  // value given here, instead of an empty text or a failure.
  SupportSource unlabelled{"y", "x", 0, 0, SupportSourceKind::state, "log"};
  EXPECT_EQ(supportSourceLabel(SupportLanguage::english, unlabelled), "y");
  EXPECT_EQ(supportSourceLabel(SupportLanguage::romanian, unlabelled), "y");
}

}  // namespace
}  // namespace qb
