#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "helper/ipc/server/unix_socket_listener.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
namespace fs = std::filesystem;

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string textOf(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The socket path is deleted at bind and at close only while a socket is
// there: a file put at the path, by mistake or on purpose, is never deleted.
TEST(UnixSocketPath, OnlyASocketIsDeleted) {
  boost::asio::io_context io;
  qb::testing::TempDir dir{"qb-socket-path"};
  const std::string path = dir.path() + "/helper.sock";

  // A socket left by an earlier run is replaced.
  runFor(io, UnixSocketListener::bind(path), 5s);
  ASSERT_TRUE(isSocket(path));
  auto listener = runFor(io, UnixSocketListener::bind(path), 5s);
  EXPECT_TRUE(isSocket(path));

  // Replaced by a file behind the listener's back: close leaves it.
  fs::remove(path);
  std::ofstream(path) << "someone's file";
  runFor(io, listener->close(), 5s);
  EXPECT_EQ(textOf(path), "someone's file");

  // A file at the path is not deleted to make room: the bind fails.
  EXPECT_ANY_THROW(runFor(io, UnixSocketListener::bind(path), 5s));
  EXPECT_EQ(textOf(path), "someone's file");

  // Nor a link, nor what it points to.
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "target";
  fs::remove(path);
  fs::create_symlink(target, path);
  EXPECT_ANY_THROW(runFor(io, UnixSocketListener::bind(path), 5s));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(textOf(target), "target");

  // Closed normally: the socket goes.
  fs::remove(path);
  auto last = runFor(io, UnixSocketListener::bind(path), 5s);
  runFor(io, last->close(), 5s);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace qb::helper
