// Power saving read over a private D-Bus system bus: a dbus-daemon of the
// test's own, with a small stand-in for the power-profiles daemon, reached by
// the real busctl through DBUS_SYSTEM_BUS_ADDRESS. The machine's own system
// bus is never touched.

#include "helper/platform/linux/cpu/device_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "helper/client/power_profile.hpp"
#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/unit/platform/linux/cpu/cpu_test_support.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using testing::PipedProcess;
using testing::TempTree;
namespace asio = boost::asio;

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kBusctl = "/usr/bin/busctl";
constexpr const char* kPythonPath = "/usr/bin/python3";

// The stand-in daemon in the checkout.
std::string fakeServiceScript() {
  return (std::filesystem::path(QB_SOURCE_DIR) / "helper/tests/fixtures/dbus/fake_power_profiles.py")
      .string();
}

// The first line of output without its newline, or "" when no whole line
// came within `limitMs`.
std::string firstLine(PipedProcess& process, int limitMs) {
  std::string line = process.readLine(limitMs);
  // back() on an empty string is undefined, so emptiness is tested first. Text without a newline
  // counts as no line at all, never as a short answer.
  if (line.empty() || line.back() != '\n') return "";
  line.pop_back();
  return line;
}

class PrivateSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root, like the helper";
    for (const char* program : {kDbusDaemon, kBusctl, kPythonPath}) {
      if (::access(program, X_OK) != 0) GTEST_SKIP() << "needs " << program;
    }
    ASSERT_EQ(::access(fakeServiceScript().c_str(), R_OK), 0) << "fixture missing: " << fakeServiceScript();

    address = "unix:path=" + tree.root() + "/bus";
    tree.write("/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <listen>" +
                   address +
                   "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow user=\"*\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "    <allow send_destination=\"*\"/>\n"
                   "    <allow receive_sender=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
    // --nofork keeps the daemon as the child that `bus` started, and --print-address=1 makes it
    // write its address to stdout. The read that follows takes that line as the sign that clients
    // can connect.
    ASSERT_TRUE(bus.start({kDbusDaemon, "--config-file=" + tree.root() + "/bus.conf", "--nofork",
                           "--nopidfile", "--print-address=1"},
                          {.discardErrors = true}));
    ASSERT_FALSE(firstLine(bus, 10'000).empty()) << "the private bus did not start";

    const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv runs, because changing the environment may invalidate the pointer
    // getenv returned.
    if (old) savedAddress = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  void TearDown() override {
    if (savedAddress) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  // Starts the stand-in daemon under `candidate`'s name and waits until it owns it.
  void startService(PipedProcess& service, int candidate, const std::string& profile, bool hang = false) {
    const auto& bus = LinuxPowerSave::kBusCandidates[static_cast<std::size_t>(candidate)];
    // The script takes its arguments by position: bus address, bus name, object path, profile. The
    // optional --hang goes last so that it shifts none of them.
    std::vector<std::string> argv{
        kPythonPath, fakeServiceScript(), address, std::string(bus.busName), std::string(bus.objectPath),
        profile};
    if (hang) argv.push_back("--hang");
    ASSERT_TRUE(service.start(argv, {.discardErrors = true}));
    ASSERT_EQ(firstLine(service, 10'000), "ready");
  }

  std::optional<PowerProfileReading> readProfile() { return runFor(io, power.readProfile(), 30s); }

  TempTree tree;
  std::string address;
  std::optional<std::string> savedAddress;
  PipedProcess bus;
  asio::io_context io;
  SystemCommandRunner runner;
  // Members are built in declaration order: this one needs the root of `tree`, and `power` needs
  // `runner` and this one. Rooting it there makes a file such as /run/tlp/last_pwr come from the
  // test, not from the machine.
  LinuxDeviceFiles files{tree.root()};
  LinuxPowerSave power{runner, files};
};

// One `power` object makes both reads, so the preferred candidate carries over from the first to
// the second. The first service object is destroyed at the end of the inner block; candidate 0
// must stop answering before candidate 1 can be found.
TEST_F(PrivateSystemBus, ProfileFromTheDaemonUnderEitherName) {
  {
    PipedProcess service;
    startService(service, 0, "power-saver");
    EXPECT_EQ(readProfile(),
              (PowerProfileReading{PowerProfile::powerSaver, "power-profiles-daemon:power-saver"}));
    EXPECT_EQ(power.preferredCandidate(), 0);
  }
  PipedProcess legacy;
  startService(legacy, 1, "performance");
  EXPECT_EQ(readProfile(),
            (PowerProfileReading{PowerProfile::performance, "power-profiles-daemon:performance"}));
  EXPECT_EQ(power.preferredCandidate(), 1) << "the older name answered and is asked first from now on";
}

TEST_F(PrivateSystemBus, AnUnknownProfileFallsToTlp) {
  // "turbo" maps to no known profile, so the daemon's answer is passed over and this file decides.
  // Here the value 1 reads as balanced; the hanging test's "2 0" shows that the first number is
  // the one reported.
  tree.write("/run/tlp/last_pwr", "1 1\n");
  PipedProcess service;
  startService(service, 0, "turbo");
  EXPECT_EQ(readProfile(), (PowerProfileReading{PowerProfile::balanced, "tlp:1"}));
}

TEST_F(PrivateSystemBus, AHangingDaemonIsGivenUpAfterTheBusCallLimit) {
  tree.write("/run/tlp/last_pwr", "2 0\n");
  PipedProcess service, legacy;
  startService(service, 0, "balanced", true);
  startService(legacy, 1, "balanced", true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readProfile(), (PowerProfileReading{PowerProfile::powerSaver, "tlp:2"}));
  auto took = std::chrono::steady_clock::now() - start;
  // Each candidate is given up at its 2 s limit; the upper bound only catches
  // a call that is never given up (with room for a loaded machine).
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 20s);
}

TEST_F(PrivateSystemBus, NoDaemonOnTheBusFallsThrough) {
  EXPECT_EQ(readProfile(), std::nullopt) << "no daemon, no TLP, no tuned";
  // The same `power` object has just found nothing, so this second read also shows that an empty
  // result is not remembered.
  tree.write("/run/tuned/tuned.pid", "77\n");
  tree.write("/etc/tuned/active_profile", "powersave\n");
  EXPECT_EQ(readProfile(), (PowerProfileReading{PowerProfile::powerSaver, "tuned:powersave"}));
}

TEST_F(PrivateSystemBus, DeviceStateServesTheBusReadingWithoutWaiting) {
  PipedProcess service;
  startService(service, 0, "power-saver");
  LinuxDeviceState state(io.get_executor(), runner, files);
  // Nothing has run `io` between this call and the next check, so no bus answer can have been
  // handled yet.
  state.refreshIfDue();
  EXPECT_EQ(state.powerSave(), std::nullopt) << "the bus call is still running";
  // Running this coroutine is what drives `io` and lets the bus call finish. The loop ends on any
  // known value, false included, so the value is checked afterwards. The lambda temporary lives
  // until the whole statement ends, which keeps its captures valid while the coroutine is
  // suspended.
  auto known = runFor(
      io,
      [&]() -> asio::awaitable<std::optional<bool>> {
        while (!state.powerSave()) co_await rt::sleepFor(20ms);
        co_return state.powerSave();
      }(),
      10s);
  EXPECT_EQ(known, true);
}

}  // namespace
}  // namespace qb::helper
