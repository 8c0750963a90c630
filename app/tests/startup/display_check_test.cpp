/*
 * Tests how the app judges whether a graphical session can be reached, from the parts up to the
 * whole. The platform and path tests pass in plain values, and the socket test listens on a real
 * Unix socket in a temporary folder. The last tests call graphicalSessionReachable, whose answer
 * also depends on the process environment, so they run in SessionEnv, which clears the session
 * variables before each test and puts them back afterwards.
 */
#include "app/startup/display_check.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qb::app {
namespace {

using Strings = std::vector<std::string>;
using Opt = std::optional<std::string>;

TEST(PlatformCandidates, ArgumentThenEnvironmentThenSession) {
  struct Case {
    Opt arg, env, session;
    Strings want;
  };
  // An environment list is split at semicolons and an entry loses what follows its colon:
  // "wayland-egl;xcb:nograb" gives wayland-egl and xcb. An empty value counts as unset and gives
  // xcb, while ";" is set but names nothing and gives an empty list.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, {"xcb"}},
      {std::nullopt, std::nullopt, "x11", {"xcb"}},
      {std::nullopt, std::nullopt, "wayland", {"wayland", "xcb"}},
      {std::nullopt, "offscreen", "wayland", {"offscreen"}},
      {"wayland", "offscreen", std::nullopt, {"wayland"}},
      {std::nullopt, "wayland-egl;xcb:nograb", std::nullopt, {"wayland-egl", "xcb"}},
      {std::nullopt, "", std::nullopt, {"xcb"}},
      {std::nullopt, ";", std::nullopt, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platformCandidates(c.arg, c.env, c.session), c.want)
        << c.arg.value_or("-") << " " << c.env.value_or("-") << " " << c.session.value_or("-");
}

TEST(WaylandSocketPath, NameUnderTheRuntimeFolder) {
  EXPECT_EQ(waylandSocketPath(std::nullopt, "/run/user/1000"), Opt("/run/user/1000/wayland-0"));
  EXPECT_EQ(waylandSocketPath("wayland-1", "/run/user/1000"), Opt("/run/user/1000/wayland-1"));
  EXPECT_EQ(waylandSocketPath("/tmp/w/sock", std::nullopt), Opt("/tmp/w/sock"));
  // A bare name needs the runtime folder; only the absolute path above does without it.
  EXPECT_EQ(waylandSocketPath("wayland-1", std::nullopt), std::nullopt);
}

// A socket file with a listener answers; the same file once its listener is
// gone (a compositor that died) does not, nor does a missing one.
TEST(UnixSocketAnswers, OnlyAListeningSocket) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qb_display_check_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "wayland-9").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // No accept is needed: the kernel completes a connection from the listen queue.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(unixSocketAnswers(path));
  ::close(fd);
  // Closing a bound socket does not unlink its file, so the next check meets a stale file, not a
  // missing one.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(unixSocketAnswers(path));
  EXPECT_FALSE(unixSocketAnswers((dir / "none").string()));
  // Longer than sun_path, which holds 108 bytes on Linux, so no address can be built from it.
  EXPECT_FALSE(unixSocketAnswers(std::string(200, 'x')));
  std::filesystem::remove_all(dir);
}

// The environment as the toolkit would read it, put back after each case.
class SessionEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so that TearDown unsets it
      // again.
      _saved.emplace_back(name, v ? Opt(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : _saved) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[] = {"DISPLAY",         "WAYLAND_DISPLAY",  "WAYLAND_SOCKET",
                                           "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR"};
  std::vector<std::pair<const char*, Opt>> _saved;
};

TEST_F(SessionEnv, NoDisplayStaleDisplayAndDeadCompositor) {
  EXPECT_FALSE(graphicalSessionReachable({}));
  ::setenv("DISPLAY", ":1987", 1);
  EXPECT_FALSE(graphicalSessionReachable({}));
  EXPECT_FALSE(graphicalSessionReachable({"-display", ":1988"}));
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-qb-runtime", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-7", 1);
  // The candidates are now wayland, whose socket folder does not exist, and then xcb on the dead
  // display :1987.
  EXPECT_FALSE(graphicalSessionReachable({}));
  ::setenv("QT_QPA_PLATFORM", "wayland", 1);
  EXPECT_FALSE(graphicalSessionReachable({}));
}

TEST_F(SessionEnv, PluginsWithoutASessionPass) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EXPECT_TRUE(graphicalSessionReachable({}));
  ::setenv("QT_QPA_PLATFORM", "xcb;minimal", 1);
  // One candidate that needs no session is enough, although xcb has no display here.
  EXPECT_TRUE(graphicalSessionReachable({}));
  ::unsetenv("QT_QPA_PLATFORM");
  EXPECT_TRUE(graphicalSessionReachable({"-platform", "offscreen"}));
  EXPECT_TRUE(graphicalSessionReachable({"-platform=minimal"}));
  EXPECT_FALSE(graphicalSessionReachable({"-platform", "xcb"}));
}

}  // namespace
}  // namespace qb::app
