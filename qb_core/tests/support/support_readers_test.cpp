/*
 * Checks reading the end of a log that is split into a rotated file and a current one. The older
 * file comes first, the two are treated as one text, and if that exceeds the cap only the tail is
 * kept, starting at a whole line. The tests write real files in a temporary folder and compare the
 * result with the same cut worked out by hand or on the full text. They also fix when a log counts
 * as absent, that links are not followed, and how a filter is applied.
 */
#include "qb_core/support/support_readers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

// The result has exactly the requested size. For 1500000 it is 15000 full lines; for 999999 it is
// 9999 lines and 99 letters without a line feed, which the caller adds.
std::string appLogLines(std::size_t bytes, char fill) {
  // Lines of 100 bytes (99 letters and a line feed).
  std::string text;
  while (text.size() + 100 <= bytes) text += std::string(99, fill) + "\n";
  text += std::string(bytes - text.size(), fill);
  return text;
}

void writeAppLogFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFoundText(const SupportLogFound& f) { return std::string(f.data.begin(), f.data.end()); }

class AppLogReadTest : public ::testing::Test {
 protected:
  // Must come before log, whose initial value uses its path.
  qb::testing::TempDir dir{"qb-app-log"};
  std::string log = dir.path() + "/app.log";
};

TEST_F(AppLogReadTest, RotatedFileFirstThenCutToTheCapAtALineStart) {
  writeAppLogFile(log + ".1", appLogLines(1500000, 'a'));
  writeAppLogFile(log, appLogLines(999999, 'b') + "\n");
  auto read = readAppLog(log);
  ASSERT_TRUE(std::holds_alternative<SupportLogFound>(read));
  const auto& found = std::get<SupportLogFound>(read);
  EXPECT_TRUE(found.truncated);
  // The files join to 2500000 bytes, so the cap of 2097152 starts at offset 402848, 48 bytes into
  // a line. The rest of that line is dropped and 2097100 bytes remain, less than one line below
  // the cap.
  EXPECT_LE(found.data.size(), 2097152u);
  EXPECT_GT(found.data.size(), 2097152u - 100);
  // Starts a line of the older file, ends with the newer file.
  std::string text = readFoundText(found);
  EXPECT_EQ(text.substr(0, 99), std::string(99, 'a'));
  std::string joined = appLogLines(1500000, 'a') + appLogLines(999999, 'b') + "\n";
  // Compared as a plain condition, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(text == joined.substr(joined.size() - text.size()));
  EXPECT_EQ(joined[joined.size() - text.size() - 1], '\n');
}

TEST_F(AppLogReadTest, SmallLogsMissingFilesAndTheLogOff) {
  writeAppLogFile(log, "0123456789");
  auto read = readAppLog(log);
  ASSERT_TRUE(std::holds_alternative<SupportLogFound>(read));
  // Below the cap nothing is trimmed, so a text without a line feed comes back whole.
  EXPECT_EQ(readFoundText(std::get<SupportLogFound>(read)), "0123456789");
  EXPECT_FALSE(std::get<SupportLogFound>(read).truncated);

  // No path at all means the log is not running, while a path with nothing readable behind it is
  // reported as empty.
  EXPECT_EQ(std::get<SupportLogAbsent>(readAppLog(std::nullopt)).reason, SupportMissingReason::notRunning);
  EXPECT_EQ(std::get<SupportLogAbsent>(readAppLog(dir.path() + "/none.log")).reason,
            SupportMissingReason::empty);
  writeAppLogFile(dir.path() + "/zero.log", "");
  writeAppLogFile(dir.path() + "/zero.log.1", "");
  EXPECT_EQ(std::get<SupportLogAbsent>(readAppLog(dir.path() + "/zero.log")).reason,
            SupportMissingReason::empty);
  // A folder in place of the log counts as no file.
  ::mkdir((dir.path() + "/folder.log").c_str(), 0700);
  EXPECT_EQ(std::get<SupportLogAbsent>(readAppLog(dir.path() + "/folder.log")).reason,
            SupportMissingReason::empty);
}

