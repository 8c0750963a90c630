/*
 * Checks how application settings travel between AppSettings values and a key-value preference
 * store: the defaults for absent or mistyped keys, the rules for port, transport and MTU choices,
 * and the account cache and privacy keys kept beside them. Many tests plant raw values through
 * SettingsFixture, then call load() and compare, while the save tests look at the batches the
 * store sent. Two tests use a real file in a temporary directory, because a failed write and
 * leftover backup copies need something on disk. Each fixture owns fresh preferences, so no stored
 * state passes from one test or table row to the next.
 */
#include "qb_core/settings/settings_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/settings/settings_controller.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Texts = std::vector<std::string>;

// Keeps each batch's keys in order, to check what a write touched.
class BatchRecordingPrefs : public MemoryPreferences {
 public:
  void apply(const PrefsBatch& batch) override {
    if (failNext) throw PrefsWriteError(std::make_error_code(std::errc::read_only_file_system), "read-only");
    Texts keys;
    // A change without a value is a removal and gets a leading "-", so saving with no locale shows
    // up as "-locale". Set and removed keys can then be compared in one ordered list.
    for (const auto& change : batch.changes()) keys.push_back((change.second ? "" : "-") + change.first);
    batches.push_back(keys);
    MemoryPreferences::apply(batch);
  }
  std::vector<Texts> batches;
  bool failNext = false;
};

// The member order matters: store is initialised from prefs, so prefs has to be declared first.
// Both share the same object, which lets a test look at what the store wrote.
struct SettingsFixture {
  std::shared_ptr<BatchRecordingPrefs> prefs = std::make_shared<BatchRecordingPrefs>();
  SettingsStore store{prefs, std::nullopt};
  // Plants a value as if an earlier run had left it. The qualified call goes past the recording
  // override, so batches holds the store's own writes and not the test's set-up. Returning the
  // fixture allows chained calls.
  SettingsFixture& put(std::string key, PrefsValue v) {
    prefs->MemoryPreferences::apply(PrefsBatch().set(std::move(key), std::move(v)));
    return *this;
  }
};

// Ports are stored as a list of decimal strings, so 443 becomes "443".
Texts texts(std::initializer_list<int> ports) {
  Texts out;
  for (int p : ports) out.push_back(std::to_string(p));
  return out;
}

Texts allPortTexts() {
  Texts out;
  for (int p : kAllPorts) out.push_back(std::to_string(p));
  return out;
}

TEST(SettingsStore, AnEmptyStoreLoadsTheDefaults) {
  SettingsFixture f;
  const AppSettings s = f.store.load();
  EXPECT_EQ(s, AppSettings{});
  EXPECT_EQ(s.server, ServerChoice::automatic);
  EXPECT_TRUE(s.proxyFallbackDirect && s.proxyAutoDetect && s.autoTuning);
  EXPECT_FALSE(s.killSwitch || s.publicDns || s.autoConnect || s.manualMtuSet || s.manualWssCdn);
  EXPECT_EQ(s.manualTuning.key(), "8/1/1/1/0/0/1400/1");
  EXPECT_EQ(s.manualPorts.size(), 25u);
  EXPECT_THAT(s.manualTransports, ElementsAre("tcp", "udp", "dns", "icmp"));
}

// A wrong type, an unknown name and broken JSON each fall back for their own field alone; none of
// them makes load() fail.
TEST(SettingsStore, MistypedValuesReadAsTheirDefaults) {
  SettingsFixture f;
  // "buc9" has the right type but names no known server, while the text "true" and the integer 1
  // are not accepted as booleans.
  f.put("server", std::string("buc9"))
      .put("killSwitch", std::string("true"))
      .put("publicDns", std::int64_t{1});
  f.put("proxyFallbackDirect", std::string("false")).put("manualTuning", std::string("{not json"));
  f.put("manualPorts", std::string("443")).put("locale", true);
  // An undecodable profile reads as the default one; a stored profile
  // without the flag still counts as an MTU set by hand.
  AppSettings expected;
  expected.manualMtuSet = true;
  EXPECT_EQ(f.store.load(), expected);
  // The other damaged values are still in place here, so this also shows that good fields are read
  // next to bad ones.
  f.put("server", std::string("buc2")).put("locale", std::string("ro")).put("proxyUser", std::string("u"));
  const auto s = f.store.load();
  EXPECT_EQ(s.server, ServerChoice::buc2);
  EXPECT_EQ(s.localeCode, "ro");
  EXPECT_EQ(s.proxyUser, "u");
}

