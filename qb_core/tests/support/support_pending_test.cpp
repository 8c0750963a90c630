/*
 * Exercises a store that keeps support packages on disk as pairs of files, a zip and a JSON record
 * named by upload id and tied to an account. The usual path is to save through the store, change
 * the files or the manual clock behind its back, then check both what load returns and which names
 * remain, because load also deletes what it rejects. Tests of expiry by file age take the manual
 * clock out before the sweep runs. The rest covers upload ids, the choice of folder from the
 * environment, and a janitor that drives the store from an io_context and a login flag.
 */
#include "qb_core/support/support_pending.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono;

constexpr std::string_view kIdA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kIdB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

system_clock::time_point pendingStart() { return sys_days(year(2026) / 3 / 1) + hours(10); }

SupportPendingRequest pendingRequest(std::string_view id) {
  SupportPendingRequest r;
  r.uploadId = id;
  r.consentVersion = "2026-01";
  r.note = "vpn drops";
  r.noteLimit = 500;
  r.lang = "ro";
  r.os = "linux";
  r.dist = "website";
  r.variant = "website";
  r.version = "6.2.2";
  r.build = "102";
  r.deviceId = std::string(40, 'c');
  r.zip = {'P', 'K', 3, 4, 0, 1};
  return r;
}

// A missing file reads as an empty string, the same as an empty file, so callers that care check
// existence separately.
std::string pendingSlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs. Opening truncates and follows links, which is why tests that plant a link write
// its target first.
void pendingWrite(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// With the error code a missing folder gives an empty set instead of an exception. An empty result
// therefore means no files, not that the folder exists.
std::set<std::string> pendingNames(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Member order matters: folder is built from base, and the store asks its lambda for the folder at
// call time. Neither quillbarrow nor support exists at the start, so the store has to create both
// unless a test does.
struct PendingFixture : ::testing::Test {
  testing::TempDir base{"qb-pending"};
  fs::path folder = fs::path(base.path()) / "quillbarrow" / "support";
  SupportPendingStore store{[this] { return std::optional<std::string>(folder.string()); }};
  rt::ManualClock::Scope clock{pendingStart()};

  std::string file(std::string_view id, std::string_view ext) {
    return (folder / (std::string(id) + std::string(ext))).string();
  }
  // Edits the record of `id` in place.
  void editRecord(std::string_view id, const std::function<void(bj::object&)>& change) {
    // The record must already be saved and be valid JSON, because parse throws on the empty text
    // of a missing file. Only the JSON changes; the zip stays as saved.
    auto record = bj::parse(pendingSlurp(file(id, ".json"))).as_object();
    change(record);
    pendingWrite(file(id, ".json"), bj::serialize(record));
  }
};

TEST_F(PendingFixture, SavedPackageReadsBackInPrivateFiles) {
  auto request = pendingRequest(kIdA);
  // The literal is split because a hex escape takes as many hex digits as follow, and c and d are
  // hex digits. The note is five code points but eight bytes, so a limit of 3 must keep "ab" and
  // the whole emoji, six bytes.
  request.note =
      "ab\xF0\x9F\x98\x80"
      "cd";  // an emoji outside the BMP is one code point
  request.noteLimit = 3;
  rt::ManualClock::setWall(pendingStart() + microseconds(123456));
  store.save(request, " Alice@Example.RO ", {{"app-log", 2048}, {"helper", 7}});

  struct stat st {};
  // lstat looks at the entry itself, so a link in place of a folder or file would not pass as its
  // target.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((folder.parent_path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto ext : {".zip", ".json"}) {
    ASSERT_EQ(::lstat(file(kIdA, ext).c_str(), &st), 0) << ext;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
  EXPECT_EQ(pendingNames(folder),
            (std::set<std::string>{std::string(kIdA) + ".zip", std::string(kIdA) + ".json"}));
  // Compared as exact text, so key order, the microseconds in created_at and the cut note are all
  // fixed here. The record holds the account only as a tag, not as the name.
  EXPECT_EQ(pendingSlurp(file(kIdA, ".json")),
            R"({"created_at":"2026-03-01T10:00:00.123456Z","account":")" +
                supportAccountTag(kIdA, "alice@example.ro") +
                R"(","note_max":3,"items":{"app-log":2048,"helper":7},"fields":{"upload_id":")" +
                std::string(kIdA) +
                R"(","consent":"1","consent_version":"2026-01","note":"ab)"
                "\xF0\x9F\x98\x80"
                R"(","lang":"ro","os":"linux","dist":"website","variant":"website","version":"6.2.2",)"
                R"("build":"102","device_id":"cccccccccccccccccccccccccccccccccccccccc"}})");

  auto loaded = store.load("alice@example.ro");
  ASSERT_TRUE(loaded);
  auto want = request;
  want.note = "ab\xF0\x9F\x98\x80";
  EXPECT_EQ(loaded->request, want);
  EXPECT_EQ(loaded->createdAt, pendingStart() + microseconds(123456));
  EXPECT_EQ(loaded->items, (SupportItems{{"app-log", 2048}, {"helper", 7}}));

  // Saving again under the same upload id replaces the record, including its account. A limit of 0
  // leaves an empty note, not an unlimited one.
  request.noteLimit = 0;
  store.save(request, "alice", {});
  EXPECT_EQ(store.load("alice")->request.note, "");
}

TEST_F(PendingFixture, TheAccountTagIgnoresCaseAndBlanks) {
  EXPECT_EQ(supportAccountTag(kIdA, "  Alice\t"), supportAccountTag(kIdA, "alice"));
  // Case folding has to reach beyond ASCII: Ș and ș must give the same tag.
  EXPECT_EQ(supportAccountTag(kIdA, "ȘTEFAN"), supportAccountTag(kIdA, "ștefan"));
  // The upload id goes into the tag, so one account has different tags in different packages.
  EXPECT_NE(supportAccountTag(kIdA, "alice"), supportAccountTag(kIdB, "alice"));
  EXPECT_EQ(supportAccountTag(kIdA, "alice").size(), 64u);

  store.save(pendingRequest(kIdA), "alice", {});
  // A successful load leaves the package in place, so the next line still has a record to reject.
  EXPECT_TRUE(store.load(" ALICE "));
  EXPECT_FALSE(store.load("bob"));  // another account's record is deleted
  EXPECT_TRUE(pendingNames(folder).empty());
}

// Both limits are inclusive. A package saved at 10:00:00 still loads at 10:00:00 the next day but
// not at 10:00:01; with the clock set back it loads at 09:55 but not at 09:54. A refused package
// loses its zip as well.
TEST_F(PendingFixture, ValidForADayWithFiveMinutesOfSkew) {
  struct Case {
    const char* what;
    system_clock::duration loadedAfter;
    bool kept;
  };
  std::vector<Case> cases = {
      {"a day old", hours(24), true},
      {"a day and a second old", hours(24) + seconds(1), false},
      {"4 minutes in the future", -minutes(4), true},
      {"5 minutes in the future", -minutes(5), true},
      {"6 minutes in the future", -minutes(6), false},
  };
  for (const auto& c : cases) {
    // The clock goes back to the start before saving, so loadedAfter is exactly the age that load
    // sees.
    rt::ManualClock::setWall(pendingStart());
    store.save(pendingRequest(kIdA), "alice", {});
    rt::ManualClock::setWall(pendingStart() + c.loadedAfter);
    EXPECT_EQ(store.load("alice").has_value(), c.kept) << c.what;
    EXPECT_EQ(fs::exists(file(kIdA, ".zip")), c.kept) << c.what;
  }
}

// One bad half condemns the pair: a record without a zip goes, and so does a good zip whose record
// can't be used. Saving the same id anew before each case undoes the previous damage.
TEST_F(PendingFixture, InvalidRecordsAreDeletedWithTheirZip) {
  struct Case {
    const char* what;
    std::function<void(PendingFixture&)> spoil;
  };
  std::vector<Case> cases = {
      {"no zip", [](auto& f) { fs::remove(f.file(kIdA, ".zip")); }},
      {"no device id",
       [](auto& f) { f.editRecord(kIdA, [](auto& r) { r["fields"].as_object().erase("device_id"); }); }},
      {"note limit as text", [](auto& f) { f.editRecord(kIdA, [](auto& r) { r["note_max"] = "500"; }); }},
      {"another upload id",
       [](auto& f) {
         // The id inside the record must match the one in the file name, even when both are well
         // formed.
         f.editRecord(kIdA, [](auto& r) { r["fields"].as_object()["upload_id"] = std::string(kIdB); });
       }},
      {"time not a text", [](auto& f) { f.editRecord(kIdA, [](auto& r) { r["created_at"] = 5; }); }},
      {"time not a time",
       [](auto& f) { f.editRecord(kIdA, [](auto& r) { r["created_at"] = "yesterday"; }); }},
      {"fields not a map", [](auto& f) { f.editRecord(kIdA, [](auto& r) { r["fields"] = bj::array(); }); }},
      {"no JSON", [](auto& f) { pendingWrite(f.file(kIdA, ".json"), "{\"created_at\":"); }},
      {"a list", [](auto& f) { pendingWrite(f.file(kIdA, ".json"), "[]"); }},
      {"zip is a link",
       [](auto& f) {
         // The target lies outside the store's folder, so the check for an empty folder doesn't
         // count it, and it must survive the removal of the link.
         pendingWrite(f.base.path() + "/outside.zip", "PK");
         fs::remove(f.file(kIdA, ".zip"));
         fs::create_symlink(f.base.path() + "/outside.zip", f.file(kIdA, ".zip"));
       }},
  };
  for (const auto& c : cases) {
    store.save(pendingRequest(kIdA), "alice", {});
    c.spoil(*this);
    EXPECT_FALSE(store.load("alice")) << c.what;
    EXPECT_TRUE(pendingNames(folder).empty()) << c.what;
  }
  // The link's target is untouched.
  EXPECT_EQ(pendingSlurp(base.path() + "/outside.zip"), "PK");
}

TEST_F(PendingFixture, NoteLimitAndItemsAreReadLeniently) {
  store.save(pendingRequest(kIdA), "alice", {});
  editRecord(kIdA, [](auto& r) {
    r.erase("note_max");
    r["items"] = bj::parse(R"({"app":12,"half":1.5,"text":"3","whole":4.0})");
  });
  auto loaded = store.load("alice");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->request.noteLimit, 1000);
  EXPECT_EQ(loaded->items, (SupportItems{{"app", 12}, {"whole", 4}}));
  editRecord(kIdA, [](auto& r) {
    r["note_max"] = nullptr;
    r["items"] = "none";
  });
  loaded = store.load("alice");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->request.noteLimit, 1000);
  EXPECT_TRUE(loaded->items.empty());
}

