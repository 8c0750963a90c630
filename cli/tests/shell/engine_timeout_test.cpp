// A helper socket that takes the link and the request and never answers:
// every command that asks the helper something still ends, at the call's
// time limit, each in its own way. The loop runs on the manual clock, which a
// second thread moves past the limit once the request has arrived.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/tests/cli_fakes.hpp"
#include "helper/client/helper_client.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::cli {
namespace {

using namespace std::chrono_literals;

// Listens on a Unix socket, takes each link and reads whatever comes,
// answering nothing, until it is destroyed.
class SilentHelper {
 public:
  explicit SilentHelper(const std::string& path) : _path(path) {
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_listener, 4) != 0)
      throw std::runtime_error("cannot listen on " + path);
    _thread = std::thread([this] { serve(); });
  }
  ~SilentHelper() {
    _stop = true;
    ::shutdown(_listener, SHUT_RDWR);
    {
      std::lock_guard lock(_mutex);
      for (int fd : _links) ::shutdown(fd, SHUT_RDWR);
    }
    _thread.join();
    ::close(_listener);
    for (int fd : _links) ::close(fd);
    ::unlink(_path.c_str());
  }
  std::atomic<long> received{0};

 private:
  void serve() {
    while (!_stop) {
      int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(_mutex);
        _links.push_back(fd);
      }
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received += n;
      }
    }
  }
  std::string _path;
  int _listener = -1;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::vector<int> _links;
  std::thread _thread;
};

TEST(CliEngineTimeout, AHelperThatNeverAnswersEndsEachCommandAtTheCallLimit) {
  qb::testing::TempDir dir("qb-cli-silent");
  const std::string socket = dir.path() + "/helper.sock";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"status"}, 8, "", "quillbarrow: the engine did not answer\n"},
      {{"--json", "disconnect"},
       8,
       R"({"error":{"code":8,"reason":"engine_timeout","message":"the engine did not answer"}})"
       "\n",
       ""},
      {{"version"}, 0, "quillbarrow 6.2.2\nengine: not reachable\n", ""},
      {{"logout"},
       0,
       "Logged out.\n",
       "quillbarrow: the tunnel could not be disconnected; run `quillbarrow disconnect`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    SilentHelper helper(socket);
    testing::FakeCli cli;
    // The socket is this test's own: its owner is the test's user.
    cli.deps.connectEngine = [](std::optional<std::string> path) {
      return helper::HelperClient::connect(std::move(path), ::getuid());
    };
    auto args = c.args;
    args.insert(args.end(), {"--socket", socket});

    rt::ManualClock::Scope clock;
    std::atomic<bool> done{false};
    std::thread mover([&] {
      // Once the request is in, past the limit; a loop that is still
      // running after that would hang the test, so move on a little more.
      while (!done && helper.received == 0) std::this_thread::sleep_for(1ms);
      for (int i = 0; !done && i < 100; ++i) {
        rt::ManualClock::advance(helper::HelperClient::kDefaultCallLimit + 1s);
        std::this_thread::sleep_for(20ms);
      }
    });
    const int code = cli.run(args);
    done = true;
    mover.join();

    EXPECT_GT(helper.received, 0) << "the request reached the socket";
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(cli.console->outText, c.out);
    EXPECT_EQ(cli.console->errText, c.err);
  }
}

}  // namespace
}  // namespace qb::cli
