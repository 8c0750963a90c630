/*
 * Checks the start-at-login entry from its folder and text to the file on disk, and the app's icon
 * with it. The folder is worked out through a lookup function and handed to AutostartEntry, so the
 * tests touch neither the real environment nor the user's own entries. What lands on disk is the
 * shipped desktop entry after autostartEntryText has changed it. setEnabled answers with an error,
 * so a false result means that it worked.
 */
#include "app/desktop/autostart_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/desktop/app_icon.hpp"

namespace qb::app {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own and removes it with all its contents afterwards.
class AutostartFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/qb-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  // Read as bytes, so the comparison is exact. A file that cannot be opened reads as empty text.
  static std::string autostartRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root;
};

TEST(AutostartDir, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", fs::path("/cfg/autostart")},
      {nullptr, "/home/u", fs::path("/home/u/.config/autostart")},
      // A relative or empty XDG_CONFIG_HOME is to be ignored.
      {"relative/cfg", "/home/u", fs::path("/home/u/.config/autostart")},
      {"", "/home/u", fs::path("/home/u/.config/autostart")},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "not/absolute", std::nullopt},
  };
  for (const auto& c : cases) {
    // A null value stands for an unset variable. Asking for a name other than these two makes at()
    // throw, which fails the test.
    const std::map<std::string, const char*> env{{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
    const auto got = autostartDir([&](const char* name) { return env.at(name); });
    EXPECT_EQ(got, c.want) << ::testing::Message() << (c.xdg ? c.xdg : "(none)") << " / "
                           << (c.home ? c.home : "(none)");
  }
}

TEST(AutostartText, BackgroundOnTheMainGroupsExecLineOnly) {
  const std::string entry =
      "[Desktop Entry]\nName=Q\nExec=quillbarrow-app\nTryExec=quillbarrow-app\n"
      "[Desktop Action Quit]\nExec=quillbarrow-app --quit\n";
  // Only the first Exec line gains the option. TryExec names a program to look for and takes no
  // arguments, and the Quit action must keep its own command.
  EXPECT_EQ(autostartEntryText(entry),
            "[Desktop Entry]\nName=Q\nExec=quillbarrow-app --background\nTryExec=quillbarrow-app\n"
            "[Desktop Action Quit]\nExec=quillbarrow-app --quit\n");
  // Already there: not twice.
  EXPECT_EQ(autostartEntryText("[Desktop Entry]\nExec=quillbarrow-app --background\n"),
            "[Desktop Entry]\nExec=quillbarrow-app --background\n");
  // The built-in entry is the shipped one.
  const std::string shipped(shippedDesktopEntry());
  // The line breaks on both sides make this match a whole line, so an Exec line with arguments
  // would not pass.
  EXPECT_NE(shipped.find("\nExec=quillbarrow-app\n"), std::string::npos);
  EXPECT_NE(autostartEntryText(shipped).find("\nExec=quillbarrow-app --background\n"), std::string::npos);
}

TEST_F(AutostartFolder, OnWritesOurEntryOffRemovesOnlyIt) {
  const fs::path dir = root / "config" / "autostart";
  const AutostartEntry entry(dir);
  EXPECT_FALSE(entry.enabled());
  // The folder is made when missing.
  ASSERT_FALSE(entry.setEnabled(true));
  ASSERT_TRUE(entry.enabled());
  EXPECT_EQ(entry.path(), dir / "quillbarrow-app.desktop");
  EXPECT_EQ(autostartRead(entry.path()), autostartEntryText(shippedDesktopEntry()));
  struct stat st {};
  ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0644 is read and write for the
  // owner, read for the rest.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A hand-made entry of another name stays through on and off.
  std::ofstream(dir / "quillbarrow-mine.desktop") << "[Desktop Entry]\nExec=quillbarrow-app\n";
  // Turning on twice is no error either. The other file runs the same program, so an entry counts
  // as ours by its file name, not by its contents.
  ASSERT_FALSE(entry.setEnabled(true));
  ASSERT_FALSE(entry.setEnabled(false));
  EXPECT_FALSE(entry.enabled());
  EXPECT_TRUE(fs::exists(dir / "quillbarrow-mine.desktop"));
  // Off again is no error, and no temporary file is left behind.
  EXPECT_FALSE(entry.setEnabled(false));
  // The one entry left is the hand-made file; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AutostartFolder, ALinkAtOurNameIsReplacedNotFollowed) {
  const fs::path dir = root / "autostart";
  fs::create_directories(dir);
  const fs::path elsewhere = root / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep";
  fs::create_symlink(elsewhere, dir / "quillbarrow-app.desktop");
  const AutostartEntry entry(dir);
  // Anything at our name counts as on, even a link to a file that is no desktop entry.
  EXPECT_TRUE(entry.enabled());
  ASSERT_FALSE(entry.setEnabled(true));
  EXPECT_FALSE(fs::is_symlink(entry.path()));
  // Writing through the link would have overwritten this text with the entry.
  EXPECT_EQ(autostartRead(elsewhere), "keep");
  ASSERT_FALSE(entry.setEnabled(false));
  EXPECT_EQ(autostartRead(elsewhere), "keep");
}

TEST_F(AutostartFolder, AFolderThatCannotBeMadeIsAnError) {
  // A plain file as the parent makes creating the folder fail for every user, root included, which
  // missing permissions would not.
  std::ofstream(root / "file") << "x";
  const AutostartEntry entry(root / "file" / "autostart");
  EXPECT_TRUE(entry.setEnabled(true));
  EXPECT_FALSE(entry.enabled());
}

TEST(AppIcon, OneOutlineForEverySize) {
  for (const int side : kAppIconSizes) {
    const QImage image = appIconImage(side);
    ASSERT_EQ(image.size(), QSize(side, side));
    // The corner is outside the shield; a point on the shield's left body
    // is the primary colour.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << ::testing::Message() << side;
    // The outline is drawn on a grid of 32, and this is its point (7, 8), right of the left edge
    // at 4. For a side of 64 it is pixel (14, 16).
    const QColor body = image.pixelColor(side * 7 / 32, side * 8 / 32);
    // The mask drops the alpha byte, so only red, green and blue are compared.
    EXPECT_EQ(body.rgb() & 0xFFFFFF, 0x2E7D32u) << ::testing::Message() << side;
  }
  const std::string svg = appIconSvg();
  // Searching backwards from position 0 can match only at the start, so nothing may stand before
  // the tag.
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_NE(svg.find("fill=\"#2E7D32\""), std::string::npos);
  EXPECT_NE(svg.find("M16 2 L28 6 C28 18 24 25 16 30 C8 25 4 18 4 6 Z"), std::string::npos);
}

}  // namespace
}  // namespace qb::app