// Cleaning up during load goes by extension and name: .json and .zip files must be named by a
// lower-case UUID, so even kIdA in capitals is removed. Other extensions are left alone whatever
// their name.
TEST_F(PendingFixture, BadNamesGoOtherFilesStay) {
  fs::create_directories(folder);
  pendingWrite(folder / "not-a-uuid.json", "{}");
  pendingWrite(folder / "not-a-uuid.zip", "PK");
  pendingWrite(folder / "0F8FAD5B-D9CB-469F-A165-70867728950E.json", "{}");
  pendingWrite(folder / "notes.txt", "keep");
  EXPECT_FALSE(store.load("alice"));
  EXPECT_EQ(pendingNames(folder), std::set<std::string>{"notes.txt"});
}

TEST_F(PendingFixture, TheNewestValidPackageWins) {
  store.save(pendingRequest(kIdA), "alice", {});
  // Both packages are valid, so only the 30 seconds between them decide. The loser is deleted
  // along with its zip, not just passed over.
  rt::ManualClock::advance(seconds(30));
  store.save(pendingRequest(kIdB), "alice", {});
  auto loaded = store.load("alice");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->request.uploadId, kIdB);
  EXPECT_EQ(pendingNames(folder),
            (std::set<std::string>{std::string(kIdB) + ".zip", std::string(kIdB) + ".json"}));

  // Of two with the same time one stays, whichever the listing gives first.
  store.save(pendingRequest(kIdA), "alice", {});
  // Both records get the same instant, written with three fractional digits, which load must also
  // accept. The test then follows whichever id was returned and checks that the other pair is
  // gone.
  editRecord(kIdB, [](auto& r) { r["created_at"] = "2026-03-01T10:00:30.000Z"; });
  editRecord(kIdA, [](auto& r) { r["created_at"] = "2026-03-01T10:00:30.000Z"; });
  loaded = store.load("alice");
  ASSERT_TRUE(loaded);
  auto id = loaded->request.uploadId;
  EXPECT_EQ(pendingNames(folder), (std::set<std::string>{id + ".zip", id + ".json"}));
}

