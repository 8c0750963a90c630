// The main screen's CPU cost: the whole process (the GUI thread drawing the
// screen and the core thread running the controller) over a stretch with
// the session down, then over one of the same length with the session up
// and idle, a status with new byte counters arriving once a second as the
// helper sends them. The process's CPU time comes from getrusage. Runs only
// with QB_MAIN_BENCH_SECONDS (the length of each stretch; the test run
// gives a few seconds, the figures 60).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/tests/main_screen/engine_stage.hpp"
#include "app/tests/main_screen/main_stage.hpp"
#include "app/ui/root/root_view.hpp"

namespace qb::app::testing {
namespace {

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Stretch {
  double cpu = 0;
  double wall = 0;
  double percent() const { return wall > 0 ? 100 * cpu / wall : 0; }
};

Stretch measure(int seconds) {
  QElapsedTimer wall;
  const double before = processCpuSeconds();
  wall.start();
  QTest::qWait(seconds * 1000);
  return {processCpuSeconds() - before, static_cast<double>(wall.elapsed()) / 1000};
}

VpnStatus upWith(std::int64_t bytesIn, std::int64_t bytesOut, VpnStatus::Time since) {
  VpnStatus status;
  status.state = VpnState::connected;
  status.serverId = "buc-1";
  status.transport = "tcp";
  status.connectedSince = since;
  status.bytesIn = bytesIn;
  status.bytesOut = bytesOut;
  status.connections = 8;
  status.sampledAt =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return status;
}

TEST(MainScreenBench, CpuConnectedIdleBesideDisconnected) {
  const char* env = std::getenv("QB_MAIN_BENCH_SECONDS");
  if (!env || !*env) GTEST_SKIP() << "QB_MAIN_BENCH_SECONDS gives no length";
  const int seconds = std::clamp(std::atoi(env), 1, 600);
  EngineStage stage;
  QWidget window;
  window.setObjectName(QStringLiteral("mainWindow"));
  RootView* root = stage.showRoot(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(1000);
  const Stretch down = measure(seconds);

  // A session that carries a little traffic, as an idle desktop does.
  const auto since =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::int64_t in = 0;
  std::int64_t out = 0;
  QTimer helper;
  int statuses = 0;
  QObject::connect(&helper, &QTimer::timeout, [&] {
    in += 40'000 + (statuses % 5) * 6'000;
    out += 9'000;
    ++statuses;
    stage.core.post([&stage, status = upWith(in, out, since)] { stage.engine->emit(status); });
  });
  helper.start(1000);
  ASSERT_TRUE(waitFor([&] { return root->mainButtonText() == QStringLiteral("Disconnect"); }));
  QTest::qWait(1000);
  const int before = statuses;
  const Stretch up = measure(seconds);
  const int arrived = statuses - before;
  helper.stop();

  std::printf(
      "main screen CPU over %d s each: disconnected %.3f s (%.2f %%), connected idle %.3f s (%.2f %%), "
      "%d statuses\n",
      seconds, down.cpu, down.percent(), up.cpu, up.percent(), arrived);
  RecordProperty("disconnectedCpuPercent", std::to_string(down.percent()));
  RecordProperty("connectedCpuPercent", std::to_string(up.percent()));
  EXPECT_GE(arrived, seconds - 2);
}

}  // namespace
}  // namespace qb::app::testing
