/*
 * Covers the path from a random password to a client configuration that demands it, and back
 * again. The first tests check the hash, the password and the text edits as plain functions. The
 * later ones let ClientRpcAuth do the same on disk: install writes the password file and puts its
 * hash into the configuration, and remove undoes both. The rename that swaps the configuration in
 * can be replaced by a test, which is how a busy file is simulated.
 */
#include "helper/softether/client_rpc_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;

// Writes the high half of each byte first and keeps leading zeros, so the byte 1 becomes "01" and
// 20 bytes give 40 digits.
std::string hex(const std::array<std::uint8_t, 20>& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Sha0, PublishedVectors) {
  EXPECT_EQ(hex(sha0("abc")), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
  EXPECT_EQ(hex(sha0("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
  // Base64 turns each started group of 3 bytes into 4 characters, so 20 bytes make 7 groups and 28
  // characters, the last one a "=".
  EXPECT_EQ(clientPasswordHash("abc").size(), 28u);
  // This is the first digest above in base64: its bytes 01 64 b8 become "AWS4". Nothing is mixed
  // into the password before hashing.
  EXPECT_EQ(clientPasswordHash("abc"), "AWO4jMJVMu29bRs/WWgKk/Qa+SE=");
}

TEST(RpcPassword, RandomPasswordShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto p = randomRpcPassword();
    ASSERT_EQ(p.size(), 32u);
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold.
    for (char c : p) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
    seen.insert(p);
  }
  // The set drops duplicates, so a size of 50 means that no password came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RpcPassword, ConfigurationEdits) {
  // One EncryptedPassword line stands directly in root and another lies deeper, inside
  // AccountDatabase. The edit may replace just the one in root, and it has to turn
  // PasswordRemoteOnly from true to false.
  const std::string lf =
      "declare root\n{\n\tbool PasswordRemoteOnly true\n\tdeclare AccountDatabase\n\t{\n\t\tbyte "
      "EncryptedPassword deep\n"
      "\t}\n\tbyte EncryptedPassword old=\n\tdeclare Config\n\t{\n\t}\n}\n";
  // The new lines go right after the opening brace of root, and the old ones vanish from their
  // places.
  EXPECT_EQ(withRpcPassword(lf, "HASH"),
            "declare root\n{\n\tbyte EncryptedPassword HASH\n\tbool PasswordRemoteOnly false\n\tdeclare "
            "AccountDatabase\n"
            "\t{\n\t\tbyte EncryptedPassword deep\n\t}\n\tdeclare Config\n\t{\n\t}\n}\n");
  // Applying twice replaces, never doubles.
  EXPECT_EQ(withRpcPassword(withRpcPassword(lf, "A"), "HASH"), withRpcPassword(lf, "HASH"));

  // This text ends its lines with CRLF and has a comment ahead of root. The inserted lines must
  // use the same ending, and the comment must survive.
  const std::string crlf =
      "# c\r\ndeclare root\r\n{\r\n\tdeclare AccountDatabase\r\n\t{\r\n\t}\r\n\tdeclare "
      "Config\r\n\t{\r\n\t}\r\n}\r\n";
  EXPECT_EQ(withRpcPassword(crlf, "H"),
            "# c\r\ndeclare root\r\n{\r\n\tbyte EncryptedPassword H\r\n\tbool PasswordRemoteOnly false\r\n"
            "\tdeclare AccountDatabase\r\n\t{\r\n\t}\r\n\tdeclare Config\r\n\t{\r\n\t}\r\n}\r\n");
  // Removal takes out both inserted lines, so a text that had neither comes back byte for byte.
  EXPECT_EQ(withoutRpcPassword(withRpcPassword(crlf, "H")), crlf);

  // The text used when there is no usable configuration. Here the two password lines come last in
  // root, not first as in an edited file.
  const std::string skeleton =
      "declare root\n{\n\tdeclare AccountDatabase\n\t{\n\t}\n\tdeclare Config\n\t{\n\t}\n\tbyte "
      "EncryptedPassword H\n"
      "\tbool PasswordRemoteOnly false\n}\n";
  EXPECT_EQ(withRpcPassword(std::nullopt, "H"), skeleton);
  EXPECT_EQ(withRpcPassword("declare root\n{\n\tdeclare Config\n}\n", "H"), skeleton);  // no AccountDatabase
  // Both sections are named, but the brace comes before the root line instead of after it, so the
  // text is replaced as a whole.
  EXPECT_EQ(withRpcPassword("{\ndeclare root\n\tdeclare Config\n\tdeclare AccountDatabase\n", "H"), skeleton);
}

class RpcAuthFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "client");
    files = std::make_shared<PosixSecretFiles>((dir / "private").string());
  }

  // An empty step leaves the rename to the class. Objects made here share one secret file store
  // and one log.
  std::unique_ptr<ClientRpcAuth> make(ClientRpcAuth::RenameStep rename = {}) {
    return std::make_unique<ClientRpcAuth>((dir / "client").string(), files, logs.log(), std::move(rename));
  }

  qb::testing::TempDir tmp{"qb-rpcauth"};
  fs::path dir = tmp.path();
  helper::testing::LogCapture logs;
  std::shared_ptr<PosixSecretFiles> files;
  boost::asio::io_context io;
};