TEST_F(PendingFixture, DeletingOneAllOrTheExpired) {
  store.save(pendingRequest(kIdA), "alice", {});
  store.save(pendingRequest(kIdB), "alice", {});
  store.deletePackage(kIdA);
  EXPECT_EQ(pendingNames(folder),
            (std::set<std::string>{std::string(kIdB) + ".zip", std::string(kIdB) + ".json"}));

  // Files modified more than a day ago go; younger files and folders stay.
  fs::create_directories(folder / "sub");
  pendingWrite(folder / "old.txt", "x");
  // The age is 24 hours and 5 seconds, just past the limit. The file time is set by hand because a
  // freshly written file would count as new.
  auto day = system_clock::now() - hours(24) - seconds(5);
  timespec times[2] = {{system_clock::to_time_t(day), 0}, {system_clock::to_time_t(day), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "old.txt").c_str(), times, 0), 0);
  rt::ManualClock::uninstall();  // file times are real times
  // The sweep goes by modification time and not by name or record: old.txt goes although load
  // would have left it, and the kIdB pair stays because its files were just written.
  store.deleteExpired();
  EXPECT_EQ(pendingNames(folder),
            (std::set<std::string>{std::string(kIdB) + ".zip", std::string(kIdB) + ".json", "sub"}));

  // Removes the folder with whatever is in it, here also the subfolder, but not its parent. A
  // later save must be able to create the folder again.
  store.deleteAll();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(folder.parent_path()));
  store.save(pendingRequest(kIdA), "alice", {});
  EXPECT_TRUE(fs::exists(file(kIdA, ".json")));
}

