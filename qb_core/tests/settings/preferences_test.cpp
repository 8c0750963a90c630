/*
 * Checks the typed readers and the file-backed store beneath the settings. SafePrefs turns a value
 * of the wrong kind, a missing key or a failing store into none, so its callers need no error
 * handling. FilePreferences reads one JSON object, keeps it in memory and writes the whole set at
 * each change, through a temporary name beside the file. The tests compare the raw text on disk
 * with what the store reports, since the two may differ after a failed write.
 */
#include "qb_core/settings/preferences.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

std::string prefsTestText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SafePrefs, ReadsOnlyTheirOwnKind) {
  MemoryPreferences p;
  PrefsBatch b;
  b.set("t", std::string("true")).set("b", true).set("i", std::int64_t{7});
  b.set("l", std::vector<std::string>{"a"}).set("e", std::vector<std::string>{});
  // One element that is no text makes the whole list unreadable as a text list; it is not
  // shortened to ["a"].
  b.set("mixed", boost::json::value{boost::json::array{"a", 1}});
  p.apply(b);
  EXPECT_EQ(SafePrefs::boolOrNull(p, "t"), std::nullopt);  // the text "true" is no boolean
  EXPECT_EQ(SafePrefs::stringOrNull(p, "t"), "true");
  EXPECT_EQ(SafePrefs::boolOrNull(p, "b"), true);
  EXPECT_EQ(SafePrefs::intOrNull(p, "b"), std::nullopt);
  EXPECT_EQ(SafePrefs::intOrNull(p, "i"), 7);
  EXPECT_EQ(SafePrefs::stringOrNull(p, "i"), std::nullopt);
  EXPECT_EQ(SafePrefs::stringListOrNull(p, "l"), std::vector<std::string>{"a"});
  // An empty list is a value of its own, distinct from an absent key.
  EXPECT_EQ(SafePrefs::stringListOrNull(p, "e"), std::vector<std::string>{});
  EXPECT_EQ(SafePrefs::stringListOrNull(p, "mixed"), std::nullopt);
  EXPECT_EQ(SafePrefs::stringOrNull(p, "absent"), std::nullopt);
}

TEST(SafePrefs, AStoreThatFailsToReadGivesNone) {
  // Only get() throws, and the readers must swallow that and answer none.
  struct Broken : Preferences {
    std::optional<PrefsValue> get(std::string_view) const override { throw std::runtime_error("io"); }
    std::vector<std::string> keys() const override { return {}; }
    void apply(const PrefsBatch&) override {}
  } broken;
  EXPECT_EQ(SafePrefs::stringOrNull(broken, "k"), std::nullopt);
  EXPECT_EQ(SafePrefs::stringListOrNull(broken, "k"), std::nullopt);
}

TEST(FilePreferences, ReadsEveryKindAndKeepsForeignValues) {
  testing::TempDir dir("qb-prefs");
  const std::string path = dir.path() + "/p.json";
  // "big" is one less than 2 to the power 64, too large for a signed 64-bit integer. "real" has a
  // fraction. Neither reads as an integer, yet both must survive a save.
  std::ofstream(path) << R"({"b":false,"i":1400.0,"big":18446744073709551615,"s":"x","l":["1","2"],)"
                         R"("obj":{"k":1},"real":1.5})";
  auto p = FilePreferences::open(path);
  EXPECT_EQ(SafePrefs::boolOrNull(*p, "b"), false);
  EXPECT_EQ(SafePrefs::intOrNull(*p, "i"), 1400);  // another program's whole double
  EXPECT_EQ(SafePrefs::intOrNull(*p, "big"), std::nullopt);
  EXPECT_EQ(SafePrefs::intOrNull(*p, "real"), std::nullopt);
  EXPECT_EQ(SafePrefs::stringListOrNull(*p, "l"), (std::vector<std::string>{"1", "2"}));
  p->set("s", std::string("y"));
  // Changing "s" rewrites the whole file, so every other member must come back in its old order,
  // including the kinds no reader accepts. Only 1400.0 changes its form, to 1400.
  EXPECT_EQ(
      prefsTestText(path),
      R"({"b":false,"i":1400,"big":18446744073709551615,"s":"y","l":["1","2"],"obj":{"k":1},"real":1.5})");
}

TEST(FilePreferences, WritesAPrivateFileInAPrivateFolderOnFirstChange) {
  testing::TempDir dir("qb-prefs");
  const std::string path = dir.path() + "/a/b/p.json";
  auto p = FilePreferences::open(path);
  // Opening creates nothing on disk; the first change makes the missing folders and the file.
  EXPECT_FALSE(fs::exists(path));
  p->set("k", true);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // A second store over the same file reads what the first wrote.
  EXPECT_EQ(SafePrefs::boolOrNull(*FilePreferences::open(path), "k"), true);
}

// The file holds the old whole set or the new one; memory holds the change at
// once, even when the file cannot take it.
TEST(FilePreferences, ABatchIsAllOrNothing) {
  testing::TempDir dir("qb-prefs");
  const std::string path = dir.path() + "/p.json";
  auto p = FilePreferences::open(path);
  PrefsBatch first;
  first.set("a", std::int64_t{1}).set("b", std::int64_t{2});
  p->apply(first);
  const std::string before = prefsTestText(path);
  // The writer's temporary name is taken by a folder: the write fails.
  fs::create_directories(path + ".tmp/x");
  PrefsBatch second;
  second.set("a", std::int64_t{10}).remove("b").set("c", std::int64_t{3});
  // The caller learns of the failed write, but the change is not rolled back in memory: the file
  // still has a=1 and b=2, while the store answers a=10, no b and c=3.
  EXPECT_THROW(p->apply(second), PrefsWriteError);
  EXPECT_EQ(prefsTestText(path), before);
  EXPECT_EQ(SafePrefs::intOrNull(*p, "a"), 10);
  EXPECT_EQ(SafePrefs::intOrNull(*p, "b"), std::nullopt);
  EXPECT_EQ(SafePrefs::intOrNull(*p, "c"), 3);
  EXPECT_EQ(p->keys(), (std::vector<std::string>{"a", "c"}));
  fs::remove_all(path + ".tmp");
  // The next change that can be written persists the earlier one with it.
  p->set("d", std::int64_t{4});
  EXPECT_EQ(prefsTestText(path), R"({"a":10,"c":3,"d":4})");
}

TEST(FilePreferences, RefusesWhatIsNoObjectOrTooLarge) {
  testing::TempDir dir("qb-prefs");
  const std::string path = dir.path() + "/p.json";
  // An empty file is an error here, unlike an absent one, which opens as an empty store.
  for (const char* text : {"[1]", "{", "", "\xff"}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_THROW(FilePreferences::open(path), PrefsFormatError) << text;
  }
  {
    // The inner block closes the stream, so the full text is on disk before the file is opened.
    std::ofstream out(path, std::ios::trunc);
    // Well-formed JSON, 8 bytes longer than the cap because of the text around the value, so its
    // size is the only reason to refuse it.
    out << "{\"a\":\"" << std::string(FilePreferences::kMaxFileBytes, 'x') << "\"}";
  }
  EXPECT_ANY_THROW(FilePreferences::open(path));
  EXPECT_TRUE(FilePreferences::open(dir.path() + "/absent.json")->keys().empty());
}

}  // namespace
}  // namespace qb