// A port is on when it was stored, or when it is missing from the known list and so was never
// offered to the user. Without a stored known list the legacy one applies: {443, 22} then grows by
// 13 ports to 15, and the other 10 count as turned off. If no usable port is left, as with {7},
// all ports are returned.
TEST(SettingsStore, StoredPortsFollowTheKnownListRule) {
  const struct {
    const char* what;
    std::optional<Texts> stored, known;
    std::vector<int> expected;
  } cases[] = {
      {"chosen out of all 25", texts({443, 22}), allPortTexts(), {443, 22}},
      {"ports newer than the legacy list count as new",
       texts({443, 22}),
       std::nullopt,
       {443, 80, 8080, 993, 995, 465, 22, 5223, 5228, 5229, 5230, 587, 853, 5349, 3389}},
      {"no known port at all", texts({7}), allPortTexts(), allPorts()},
      {"nothing stored", std::nullopt, std::nullopt, allPorts()},
      {"canonical order whatever the stored order", texts({22, 443}), allPortTexts(), {443, 22}},
  };
  for (const auto& c : cases) {
    SettingsFixture f;
    if (c.stored) f.put("manualPorts", *c.stored);
    if (c.known) f.put("manualPortsKnown", *c.known);
    EXPECT_EQ(f.store.load().manualPorts, c.expected) << c.what;
  }
}

// Transports follow the same rule as ports, with one exception: an empty choice is kept when the
// CDN lane is on, since traffic still has that lane. With the lane off, an empty result turns into
// all transports.
TEST(SettingsStore, StoredTransportsFollowTheKnownListRule) {
  const struct {
    const char* what;
    std::optional<Texts> stored, known;
    std::optional<bool> wss;
    Texts expected;
  } cases[] = {
      {"none with the CDN lane", Texts{}, std::nullopt, true, {}},
      {"none without it", Texts{}, std::nullopt, false, allTransports()},
      {"no known list: every transport is new", Texts{"tcp"}, std::nullopt, std::nullopt, allTransports()},
      {"known list", Texts{"udp", "tcp"}, allTransports(), std::nullopt, {"tcp", "udp"}},
      {"unknown names only", Texts{"quic"}, allTransports(), std::nullopt, allTransports()},
  };
  for (const auto& c : cases) {
    SettingsFixture f;
    // This tests whether the optional holds a value, not whether the list has entries. A row with
    // Texts{} therefore stores an empty list, which differs from leaving the key out.
    if (c.stored) f.put("manualTransportSet", *c.stored);
    if (c.known) f.put("manualTransportSetKnown", *c.known);
    if (c.wss) f.put("manualWssCdn", *c.wss);
    EXPECT_EQ(f.store.load().manualTransports, c.expected) << c.what;
  }
}

