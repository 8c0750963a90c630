// Figures of the login page, run as the benchmark tier (not in the unit
// run): the page shown to its first frame, and a sign-in from the page
// (click to the page's answer, through the core thread and the controller)
// beside `quillbarrow login` (process start to end) against the same HTTPS
// stand-in in the same run. Prints one line per figure: median and range.

#include <gtest/gtest.h>

#include <QProcess>
#include <QPushButton>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "app/runtime/first_frame.hpp"
#include "app/tests/login_pages/core_stage.hpp"
#include "app/ui/root/root_view.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app {
namespace {

using test::CoreStage;
using test::find;
using test::typeInto;
using test::waitFor;

constexpr int kRuns = 9;

std::string stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  char line[128];
  std::snprintf(line, sizeof line, "median %.1f ms, %.1f to %.1f ms (%zu runs)", median, ms.front(),
                ms.back(), n);
  return line;
}

TEST(LoginBench, LoginPageShownToFirstFrame) {
  CoreStage stage;
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    QWidget window;
    window.resize(420, 640);
    auto* root = new RootView(*stage.actions, "en", false, false, {}, &window);
    (void)root;
    bool drawn = false;
    QElapsedTimer timer;
    // Without a deadline: only a real paint marks the frame.
    new FirstFrameWatch(
        window, [&] { drawn = true; }, std::chrono::milliseconds{0});
    timer.start();
    window.show();
    ASSERT_TRUE(waitFor([&] { return drawn; }));
    ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  std::printf("bench: login page shown to first frame (%s): %s\n",
              QGuiApplication::platformName().toUtf8().constData(), stats(ms).c_str());
}

TEST(LoginBench, SignInFromThePageBesideTheCommandLineClient) {
  const char* cli = std::getenv("QB_BENCH_CLI");
  if (!cli || !*cli) GTEST_SKIP() << "QB_BENCH_CLI names no quillbarrow program";
  CoreStage stage;
  qb::testing::TempDir dir("qb-login-bench");
  const std::string caPath = dir.path() + "/ca.pem";
  std::ofstream(caPath) << test::sharedCa().caPem();
  std::vector<double> page;
  std::vector<double> command;
  for (int i = 0; i < kRuns; ++i) {
    int loggedIn = 0;
    LoginPage login(*stage.actions, "en", [&] { ++loggedIn; });
    login.show();
    typeInto(login, "loginUsername", QStringLiteral("alice"));
    typeInto(login, "loginPassword", QStringLiteral("pw-123456"));
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(find<QPushButton>(login, "loginSubmit"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return loggedIn == 1; }, 10000));
    page.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);

    QProcess process;
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(dir.path()));
    env.insert(QStringLiteral("QB_ACCOUNT_ORIGIN"), QString::fromStdString(stage.service.origin()));
    env.insert(QStringLiteral("QB_ACCOUNT_CA"), QString::fromStdString(caPath));
    process.setProcessEnvironment(env);
    timer.restart();
    process.start(QString::fromUtf8(cli),
                  {QStringLiteral("login"), QStringLiteral("alice"), QStringLiteral("--password-stdin")});
    ASSERT_TRUE(process.waitForStarted(5000));
    process.write("pw-123456\n");
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(20000));
    command.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  }
  std::printf("bench: sign-in from the login page (click to answer): %s\n", stats(page).c_str());
  std::printf("bench: quillbarrow login (process start to end): %s\n", stats(command).c_str());
}

}  // namespace
}  // namespace qb::app
