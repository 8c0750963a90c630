/*
 * Checks how the app learns about its device: from a runner's JSON answer, from an id file in the
 * data folder, and from the environment that names that folder. The tests go from field checks to
 * the whole load, where a silent runner makes the file id step in. Two of them write process-wide
 * environment variables, so they can't run beside other threads that read the environment.
 */
#include "qb_core/device/device_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "qb_core/runtime/timer.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Has the accepted length and case: the first test shows the same letter refused in upper case or
// one character short.
const std::string kId(40, 'c');

// The fallback gives a fixed word, so a deviceId of "file-id" proves that the runner's own id was
// missing or refused.
DeviceInfo fromRunner(std::string_view answer) {
  return DeviceInfo::fromRunner(boost::json::parse(answer), [] { return std::string("file-id"); });
}

TEST(DeviceInfo, RunnerAnswersAreCheckedFieldByField) {
  auto good =
      fromRunner(R"({"deviceId": " )" + kId + R"( ", "form": " tv ", "model": " X1 ", "osVersion": "12"})");
  EXPECT_EQ(good.deviceId, kId);
  EXPECT_EQ(good.form, "tv");
  EXPECT_EQ(good.model, "X1");
  EXPECT_EQ(good.osVersion, "12");
  EXPECT_EQ(good.install, "website");

  EXPECT_EQ(fromRunner(R"({"deviceId": ")" + std::string(40, 'C') + R"("})").deviceId, "file-id");
  EXPECT_EQ(fromRunner(R"({"deviceId": ")" + std::string(39, 'c') + R"("})").deviceId, "file-id");
  EXPECT_EQ(fromRunner(R"({"form": "watch"})").form, "desktop");
  // An array is valid JSON but has no fields to look up, so each one gets its default instead of
  // an exception.
  auto notAMap = fromRunner("[1, 2]");
  EXPECT_EQ(notAMap.deviceId, "file-id");
  EXPECT_EQ(notAMap.form, "desktop");
  EXPECT_EQ(notAMap.model, "");
}

TEST(DeviceInfo, QueryLeavesEmptyValuesOut) {
  DeviceInfo d;
  d.deviceId = kId;
  d.osVersion = "Debian 12";
  using Q = std::vector<std::pair<std::string, std::string>>;
  // Vectors compare in order, so the order of the pairs is fixed here too.
  EXPECT_EQ(
      d.toQuery(),
      (Q{{"device_id", kId}, {"form", "desktop"}, {"os_version", "Debian 12"}, {"install", "website"}}));
  DeviceInfo unknown;
  unknown.deviceId = "";
  EXPECT_EQ(unknown.toQuery(), (Q{{"form", "desktop"}, {"install", "website"}}));
}

TEST(DeviceInfo, FileIdIsKeptOrReplaced) {
  testing::TempDir dir("qb-device");
  // Neither folder exists yet, so the first call has to create both.
  const std::string data = dir.path() + "/share/quillbarrow";
  auto fresh = fileDeviceId(data);
  EXPECT_TRUE(isDeviceId(fresh));
  EXPECT_FALSE(std::filesystem::exists(data + "/device_id.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((data + "/device_id").c_str(), &st), 0);
  // The mask drops the file-type bits; what is left must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fileDeviceId(data), fresh);

  // The temporary stream closes at the end of the statement, so the next call reads the complete
  // text. The newline must not become part of the id.
  std::ofstream(data + "/device_id") << kId << "\n";
  EXPECT_EQ(fileDeviceId(data), kId);
  std::ofstream(data + "/device_id") << "damaged";
  auto replaced = fileDeviceId(data);
  EXPECT_TRUE(isDeviceId(replaced));
  EXPECT_NE(replaced, kId);
  EXPECT_EQ(fileDeviceId(std::nullopt), "");
}

TEST(DeviceInfo, DataFolderFromTheEnvironment) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Copies, because setenv can invalidate what getenv returned. Later the pointers only tell set
  // from unset.
  std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(deviceDataDir(), "/x/data/quillbarrow");
  ::setenv("XDG_DATA_HOME", "", 1);
  ::setenv("HOME", "/home/ana", 1);
  // An empty XDG_DATA_HOME counts as unset, so HOME decides.
  EXPECT_EQ(deviceDataDir(), "/home/ana/.local/share/quillbarrow");
  ::unsetenv("HOME");
  EXPECT_EQ(deviceDataDir(), std::nullopt);
  // Neither set: the id is empty and the query has no device_id.
  EXPECT_EQ(fileDeviceId(), "");
  xdg ? ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  home ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

// A runner that never answers costs three seconds, then the file id serves.
class SilentChannel : public NativeChannel {
 public:
  std::string_view name() const noexcept override { return kSystemChannel; }
  asio::awaitable<boost::json::value> invokeMethod(std::string, boost::json::object) override {
    // On the loop clock, so that the manual clock can jump past it.
    rt::Timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
    co_return boost::json::value();
  }
};

TEST(DeviceInfo, ASilentRunnerCostsThreeSeconds) {
  rt::ManualClock::Scope manual;
  asio::io_context io;
  SilentChannel channel;
  testing::TempDir dir("qb-device");
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  const auto started = rt::LoopClock::now();
  // The idle loop jumps to the nearest due timer, the three-second limit, long before the
  // channel's 24 hours. The clock stops exactly on due times, which is why the next check can ask
  // for equality.
  auto info = testing::runFor(io, loadDeviceInfo(channel), 10s);
  EXPECT_EQ(rt::LoopClock::now() - started, 3s);
  EXPECT_TRUE(isDeviceId(info.deviceId));
  EXPECT_EQ(info.form, "desktop");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qb