// A stored true wins. A stored false still gives true when the profile's MTU is not 1400, so 1280
// with false reads as set by hand. Without a boolean flag, the mere presence of a profile decides;
// that is why 1400 with the text "true" gives true, and nothing stored gives false.
TEST(SettingsStore, ManualMtuFlagRules) {
  const std::string mtu1280 = R"({"maxConnections":2,"mtu":1280})";
  const std::string mtu1400 = R"({"maxConnections":2,"mtu":1400})";
  const struct {
    std::optional<std::string> tuning;
    std::optional<PrefsValue> flag;
    bool expected;
  } cases[] = {
      {mtu1280, false, true},        {mtu1400, false, false},
      {mtu1280, std::nullopt, true}, {std::nullopt, std::nullopt, false},
      {std::nullopt, true, true},    {mtu1400, std::string("true"), true},
  };
  for (const auto& c : cases) {
    SettingsFixture f;
    if (c.tuning) f.put("manualTuning", *c.tuning);
    if (c.flag) f.put("manualMtuSet", *c.flag);
    EXPECT_EQ(f.store.load().manualMtuSet, c.expected) << c.tuning.value_or("-");
  }
  // The stored profile keeps a half-duplex wish below two connections.
  SettingsFixture f;
  f.put("manualTuning", std::string(R"({"maxConnections":1,"halfConnection":true,"mtu":1280})"));
  EXPECT_TRUE(f.store.load().manualTuning.halfConnection);
  EXPECT_EQ(f.store.load().manualTuning.mtu, 1280);
}

// One batch matters because a save split in two could fail halfway and leave a mix of old and new
// settings.
TEST(SettingsStore, SaveWritesEveryKeyInOrderInOneBatch) {
  SettingsFixture f;
  // Two older keys are planted so that their removal by save() can be seen afterwards.
  f.put("manualCloudRelay", true).put("manualTransports", std::string("x"));
  AppSettings s;
  s.proxyUser = "pu";
  f.store.save(s);
  // ASSERT stops the test here if nothing was recorded, because the next check reads element 0.
  ASSERT_EQ(f.prefs->batches.size(), 1u);
  EXPECT_THAT(f.prefs->batches[0],
              ElementsAreArray({"server", "killSwitch", "publicDns", "autoConnect", "proxyHostPort",
                                "proxyUser", "proxyFallbackDirect", "proxyAutoDetect", "-locale",
                                "autoTuning", "manualTuning", "manualMtuSet", "manualPorts",
                                "manualPortsKnown", "manualTransportSet", "manualTransportSetKnown",
                                "manualWssCdn", "-manualCloudRelay", "-manualTransports"}));
  EXPECT_EQ(f.prefs->get("manualCloudRelay"), std::nullopt);
  EXPECT_EQ(f.prefs->get("manualTransports"), std::nullopt);
  // The full port list is saved along with the choice. A later load() needs it to tell a port the
  // user turned off from one that did not exist yet.
  EXPECT_EQ(SafePrefs::stringListOrNull(*f.prefs, "manualPortsKnown"), allPortTexts());
}

// Values differ from the defaults so that a field forgotten by save() or load() would show. Ports
// and transports are given out of canonical order to pin down where each gets sorted.
TEST(SettingsStore, SavedSettingsLoadBackTheSame) {
  SettingsFixture f;
  AppSettings s;
  s.server = ServerChoice::buc1;
  s.killSwitch = s.publicDns = s.autoConnect = true;
  s.proxyHostPort = "proxy.lan:3128";
  s.proxyUser = "pu";
  s.proxyFallbackDirect = s.proxyAutoDetect = false;
  s.localeCode = "ro";
  s.autoTuning = false;
  s.manualTuning = TuningProfile{}.copyWith({.maxConnections = 4, .mtu = 1380});
  s.manualMtuSet = true;
  s.manualPorts = {22, 443};
  s.manualTransports = {"icmp", "tcp"};
  s.manualWssCdn = true;
  f.store.save(s);
  AppSettings expected = s;
  expected.manualPorts = {443, 22};             // read back in canonical order
  expected.manualTransports = {"tcp", "icmp"};  // written in canonical order
  EXPECT_EQ(f.store.load(), expected);
  EXPECT_EQ(SafePrefs::stringListOrNull(*f.prefs, "manualPorts"),
            texts({22, 443}));  // the settings' own order

  // A profile whose MTU was not set by hand is saved with 1400.
  s.manualMtuSet = false;
  // With the flag false, an MTU of 1380 in the stored profile would make load() report it as set
  // by hand again. Writing 1400 keeps the flag false on the way back, and the rest of the profile,
  // here maxConnections 4, is untouched.
  f.store.save(s);
  EXPECT_EQ(f.store.load().manualTuning.mtu, 1400);
  EXPECT_FALSE(f.store.load().manualMtuSet);
  EXPECT_EQ(f.store.load().manualTuning.maxConnections, 4);
}

