#pragma once

// The set-up of a test that talks over a real Unix socket: a folder of its
// own for the socket, removed with the test; the loop both ends share; and
// the loop's unhandled errors, each of which fails the test.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/ipc/server/unix_socket_listener.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper::testing {

class SocketFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::setUnhandledErrorSink([this](std::string_view line) { unhandled.emplace_back(line); });
  }
  void TearDown() override {
    rt::setUnhandledErrorSink([](std::string_view line) { std::cerr << line << '\n'; });
    for (const auto& line : unhandled) ADD_FAILURE() << line;
  }

  // A listener on `path`.
  std::shared_ptr<UnixSocketListener> bindListener() {
    return qb::testing::runFor(io, UnixSocketListener::bind(path), std::chrono::seconds(5));
  }

  // `path` as the system calls take it, for a peer made by hand (in a
  // forked child, say, which makes nothing after the fork).
  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    return a;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op, rt::LoopClock::duration deadline = std::chrono::minutes(10)) {
    return qb::testing::runFor(io, std::move(op), deadline);
  }

  qb::testing::TempDir folder{"qb-socket-test"};
  boost::asio::io_context io;
  std::string dir = folder.path();
  std::string path = dir + "/helper.sock";
  std::vector<std::string> unhandled;
};

}  // namespace qb::helper::testing
