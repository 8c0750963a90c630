// The network cost through the real busctl and process runner, against a
// NetworkManager stand-in on the private bus that bus_stand_in_test.sh
// starts, and through busctl stand-ins for what the bus cannot give: an
// empty answer, a non-zero exit after a valid line, bad bytes, 1 MiB of
// text and a busctl that hangs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/connection/network_cost.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using qb::testing::runFor;

constexpr NetworkCost kMetered{false, true, false};
constexpr NetworkCost kGuessedMetered{false, true, true};
constexpr NetworkCost kNotMetered{false, false, false};

// The system runner, with busctl replaced by a script when one is given.
class BusctlStandIn : public SystemCommandRunner {
 public:
  asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                     RunOptions options) override {
    if (executable == "busctl" && script) executable = *script;
    return SystemCommandRunner::run(std::move(executable), std::move(args), std::move(options));
  }
  std::optional<std::string> script;
};

class NetworkManagerOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "runs under bus_stand_in_test.sh";
  }

  // Sets NetworkManager's "Metered" on the stand-in, in busctl's own words:
  // a Set, or the property added when the stand-in has none yet.
  void setMetered(const std::string& type, const std::string& value) {
    SystemCommandRunner runner;
    for (const char* method : {"Set", "AddProperty"}) {
      const std::string iface =
          std::string(method) == "Set" ? "org.freedesktop.DBus.Properties" : "org.freedesktop.DBus.Mock";
      std::vector<std::string> args{"--system",
                                    "call",
                                    "org.freedesktop.NetworkManager",
                                    "/org/freedesktop/NetworkManager",
                                    iface,
                                    method,
                                    "ssv",
                                    "org.freedesktop.NetworkManager",
                                    "Metered",
                                    type,
                                    value};
      if (runFor(io, runner.run("busctl", std::move(args)), 10s).ok()) return;
    }
    FAIL() << "the stand-in took no Metered " << type << " " << value;
  }

  // A busctl stand-in of `body`, a shell script.
  void standIn(const std::string& body) {
    const auto path = std::filesystem::path(dir.path()) / ("busctl-" + std::to_string(++scripts));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    busctl.script = path.string();
  }

  std::optional<NetworkCost> read() { return runFor(io, readNetworkCost(busctl), 10s); }

  asio::io_context io;
  BusctlStandIn busctl;
  qb::testing::TempDir dir{"qb-busctl"};
  int scripts = 0;
};

TEST_F(NetworkManagerOnABus, TheMeteredStatesThroughTheRealBusctl) {
  struct Case {
    const char* type;
    const char* value;
    std::optional<NetworkCost> cost;
  };
  const Case cases[] = {
      {"u", "1", kMetered},     {"u", "2", kNotMetered},  {"u", "3", kGuessedMetered},
      {"u", "4", std::nullopt}, {"u", "0", std::nullopt}, {"b", "true", std::nullopt},
      {"u", "1", kMetered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    setMetered(c.type, c.value);
    EXPECT_EQ(read(), c.cost);
  }
}

TEST_F(NetworkManagerOnABus, StandInsThatAnswerBadly) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"empty output", "exit 0"},
      {"exit 1 after a valid line", "echo 'u 1'; exit 1"},
      {"invalid UTF-8", "printf 'u 1\\377\\n'"},
      {"1 MiB of text", "printf 'u 1\\n'; head -c 1048576 /dev/zero | tr '\\0' 'u'"},
      {"killed by a signal", "echo 'u 1'; kill -9 $$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standIn(c.body);
    EXPECT_EQ(read(), std::nullopt);
  }
  standIn("echo 'u 3'");
  EXPECT_EQ(read(), kGuessedMetered) << "the stand-in itself works";
}

TEST_F(NetworkManagerOnABus, AHangingBusctlIsKilledAtTwoSecondsAndReaped) {
  const auto pidFile = std::filesystem::path(dir.path()) / "pid";
  standIn("echo $$ > '" + pidFile.string() + "'; exec sleep 30");
  // The loop goes on while busctl hangs.
  int ticks = 0;
  bool stop = false;
  rt::spawn(io, [&]() -> asio::awaitable<void> {
    while (!stop) {
      co_await rt::sleepFor(100ms);
      ++ticks;
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read(), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_GE(ticks, 15);

  std::ifstream in(pidFile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << "the stand-in " << pid << " is still there (or a zombie)";
  EXPECT_EQ(errno, ESRCH);
  runFor(io, rt::sleepFor(200ms), 5s);
}

}  // namespace
}  // namespace qb::app
