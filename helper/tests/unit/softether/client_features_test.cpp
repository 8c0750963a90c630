/*
 * Runs the marker searches, the language file handling, the sweep of old command files and the
 * secret file store against real files in a temporary directory. A test writes a file, calls the
 * function and then reads back the answer, the bytes, the modes or the links left on disk. The
 * marker checks answer from the bytes of the program files, so plain text files can stand for the
 * programs. Several tests change one file step by step, and their later expectations rest on the
 * state left by the earlier steps.
 */
#include "helper/softether/client_features.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "helper/softether/secret_files.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;

// tmp has to stay declared above dir, because members are initialised in that order and dir takes
// its path from tmp.
class FeatureFiles : public ::testing::Test {
 protected:
  // The unnamed stream closes at the end of its statement, so the bytes are on disk before the
  // path is returned. An existing file is cut to nothing first but keeps its mode.
  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  qb::testing::TempDir tmp{"qb-features"};
  fs::path dir = tmp.path();
};

TEST(ClientFeatures, BytesContain) {
  EXPECT_TRUE(bytesContain("abc", ""));
  // The length 7 is passed because the text starts with a zero byte, at which a plain C string
  // would end. The search has to go past such bytes too.
  EXPECT_TRUE(bytesContain(std::string("\0\x01QB_X\0", 7), "QB_X"));
  EXPECT_FALSE(bytesContain("QB", "QB_X"));
  EXPECT_FALSE(bytesContain("", "Q"));
}

TEST_F(FeatureFiles, MarkersAcrossPieceBoundaries) {
  const std::size_t piece = 1 << 20;
  std::string marker(kServerNameMarker);
  // The marker straddles the first piece boundary at every split point.
  for (std::size_t split : {std::size_t(1), std::size_t(7), marker.size() - 1}) {
    // With split 7 the filler is 1,048,569 bytes long, so 7 bytes of the marker end the first
    // piece and the rest open the second. A search that forgot the tail of the previous piece
    // would miss it.
    std::string bytes(piece - split, '\x7f');
    bytes += marker;
    bytes += std::string(100, '\0');
    auto client = put("vpnclient", bytes);
    auto cmd = put("vpncmd", "junk" + marker);
    EXPECT_TRUE(nativeServerName(client, cmd)) << split;
  }
  // Only in the second piece, and missing from one of two files.
  auto client = put("vpnclient", std::string(piece + 5, 'a') + marker);
  EXPECT_TRUE(allCarry({client}, marker));
  auto cmd = put("vpncmd", "no marker here");
  EXPECT_FALSE(nativeServerName(client, cmd));
  // An empty list answers false, although "all of none" would be true in plain logic. A file that
  // cannot be read also counts as not carrying the marker.
  EXPECT_FALSE(allCarry({}, marker));
  EXPECT_FALSE(allCarry({(dir / "missing").string()}, marker));
  EXPECT_FALSE(allCarry({dir.string()}, marker));  // a directory
}

TEST_F(FeatureFiles, WhichFilesEachCheckReads) {
  // The two files carry different sets of markers, so each answer below shows which file was
  // searched. The server name marker is the one they share.
  auto client =
      put("vpnclient", "x" + std::string(kServerNameMarker) + std::string(kNoSoftEtherCloudLegacyMarker));
  auto cmd = put("vpncmd", std::string(kRpcPasswordFileMarker) + std::string(kServerNameMarker));
  EXPECT_TRUE(nativeRpcPasswordFile(cmd));  // only vpncmd is searched for this one
  EXPECT_TRUE(nativeServerName(client, cmd));
  EXPECT_FALSE(nativeSniName(client, cmd));
  EXPECT_FALSE(nativeSniFallback(client, cmd));
  EXPECT_FALSE(nativeSizeNegotiation(client, cmd));
  EXPECT_FALSE(nativeTransportSelect(client, cmd));
  // The older marker alone is enough for a yes, and vpncmd, which lacks it, gets a no.
  EXPECT_TRUE(nativeNoSoftEtherCloud(client));
  EXPECT_FALSE(nativeNoSoftEtherCloud(cmd));
}