// A planted link or a folder of another user: nothing is read, written or
// deleted through it.
TEST_F(PendingFixture, ForeignFoldersAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::path elsewhere = fs::path(base.path()) / "elsewhere";
  {
    // A valid package of alice's, made where the store can read it.
    SupportPendingStore direct([&] { return std::optional<std::string>(elsewhere.string()); });
    direct.save(pendingRequest(kIdA), "alice", {});
  }
  // Gives deleteExpired something it would remove if it reached this folder.
  pendingWrite(elsewhere / "old.txt", "x");
  auto day = system_clock::now() - hours(48);
  timespec times[2] = {{system_clock::to_time_t(day), 0}, {system_clock::to_time_t(day), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (elsewhere / "old.txt").c_str(), times, 0), 0);
  auto before = pendingNames(elsewhere);
  auto zipBefore = pendingSlurp(elsewhere / (std::string(kIdA) + ".zip"));
  rt::ManualClock::uninstall();

  // Runs the store's calls against the planted folder, where going through would show: the load
  // for bob would delete alice's record, save would add kIdB, and the deletes would take files
  // away. It captures elsewhere by reference, so the second round checks the new path.
  auto tryEverything = [&](const char* what) {
    EXPECT_FALSE(store.load("alice")) << what;
    EXPECT_FALSE(store.load("bob")) << what;
    store.save(pendingRequest(kIdB), "alice", {});
    store.deletePackage(kIdA);
    store.deleteExpired();
    store.deleteAll();
    EXPECT_EQ(pendingNames(elsewhere), before) << what;
    EXPECT_EQ(pendingSlurp(elsewhere / (std::string(kIdA) + ".zip")), zipBefore) << what;
  };

  fs::create_directories(folder.parent_path());
  // The link takes the place of the support folder itself, so only the parent is created
  // beforehand.
  fs::create_directory_symlink(elsewhere, folder);
  tryEverything("link to a folder");
  // The link must remain as well: deleteAll may remove neither the target's content nor the link.
  EXPECT_TRUE(fs::is_symlink(folder));
  fs::remove(folder);

  fs::rename(elsewhere, folder);
  // Root could still read and write here after the change of owner, so file permissions alone
  // would not keep the store out; it has to look at the owner.
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  elsewhere = folder;
  tryEverything("folder of another user");
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Links planted inside the folder, where the store writes its files, are
// replaced or removed, never written through.
TEST_F(PendingFixture, LinksInTheFolderAreNeverFollowed) {
  fs::create_directories(folder);
  std::string target = base.path() + "/target";
  pendingWrite(target, "keep");
  fs::create_symlink(target, file(kIdA, ".zip"));
  // The record passes through a .json.tmp name on its way to .json, so a link waiting there must
  // not be written through either.
  fs::create_symlink(target, file(kIdA, ".json.tmp"));
  store.save(pendingRequest(kIdA), "alice", {});
  EXPECT_EQ(pendingSlurp(target), "keep");
  EXPECT_FALSE(fs::is_symlink(file(kIdA, ".zip")));
  // exists follows links and the target is still there, so false means that the link itself is
  // gone.
  EXPECT_FALSE(fs::exists(file(kIdA, ".json.tmp")));
  ASSERT_TRUE(store.load("alice"));

  fs::remove(file(kIdA, ".json"));
  // The target is no valid record, so load drops the link and the zip beside it but leaves the
  // target's text as it was.
  fs::create_symlink(target, file(kIdA, ".json"));
  EXPECT_FALSE(store.load("alice"));
  EXPECT_TRUE(pendingNames(folder).empty());
  EXPECT_EQ(pendingSlurp(target), "keep");
}

TEST(SupportUploadId, VersionFourInLowerCase) {
  // Fills the request with one repeated byte, which makes the fixed bits of the id visible.
  struct Fixed : RandomSource {
    std::uint8_t byte;
    explicit Fixed(std::uint8_t b) : byte(b) {}
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), byte); }
  };
  Fixed ones(0xFF), zeros(0x00);
  // The version and variant bits are overwritten whatever the random bytes are: with 0xFF the byte
  // at the version becomes 4f and the one at the variant bf, with 0x00 they become 40 and 80.
  EXPECT_EQ(newSupportUploadId(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(newSupportUploadId(zeros), "00000000-0000-4000-8000-000000000000");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = newSupportUploadId();
    ASSERT_EQ(id.size(), 36u);
    // In the 36 characters, index 14 is the version digit and index 19 the variant digit, whose
    // top two bits are 10, hence 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SupportPendingFolder, RuntimeFolderFirstThenTheCache) {
  // Puts the environment back when the test ends, even if it ends early, so later tests in the
  // process see the original values.
  struct EnvScope {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      // The old value is copied before the change, because setenv may invalidate the pointer from
      // getenv.
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
    ~EnvScope() {
      // Undone in reverse, since a name can be set twice: XDG_RUNTIME_DIR first returns to
      // /run/user/1000 and then to its original value. In forward order the intermediate value
      // would remain.
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second)
          ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
          ::unsetenv(it->first.c_str());
      }
    }
  } env;
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  env.set("XDG_CACHE_HOME", "/home/a/.cachex");
  env.set("HOME", "/home/a");
  EXPECT_EQ(supportPendingFolder(), "/run/user/1000/quillbarrow/support");
  // A relative path is passed over, not resolved against the working directory. The changes add up
  // from here: the next steps still have the relative runtime folder.
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(supportPendingFolder(), "/home/a/.cachex/quillbarrow/support");
  // An empty value counts as unset, so the path falls back to .cache under HOME.
  env.set("XDG_CACHE_HOME", "");
  EXPECT_EQ(supportPendingFolder(), "/home/a/.cache/quillbarrow/support");
  env.set("HOME", nullptr);
  EXPECT_EQ(supportPendingFolder(), std::nullopt);
}