// Covers the split between memory and disk after a failed write: memory moves on to the new
// settings, the file stays at the old set, and the exception reaches the caller of update().
TEST(SettingsStore, AFailedSaveLeavesTheWholeOldSetAndTellsTheCaller) {
  testing::TempDir dir("qb-settings");
  const std::string path = dir.path() + "/preferences.json";
  auto prefs = FilePreferences::open(path);
  SettingsStore store(prefs, path);
  AppSettings old;
  old.server = ServerChoice::buc1;
  store.save(old);
  // A non-empty directory now occupies the name of the temporary file, so the next write to the
  // preferences fails.
  std::filesystem::create_directories(path + ".tmp/blocked");
  SettingsController controller(store);
  EXPECT_THROW(controller.update([](const AppSettings& s) {
    return s.copyWith(
        {.server = ServerChoice::buc2, .killSwitch = true, .localeCode = std::optional<std::string>("ro")});
  }),
               PrefsWriteError);
  EXPECT_EQ(controller.state().server, ServerChoice::buc2);  // the screens show the change
  // ... and every reader of the store sees the same for the rest of the run,
  // while the file keeps the whole old set.
  EXPECT_EQ(store.load(), controller.state());
  // Opening the path again reads what is on disk; the existing prefs object would answer with its
  // newer values in memory.
  EXPECT_EQ(SettingsStore(FilePreferences::open(path), path).load(), old);
  std::filesystem::remove_all(path + ".tmp");
  // An update that changes nothing still saves the whole set, so once the obstacle is gone the
  // file catches up with the change that failed earlier.
  controller.update([](const AppSettings& s) { return s; });
  EXPECT_EQ(SettingsStore(FilePreferences::open(path), path).load(), controller.state());
}

// Covers the values the rest of the program is allowed to use, computed from the settings without
// any store. With autoTuning on, the manual port list has no effect.
TEST(SettingsStore, AllowedPortsTransportsAndProfile) {
  AppSettings s;
  EXPECT_EQ(s.allowedPorts(), allPorts());
  s.autoTuning = false;
  s.manualPorts = {7, 8};
  // Neither 7 nor 8 is a known port, so the result falls back to 443 alone. This differs from
  // load(), which answers an unusable stored list with all ports.
  EXPECT_EQ(s.allowedPorts(), std::vector<int>{443});
  s.manualPorts = {25, 80};
  EXPECT_EQ(s.allowedPorts(), (std::vector<int>{80, 25}));
  s.manualTransports = {};
  EXPECT_EQ(s.allowedTransports(), allTransports());
  s.manualWssCdn = true;
  EXPECT_TRUE(s.allowedTransports().empty());
  s.manualTransports = {"dns", "udp"};
  EXPECT_EQ(s.allowedTransports(), (Texts{"udp", "dns"}));
  s.manualTuning.mtu = 1280;
  // The 1280 in the profile is ignored until manualMtuSet is true; before that, manualProfile()
  // reports 1400.
  EXPECT_EQ(s.manualProfile().mtu, 1400);
  s.manualMtuSet = true;
  EXPECT_EQ(s.manualProfile().mtu, 1280);
  const auto cleared = s.copyWith({.proxyUser = std::optional<std::string>()});
  EXPECT_EQ(cleared.proxyUser, std::nullopt);
}

// The feature set is what the cache tests vary: "wss_cdn" in it entitles the account to the CDN
// lane.
AccountInfo accountWith(std::set<std::string> features) {
  AccountInfo a;
  a.planName = "plus";
  a.features = std::move(features);
  a.checkedAt = AccountInfo::Time(std::chrono::milliseconds(1767225600000));
  return a;
}