TEST_F(FeatureFiles, NoCloudProbeReadsAgainOnlyWhenTheProgramChanged) {
  auto client = put("vpnclient", "plain");
  NoSoftEtherCloudProbe probe(client);
  EXPECT_FALSE(probe.call());
  // Same size and time: the remembered answer stands even though the bytes differ.
  auto mtime = fs::last_write_time(client);
  // "plain" and "QUILL" are both five bytes long, so once the time is put back neither size nor
  // time gives the change away.
  put("vpnclient", "QUILL");
  fs::last_write_time(client, mtime);
  EXPECT_FALSE(probe.call());
  // The time is not put back after this write, so the probe has to read the file again.
  put("vpnclient", std::string(kNoSoftEtherCloudMarker));
  EXPECT_TRUE(probe.call());
  // A missing program answers no instead of throwing, and that no does not stick once the file
  // returns.
  fs::remove(client);
  EXPECT_FALSE(probe.call());
  put("vpnclient", std::string(kNoSoftEtherCloudMarker));
  EXPECT_TRUE(probe.call());
}

TEST(ClientFeatures, LangConfigLanguage) {
  struct Case {
    std::string text;
    std::optional<std::string> language;
  };
  // Comment lines and blank lines are skipped, blanks and the carriage return around a word are
  // trimmed, and the last remaining line wins, so "en" followed by "ja" gives ja. A comment after
  // the word on the same line spoils it and gives no language.
  std::vector<Case> cases{{"# c\n// d\n; e\n\n  en \r\n", "en"},
                          {"en\nja\n", "ja"},
                          {"en # english\n", std::nullopt},
                          {"", std::nullopt},
                          {"ja\n#x\n", "ja"}};
  for (const auto& c : cases) EXPECT_EQ(langConfigLanguage(c.text), c.language) << c.text;
}

TEST_F(FeatureFiles, EnsureEnglishLangConfig) {
  put("lang.config", "# comment\n// other\n; third\n\nen\n");
  // The result tells whether the file was written. A file that already selects en keeps its own
  // comments and bytes.
  EXPECT_FALSE(ensureEnglishLangConfig(dir.string()));
  EXPECT_EQ(read("lang.config"), "# comment\n// other\n; third\n\nen\n");

  put("lang.config", "en\nja\n");
  // A mode unlike the 0644 of a new file shows that the rewrite carries the old mode over.
  fs::permissions(dir / "lang.config", fs::perms(0640));
  EXPECT_TRUE(ensureEnglishLangConfig(dir.string()));
  EXPECT_EQ(read("lang.config"), std::string(kEnglishLangConfig));
  EXPECT_EQ(static_cast<int>(fs::status(dir / "lang.config").permissions()), 0640);
  EXPECT_FALSE(fs::exists(dir / "lang.config.tmp"));

  put("lang.config", "en # english\n");
  EXPECT_TRUE(ensureEnglishLangConfig(dir.string()));
  // With no file to take a mode from, the new one gets 0644. The second call then returns false,
  // which shows that the written text itself reads as English.
  fs::remove(dir / "lang.config");
  EXPECT_TRUE(ensureEnglishLangConfig(dir.string()));
  EXPECT_EQ(static_cast<int>(fs::status(dir / "lang.config").permissions()), 0644);
  EXPECT_FALSE(ensureEnglishLangConfig(dir.string()));
}

TEST_F(FeatureFiles, LangConfigIsNeverWrittenThroughAPlantedLink) {
  put("elsewhere", "not the helper's to write\n");
  // The link sits at the name of the temporary file that is written before the swap. Opening it
  // for writing without removing it first would overwrite its target.
  fs::create_symlink(dir / "elsewhere", dir / "lang.config.tmp");
  put("lang.config", "ja\n");
  EXPECT_TRUE(ensureEnglishLangConfig(dir.string()));
  EXPECT_EQ(read("elsewhere"), "not the helper's to write\n");
  EXPECT_EQ(read("lang.config"), std::string(kEnglishLangConfig));
  // symlink_status looks at the link itself instead of following it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "lang.config.tmp")));
}