TEST_F(AppLogReadTest, ALinkInPlaceOfEitherFileIsNotFollowed) {
  const std::string secret = dir.path() + "/secret";
  writeAppLogFile(secret, "ssh-private-key\n");
  std::filesystem::create_symlink(secret, log + ".1");
  writeAppLogFile(log, "own line\n");
  auto read = readAppLog(log);
  ASSERT_TRUE(std::holds_alternative<SupportLogFound>(read));
  // The linked rotated file is skipped on its own and does not spoil the reading of the real log.
  EXPECT_EQ(readFoundText(std::get<SupportLogFound>(read)), "own line\n");
  // The log itself a link and no rotated copy: nothing is found.
  std::filesystem::remove(log + ".1");
  std::filesystem::remove(log);
  std::filesystem::create_symlink(secret, log);
  EXPECT_TRUE(std::holds_alternative<SupportLogAbsent>(readAppLog(log)));
}

// After a cut the text may only start behind a line feed, and here there is none. The log still
// counts as found, unlike a file of zero bytes, and is marked as truncated.
TEST_F(AppLogReadTest, ATailWithoutALineFeedKeepsNothing) {
  writeAppLogFile(log, std::string(3000000, 'x'));
  auto read = readAppLog(log);
  ASSERT_TRUE(std::holds_alternative<SupportLogFound>(read));
  EXPECT_TRUE(std::get<SupportLogFound>(read).data.empty());
  EXPECT_TRUE(std::get<SupportLogFound>(read).truncated);
}

TEST_F(AppLogReadTest, TailOfFilesAgreesWithTrimmingTheWholeJoin) {
  // The cut point where a line feed sits just before, at, and just after the
  // cap's start: reading only the tail must give what trimming everything gives.
  struct Case {
    std::string older, newer;
    std::int64_t cap;
    std::string want;
    bool cut;
  } cases[] = {
      {"ab\ncd\n", "ef\n", 6, "cd\nef\n", true},  // a line feed right before the cut
      {"ab\ncd\n", "ef\n", 5, "ef\n", true},      // cut inside a line
      {"ab\ncd\n", "ef\n", 9, "ab\ncd\nef\n", false},
      {"", "ef\n", 2, "", true},
      {"abc", "", 3, "abc", false},
      {"ab\n", "cd", 2, "cd", true},  // the cut falls right after the older file's line feed
  };
  // With "ab\ncd\n" and "ef\n" there are 9 bytes. Cap 6 starts at offset 3, right behind a line
  // feed, so nothing more is dropped; cap 5 starts at offset 4, inside "cd", and skips to offset
  // 6. Telling these apart takes the byte just before the cap, which may lie in the older file.
  for (const auto& c : cases) {
    writeAppLogFile(log + ".1", c.older);
    writeAppLogFile(log, c.newer);
    auto found = readTailOfFiles(rotatedPair(log), c.cap);
    ASSERT_TRUE(found) << c.older << "|" << c.newer;
    EXPECT_EQ(readFoundText(*found), c.want) << c.older << "|" << c.newer << " cap " << c.cap;
    EXPECT_EQ(found->truncated, c.cut) << c.older << "|" << c.newer << " cap " << c.cap;
  }
  EXPECT_EQ(rotatedPair("/x/app.log"), (std::vector<std::string>{"/x/app.log.1", "/x/app.log"}));
  EXPECT_EQ(supportSourceCap("helper"), 4194304);
  EXPECT_EQ(supportSourceCap("vpnclient"), 2097152);
}

TEST_F(AppLogReadTest, AFilterSeesEachWholeFile) {
  writeAppLogFile(log + ".1", "drop me\nkeep 1\n");
  writeAppLogFile(log, "drop me\n");
  auto filter = [](std::vector<std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    auto at = text.find("drop me\n");
    // Removes only the first match. Both files hold one, so the second would survive if the filter
    // ran once over the joined text.
    if (at != std::string::npos) text.erase(at, 8);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  auto found = readTailOfFiles(rotatedPair(log), 100, filter);
  ASSERT_TRUE(found);
  EXPECT_EQ(readFoundText(*found), "keep 1\n");
}

}  // namespace
}  // namespace qb