TEST_F(PendingFixture, TheJanitorSweepsAtStartAndClearsOnLogout) {
  // Uninstalled before saving, so the package and the file ages are both measured in real time.
  rt::ManualClock::uninstall();
  store.save(pendingRequest(kIdA), "alice", {});
  pendingWrite(folder / "old.txt", "x");
  auto day = system_clock::now() - hours(25);
  timespec times[2] = {{system_clock::to_time_t(day), 0}, {system_clock::to_time_t(day), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "old.txt").c_str(), times, 0), 0);

  boost::asio::io_context io;
  auto shared =
      std::make_shared<SupportPendingStore>([this] { return std::optional<std::string>(folder.string()); });
  rt::Observable<bool> loggedIn(true);
  SupportPendingJanitor janitor(io.get_executor(), shared, loggedIn);
  EXPECT_TRUE(fs::exists(folder / "old.txt"));  // started, not waited for
  // The constructor only queues the sweep; run does it and returns once no work is left. The
  // restart is needed because a context that ran out of work would return at once from the next
  // run.
  io.run();
  io.restart();
  EXPECT_FALSE(fs::exists(folder / "old.txt"));
  EXPECT_TRUE(fs::exists(file(kIdA, ".zip")));

  // The change from logged in to logged out is what clears the folder, and again only once the
  // context runs.
  loggedIn.set(false);
  io.run();
  io.restart();
  EXPECT_FALSE(fs::exists(folder));

  // Logging in again, or a janitor that starts logged out, removes nothing.
  store.save(pendingRequest(kIdA), "alice", {});
  loggedIn.set(true);
  // Starts out false and never changes, so there is no logout to react to; the janitor's own first
  // sweep finds only fresh files.
  rt::Observable<bool> loggedOut(false);
  SupportPendingJanitor second(io.get_executor(), shared, loggedOut);
  io.run();
  EXPECT_TRUE(fs::exists(file(kIdA, ".zip")));
}

}  // namespace
}  // namespace qb
