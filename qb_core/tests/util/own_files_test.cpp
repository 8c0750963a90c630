// The files the app keeps for itself (preferences, device id, experiment
// ledger) read a FIFO without waiting and never through a symbolic link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "qb_core/device/device_info.hpp"
#include "qb_core/optimizer/ledger_file.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/safe_prefs.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/state_file.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

void ownFilesWrite(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Whether `step` came back within 5 s; a reader stuck on the FIFO is let go
// by a writer that opens and closes it, so a failure never hangs the test.
bool ownFilesNoWait(const std::string& fifo, const std::function<void()>& step) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    done.get();
    return true;
  }
  for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  done.wait();
  return false;
}

constexpr const char* kOwnFilesId = "0123456789abcdef0123456789abcdef01234567";

TEST(OwnFiles, AFifoIsReadWithoutWaitingAndALinkIsNeverFollowed) {
  struct Reader {
    const char* what;
    std::string name;
    // What a link's target holds, and whether the reader took it.
    std::string target;
    std::function<bool(const std::string& dir, const std::string& path)> tookTarget;
  } readers[] = {
      {"preferences", "prefs.json", R"({"k":true})",
       [](const std::string&, const std::string& path) {
         try {
           return SafePrefs::boolOrNull(*FilePreferences::open(path), "k") == true;
         } catch (const NotRegularFile&) {
           return false;
         }
       }},
      {"device id", "device_id", kOwnFilesId,
       [](const std::string& dir, const std::string&) { return fileDeviceId(dir) == kOwnFilesId; }},
      {"experiment ledger", "ledger.json", "{}",
       [](const std::string&, const std::string& path) {
         return !loadLedgerFile(path, LedgerClock{86'400'000}).damaged;
       }},
  };
  for (const auto& r : readers) {
    testing::TempDir dir("qb-own-files");
    const std::string path = dir.path() + "/" + r.name;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << r.what;
    EXPECT_TRUE(ownFilesNoWait(path, [&] { r.tookTarget(dir.path(), path); })) << r.what;

    fs::remove(path);
    const std::string target = dir.path() + "/target";
    ownFilesWrite(target, r.target);
    fs::create_symlink(target, path);
    EXPECT_FALSE(r.tookTarget(dir.path(), path)) << r.what;
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), r.target) << r.what;
  }
}

TEST(OwnFiles, ReadOwnBytesRefusesALinkWhereReadBytesFollowsIt) {
  testing::TempDir dir("qb-own-bytes");
  const std::string target = dir.path() + "/target";
  ownFilesWrite(target, "abc");
  const std::string link = dir.path() + "/link";
  fs::create_symlink(target, link);
  EXPECT_EQ(readFileBytes(link, 16), "abc");
  EXPECT_THROW(readOwnFileBytes(link, 16), NotRegularFile);
  EXPECT_EQ(readOwnFileBytes(target, 16), "abc");
  EXPECT_EQ(readOwnFileBytes(dir.path() + "/none", 16), std::nullopt);
}

}  // namespace
}  // namespace qb
