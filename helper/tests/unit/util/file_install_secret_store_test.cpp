/*
 * Runs FileInstallSecretStore against real files in a temporary directory and checks both the
 * bytes it returns and what it leaves on disk: text, mode, owner and the ".tmp" neighbour used
 * while writing. Most tests plant something at the secret's path, construct a store, call secret()
 * and compare. Construction touches nothing that can fail here; reading, replacing and throwing
 * happen in secret(). A store keeps a secret once it has one, so the tests construct a second
 * store on the same path when they want the file read again.
 */
#include "helper/util/file_install_secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;
using qb::helper::testing::LogCapture;

// Follows links and gives an empty string when the file can't be opened, so a missing file and an
// empty one look the same here.
std::string readText(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat describes a link itself, so a link left in place can't pass for the private file it points
// to. The check is an EXPECT because the fatal ASSERT form needs a function that returns void.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask keeps the set-id and sticky bits beside the permission bits, so a stray one also
  // breaks a comparison with 0600.
  return st.st_mode & 07777;
}

class FileInstallSecretStoreTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the text is on file before the
  // mode changes; this is what lets a mode of 0400 work. chmod sets the exact mode whatever the
  // umask. A failed ASSERT leaves this helper, not the calling test.
  void writeSecretFile(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  // Must stay ahead of root, which is initialised from it in declaration order.
  qb::testing::TempDir tmp{"qb-secret"};
  fs::path root = tmp.path();
};

TEST_F(FileInstallSecretStoreTest, MakesAPrivateFileOfThirtyTwoRandomBytesAndKeepsIt) {
  // Neither directory exists yet, so the store has to create the missing parents itself.
  fs::path dir = root / "state" / "nested";
  fs::path file = dir / "install-secret";
  FileInstallSecretStore store(file.string());
  auto secret = store.secret();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  auto text = readText(file);
  // regex_match covers the whole text: 64 digits for 32 bytes, with no line end after them.
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}"))) << text;
  EXPECT_EQ(text, secretHex(secret));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // Another store reads the same bytes; this one has them already.
  EXPECT_EQ(FileInstallSecretStore(file.string()).secret(), secret);
  // With the file gone, a store that read it again would find nothing and make a different secret.
  fs::remove(file);
  EXPECT_EQ(store.secret(), secret) << "read once, then kept";
  EXPECT_NE(FileInstallSecretStore((root / "other").string()).secret(), secret);
}

TEST_F(FileInstallSecretStoreTest, AcceptsAStoredSecretOfAtLeastSixteenBytes) {
  fs::path file = root / "mac-install-id";
  // Blanks before and the line end after are trimmed. The 32 digits are 16 bytes, the shortest
  // length accepted, and they come back as they are, not extended to 32 bytes.
  writeSecretFile(file, "  00112233445566778899aabbccddeeff\n");
  FileInstallSecretStore store(file.string());
  EXPECT_EQ(secretHex(store.secret()), "00112233445566778899aabbccddeeff");
}

TEST_F(FileInstallSecretStoreTest, AcceptsAStoredSecretOfThirtyTwoBytesWithALineEndUnchanged) {
  // The first byte is 00 and the last ff, so a dropped leading zero or a wrongly signed byte would
  // show.
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eff";
  fs::path file = root / "install-secret";
  writeSecretFile(file, hex + "\n");
  auto secret = FileInstallSecretStore(file.string()).secret();
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.front(), 0x00);
  EXPECT_EQ(secret.back(), 0xff);
  EXPECT_EQ(secretHex(secret), hex);
  EXPECT_EQ(readText(file), hex + "\n") << "an accepted file is not rewritten";
}

TEST_F(FileInstallSecretStoreTest, AFailedWriteLeavesTheFileAsItWasAndKeepsNothing) {
  fs::path file = root / "install-secret";
  // The upper case letters make this text unusable, which forces secret() to write a replacement.
  const std::string unusable = "00112233445566778899AABBCCDDEEFF";
  writeSecretFile(file, unusable);
  // Something in the way of the temporary file makes the write fail.
  const fs::path blocker = file.string() + ".tmp";
  // The file put inside keeps the directory from being cleared by a plain remove, which works on
  // empty directories only.
  fs::create_directory(blocker);
  std::ofstream(blocker / "x") << "x";

  FileInstallSecretStore store(file.string());
  EXPECT_THROW(store.secret(), fs::filesystem_error);
  EXPECT_EQ(readText(file), unusable) << "only the final rename replaces the file";
  std::vector<std::string> left;
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"install-secret", "install-secret.tmp"}));

  // Nothing was kept: the next call tries again and succeeds.
  fs::remove_all(blocker);
  // The same store object is used again on purpose: a remembered failure or a half-made secret
  // would show here.
  const auto secret = store.secret();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(readText(file), secretHex(secret));
  EXPECT_FALSE(fs::exists(blocker));
}