TEST_F(RpcAuthFiles, InstallKeepsByteOrderMarkAndLineEnds) {
  auto config = dir / "client" / "vpn_client.config";
  const std::string body =
      "declare root\r\n{\r\n\tdeclare AccountDatabase\r\n\t{\r\n\t}\r\n\tdeclare "
      "Config\r\n\t{\r\n\t}\r\n}\r\n";
  std::ofstream(config, std::ios::binary) << "\xEF\xBB\xBF" << body;
  // The folder takes the name of the new file that is written before the swap. It is not empty, so
  // a plain remove would fail on it.
  fs::create_directories(dir / "client" / "vpn_client.config.qb-new" / "junk");  // an old sibling directory
  auto auth = make();
  qb::testing::runFor(io, auth->install(), std::chrono::seconds(5));
  EXPECT_TRUE(auth->installed());
  auto password = readFile(auth->passwordFilePath());
  // 32 characters and a line feed. The line feed is taken off below because the hash covers the
  // password alone.
  ASSERT_EQ(password.size(), 33u);
  EXPECT_EQ(password.back(), '\n');
  password.pop_back();
  struct stat st {};
  ASSERT_EQ(::stat(auth->passwordFilePath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and keeps the permissions and
  // special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  auto written = readFile(config);
  EXPECT_EQ(written.rfind("\xEF\xBB\xBF", 0), 0u);
  // The search starts behind the first mark, so any hit would mean that the mark was written
  // twice.
  EXPECT_EQ(written.find("\xEF\xBB\xBF", 3), std::string::npos);
  EXPECT_NE(written.find("\tbyte EncryptedPassword " + clientPasswordHash(password) + "\r\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "client" / "vpn_client.config.qb-new"));
  // The password is masked in every log line from now on.
  EXPECT_EQ(logs.redactor()->redact("x " + password), "x ********");

  qb::testing::runFor(io, auth->remove(), std::chrono::seconds(5));
  EXPECT_FALSE(auth->installed());
  // The mark, the CRLF endings and the text all return exactly as they were before install.
  EXPECT_EQ(readFile(config), "\xEF\xBB\xBF" + body);
  EXPECT_FALSE(fs::exists(auth->passwordFilePath()));
  EXPECT_FALSE(auth->leftover());
}

TEST_F(RpcAuthFiles, RemoveLeavesAConfigWithoutPasswordUntouched) {
  auto config = dir / "client" / "vpn_client.config";
  std::ofstream(config) << "declare root\n{\n}\n";
  auto before = fs::last_write_time(config);
  int renames = 0;
  auto auth = make([&](const std::string& from, const std::string& to) {
    ++renames;
    fs::rename(from, to);
  });
  qb::testing::runFor(io, auth->remove(), std::chrono::seconds(5));
  // No rename and an unchanged time together show that the file was neither swapped nor rewritten
  // in place.
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(fs::last_write_time(config), before);
}

TEST_F(RpcAuthFiles, BusyConfigIsRetriedThenFails) {
  rt::ManualClock::Scope clock;
  int tries = 0;
  auto auth = make([&](const std::string&, const std::string&) {
    ++tries;
    throw fs::filesystem_error("busy", std::make_error_code(std::errc::device_or_resource_busy));
  });
  // After 20 failed tries the error of the rename reaches the caller. The object then does not
  // count as installed, and the new file beside the configuration is cleared away.
  EXPECT_THROW(qb::testing::runFor(io, auth->install(), std::chrono::seconds(30)), fs::filesystem_error);
  EXPECT_EQ(tries, 20);
  EXPECT_FALSE(auth->installed());
  EXPECT_FALSE(fs::exists(dir / "client" / "vpn_client.config.qb-new"));

  int flaky = 0;
  auto second = make([&](const std::string& from, const std::string& to) {
    // Tries one and two fail and the third one really renames, so a short busy spell does not fail
    // the install.
    if (++flaky < 3)
      throw fs::filesystem_error("busy", std::make_error_code(std::errc::device_or_resource_busy));
    fs::rename(from, to);
  });
  qb::testing::runFor(io, second->install(), std::chrono::seconds(30));
  EXPECT_TRUE(second->installed());
  // The failed install above left no configuration behind, so this file was created by the second
  // object.
  EXPECT_TRUE(fs::exists(dir / "client" / "vpn_client.config"));
}

}  // namespace
}  // namespace qb::helper