TEST_F(FeatureFiles, SweepDeletesOnlyCommandFiles) {
  helper::testing::LogCapture logs;
  // A missing directory is an empty sweep, not an error, and it adds no line to the log compared
  // at the end.
  EXPECT_EQ(sweepLeftoverCommandFiles((dir / "missing").string(), logs.log()), 0);
  put("vpncmd-1765960000000000.txt", "x");
  put("vpncmd-ca-1765960000000000.txt", "x");
  put("vpncmd-1.txt.bak", "x");
  put("rpc-password", "x");
  put("vpncmd.txt", "x");
  fs::create_directories(dir / "vpncmd-2.txt");
  put("target", "keep");
  fs::create_symlink(dir / "target", dir / "vpncmd-3.txt");
  // To be deleted, an entry needs the "vpncmd-" start, the ".txt" end and to be a regular file.
  // The folder vpncmd-2.txt and the link vpncmd-3.txt have fitting names but stay, and so does the
  // link's target.
  EXPECT_EQ(sweepLeftoverCommandFiles(dir.string(), logs.log()), 2);
  EXPECT_FALSE(fs::exists(dir / "vpncmd-1765960000000000.txt"));
  EXPECT_FALSE(fs::exists(dir / "vpncmd-ca-1765960000000000.txt"));
  for (auto name :
       {"vpncmd-1.txt.bak", "rpc-password", "vpncmd.txt", "vpncmd-2.txt", "vpncmd-3.txt", "target"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
  EXPECT_EQ(logs.lines(), (std::vector<helper::testing::LogCapture::Line>{
                              {LogLevel::info, "deleted 2 command file(s) left by an earlier run"}}));
}

TEST_F(FeatureFiles, SecretFilesArePrivateBeforeTheTextGoesIn) {
  // The directory does not exist yet, so its 0700 mode below comes from the store and not from the
  // test.
  PosixSecretFiles files((dir / "private").string());
  auto path = files.write("vpncmd-1.txt", "secret text");
  EXPECT_EQ(path, (dir / "private" / "vpncmd-1.txt").string());
  EXPECT_EQ(static_cast<int>(fs::status(dir / "private").permissions()), 0700);
  EXPECT_EQ(static_cast<int>(fs::status(path).permissions()), 0600);
  EXPECT_EQ(read("private/vpncmd-1.txt"), "secret text");

  // A link planted at the name is replaced, never written through.
  put("victim", "untouched");
  fs::remove(path);
  fs::create_symlink(dir / "victim", path);
  files.write("vpncmd-1.txt", "new");
  EXPECT_EQ(read("victim"), "untouched");
  EXPECT_EQ(read("private/vpncmd-1.txt"), "new");
  // A name that would lead out of the directory is refused with an exception.
  EXPECT_THROW(files.write("../escape", "x"), std::invalid_argument);

  // A looser directory mode is tightened again.
  fs::permissions(dir / "private", fs::perms(0755));
  files.write("rpc-password", "pw\n");
  EXPECT_EQ(static_cast<int>(fs::status(dir / "private").permissions()), 0700);
}

TEST_F(FeatureFiles, SecretFilesAreBlankedBeforeDeletion) {
  PosixSecretFiles files((dir / "private").string());
  auto path = files.write("conn.vpn", "password=hunter2");
  // A second link to the same file shows what the bytes were at deletion.
  fs::create_hard_link(path, dir / "witness");
  // "password=hunter2" has 16 bytes, so the witness must hold exactly 16 spaces: the file is
  // overwritten at full length, not cut short, before its name goes away.
  files.remove(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read("witness"), std::string(16, ' '));
  // Removing a file that is already gone is no error, so cleanup may run twice.
  EXPECT_NO_THROW(files.remove(path));
}

}  // namespace
}  // namespace qb::helper