TEST_F(FileInstallSecretStoreTest, ReplacesAStoredTextThatIsNoSecret) {
  // The non-empty texts each break one rule and are otherwise close to an accepted secret, so a
  // check that is too loose fails on its own case.
  const std::string cases[] = {
      "",
      "00112233445566778899AABBCCDDEEFF",   // upper case
      "00112233445566778899aabbccddee",     // 15 bytes
      "00112233445566778899aabbccddeeff0",  // odd length
      "00112233445566778899aabbccddeefg",   // not hexadecimal
      "0011223344556677 8899aabbccddeeff",  // a blank inside
  };
  for (const auto& text : cases) {
    fs::path file = root / "install-secret";
    // The file is private, so its text is the sole reason to replace it.
    writeSecretFile(file, text);
    // A leftover temporary file of an interrupted write is replaced too.
    writeSecretFile(file.string() + ".tmp", "stale", 0644);
    auto secret = FileInstallSecretStore(file.string()).secret();
    EXPECT_EQ(secret.size(), 32u) << text;
    EXPECT_EQ(readText(file), secretHex(secret)) << text;
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }
}

// A file others may have read, written or planted is no secret: it is
// replaced (a link itself, never its target), logged once, and the service
// goes on with digests instead of failing every call.
TEST_F(FileInstallSecretStoreTest, ReplacesAFileThatIsNotPrivateWithoutFollowingALink) {
  // The text would be accepted from a private file, so a refusal below must come from the mode,
  // kind or owner.
  const std::string valid = "00112233445566778899aabbccddeeff";
  const fs::path file = root / "install-secret";
  const fs::path target = root / "elsewhere";
  struct Case {
    const char* name;
    // Runs inside the loop, after the paths are cleared. An ASSERT in it returns from the lambda
    // and not from the test.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"mode 644", [&] { writeSecretFile(file, valid, 0644); }},
      {"mode 400", [&] { writeSecretFile(file, valid, 0400); }},
      {"a link to a private file",
       [&] {
         // The target has good text and mode 600, so a store that followed the link would accept
         // it and return this value.
         writeSecretFile(target, valid);
         fs::create_symlink(target, file);
       }},
      {"a dangling link", [&] { fs::create_symlink(root / "nowhere", file); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"another owner",
       [&] {
         writeSecretFile(file, valid);
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user takes root, so the case is skipped for other users.
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    // Clears what the round before left, since creating a link or pipe fails on a name that is
    // taken. remove takes a link itself and just returns false when nothing is there.
    fs::remove(file);
    fs::remove(target);
    c.plant();
    LogCapture log;
    FileInstallSecretStore store(file.string(), log.log());
    const auto secret = store.secret();
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_NE(secretHex(secret), valid);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readText(file), secretHex(secret));
    EXPECT_EQ(modeOf(file), 0600u);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Holds in the case that links to a private file; the dangling link points to another name.
    if (fs::exists(target)) {
      EXPECT_EQ(readText(target), valid) << "a link's target is left alone";
    }
    // Asked for before the log is compared, so the single expected warning also shows that a
    // second call logs nothing more.
    EXPECT_EQ(store.secret(), secret);
    EXPECT_EQ(log.texts(LogLevel::warn),
              std::vector<std::string>{"install secret " + file.string() +
                                       " is not a private file (a regular file of mode 600 owned by root); "
                                       "replacing it with a new secret"});
    EXPECT_FALSE(log.hasPrefix(LogLevel::warn, valid));
  }
}

// What cannot be replaced stays an error, logged once however often the
// callers try; nothing is kept, so a later call succeeds once it is gone.
TEST_F(FileInstallSecretStoreTest, ADirectoryInTheWayFailsEveryCallAndIsLoggedOnce) {
  // An empty directory, so the plain remove further down is enough to clear it.
  const fs::path file = root / "install-secret";
  fs::create_directory(file);
  LogCapture log;
  FileInstallSecretStore store(file.string(), log.log());
  EXPECT_THROW(store.secret(), std::exception);
  EXPECT_THROW(store.secret(), std::exception);
  EXPECT_TRUE(fs::is_directory(file));
  // Two failed calls on one store give one warning, so the store remembers that it has already
  // logged.
  EXPECT_EQ(log.texts(LogLevel::warn).size(), 1u);
  fs::remove(file);
  EXPECT_EQ(store.secret().size(), 32u);
  EXPECT_EQ(modeOf(file), 0600u);
}

}  // namespace
}  // namespace qb::helper
