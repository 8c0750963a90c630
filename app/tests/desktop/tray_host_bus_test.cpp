// The tray-host check with the real dbus-send on a private session bus
// (integration.app_tray_host_bus starts one): no watcher, then the
// watcher's name owned by this process, then released again. Never on the
// user's own bus: it runs only where the test sets QB_APP_TRAY_HOST_BUS.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>

#include "app/desktop/tray_host_check.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app {
namespace {

using namespace std::chrono_literals;

class TrayHostOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QB_APP_TRAY_HOST_BUS") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "runs on a private bus (integration.app_tray_host_bus)";
    }
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "qb_app_desktop_tests";
      static char* argv[] = {name, nullptr};
      static QCoreApplication app(argc, argv);
    }
  }

  bool check() { return qb::testing::runFor(io, linuxTrayHostAvailable(runner), 10s); }

  boost::asio::io_context io;
  SystemCommandRunner runner;
};

TEST_F(TrayHostOnABus, FollowsTheWatchersName) {
  constexpr auto kWatcher = "org.kde.StatusNotifierWatcher";
  auto bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  EXPECT_FALSE(check());
  ASSERT_TRUE(bus.registerService(kWatcher));
  EXPECT_TRUE(check());
  ASSERT_TRUE(bus.unregisterService(kWatcher));
  EXPECT_FALSE(check());
}

}  // namespace
}  // namespace qb::app