// saveAccountCache() returns true just when saving took away a CDN choice that was on, so the
// caller can tell that settings changed. With the feature present, the account key is the one key
// written.
TEST(SettingsStore, AccountCacheDropsALostCdnChoice) {
  SettingsFixture f;
  f.put("manualWssCdn", true)
      .put("manualTransportSet", Texts{})
      .put("manualTransportSetKnown", allTransports());
  EXPECT_FALSE(f.store.saveAccountCache(accountWith({"wss_cdn"})));
  EXPECT_THAT(f.prefs->batches.back(), ElementsAre("accountCache"));
  // The account no longer has the feature, so the CDN flag is switched off and the transport
  // choice removed in the same batch as the new account. The stored choice was an empty list,
  // which made sense only together with the lane.
  EXPECT_TRUE(f.store.saveAccountCache(accountWith({})));
  EXPECT_THAT(f.prefs->batches.back(),
              ElementsAre("accountCache", "manualWssCdn", "-manualTransportSet", "-manualTransportSetKnown"));
  EXPECT_EQ(f.store.load().manualTransports, allTransports());
  EXPECT_FALSE(f.store.saveAccountCache(accountWith({})));  // already off
  ASSERT_TRUE(f.store.loadAccountCache());
  EXPECT_EQ(f.store.loadAccountCache()->planName, "plus");
}

// The texts fail in different ways: not JSON, JSON but not an object, an object without checkedAt,
// and a checkedAt that is no time. Each reads as no cache instead of an exception.
TEST(SettingsStore, AnUnreadableAccountCacheIsNoCache) {
  for (const char* text : {"not json", "[1]", R"({"username":"a"})", R"({"checkedAt":"yesterday"})"}) {
    SettingsFixture f;
    f.put("accountCache", std::string(text));
    EXPECT_EQ(f.store.loadAccountCache(), std::nullopt) << text;
  }
  SettingsFixture f;
  f.put("accountCache", true);
  EXPECT_EQ(f.store.loadAccountCache(), std::nullopt);
}

// Logout has to reach the copies next to the preferences file as well, since a backup could still
// hold the account data.
TEST(SettingsStore, LogoutRemovesTheCacheAndTheFileCopies) {
  testing::TempDir dir("qb-settings");
  const std::string path = dir.path() + "/preferences.json";
  testing::RecordingAppLog log;
  SettingsStore store(FilePreferences::open(path), path, &log);
  store.saveAccountCache(accountWith({}));
  // The temporary stream is closed at the end of this statement, so the copy is complete before
  // the logout looks for it. It is the one copy the log line counts.
  std::ofstream(path + ".bak") << "{}";
  store.clearAccountCache();
  EXPECT_EQ(store.loadAccountCache(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
  EXPECT_THAT(log.lines, ElementsAre("prefs: logout removed 1 backup/corrupt copies"));
}

// Acceptance is stored as an integer version, so the text "1" does not count, while a stored 2
// does.
TEST(SettingsStore, PrivacyAndTheOneTimeProxyReset) {
  SettingsFixture f;
  EXPECT_FALSE(f.store.privacyAccepted());
  f.put("privacyAccepted", std::string("1"));
  EXPECT_FALSE(f.store.privacyAccepted());
  f.put("privacyAccepted", std::int64_t{2});
  EXPECT_TRUE(f.store.privacyAccepted());
  // Accepting writes the present version, 1, even over the higher number stored before.
  f.store.acceptPrivacy();
  EXPECT_EQ(f.store.privacyAcceptedVersion(), 1);

  f.put("proxyAutoDetect", false);
  // The first call turns a stored false into true. The second call further down must leave false
  // alone, so the store has to remember that the reset was already done.
  f.store.migrateProxyAutoDetect();
  EXPECT_TRUE(f.store.load().proxyAutoDetect);
  f.put("proxyAutoDetect", false);  // the user's later choice stays
  f.store.migrateProxyAutoDetect();
  EXPECT_FALSE(f.store.load().proxyAutoDetect);
}

}  // namespace
}  // namespace qb
