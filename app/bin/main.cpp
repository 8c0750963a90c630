// quillbarrow-app: the desktop app. Binds Qt, runs the start-up and hands
// the window to the event loop.

#include <malloc.h>

#include <QCoreApplication>
#include <QEvent>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/about/app_version.hpp"
#include "app/desktop/shell_channel.hpp"
#include "app/runtime/app_errors.hpp"
#include "app/runtime/exit_threads.hpp"
#include "app/runtime/first_frame.hpp"
#include "app/runtime/quit_signals.hpp"
#include "app/startup/app_startup.hpp"
#include "app/startup/display_check.hpp"
#include "app/startup/start_line.hpp"
#include "app/startup/start_reads.hpp"
#include "app/theme/app_theme.hpp"

int main(int argc, char** argv) {
  // One malloc arena for every thread: each further arena keeps its own
  // free space and top mapped for the process's life (the second one, of
  // the core loop, the toolkit's and the keyring's threads, held 1.1 MiB,
  // a third of it free), and the threads of an idle app seldom allocate
  // at once.
  mallopt(M_ARENA_MAX, 1);
  qb::app::prepareAppExit();
  // Before anything holds a secret: no core dump, no reading of this
  // process's memory by others of the user.
  qb::app::makeProcessUndumpable();
  // The command line and the display are read before the toolkit starts:
  // its platform plugin aborts the process when it finds no display.
  const std::vector<std::string> rawArgs(argv + 1, argv + argc);
  const qb::app::StartArgs startArgs = qb::app::parseStartArgs(rawArgs);
  switch (startArgs.command) {
    case qb::app::StartCommand::help:
      std::fputs(qb::app::appUsageText().c_str(), stdout);
      return 0;
    case qb::app::StartCommand::version:
      std::printf("%s\n", qb::app::appVersionText().c_str());
      return 0;
    case qb::app::StartCommand::badOption:
      std::fprintf(stderr, "quillbarrow-app: unknown option %s\nTry 'quillbarrow-app --help'.\n",
                   startArgs.badOption.c_str());
      return 2;
    case qb::app::StartCommand::run:
      break;
  }
  if (!qb::app::graphicalSessionReachable(rawArgs)) {
    std::fprintf(stderr, "%s\n", qb::app::kNoDisplayLine.data());
    return 1;
  }
  qb::app::QuillbarrowApplication app(argc, argv);
  // Qt takes the user's locale for every category; numbers the app writes
  // itself (rates, sizes) keep a point as their decimal separator in every
  // language.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("quillbarrow"));
  // The window is the app: closing it with a tray icon left keeps the app.
  std::vector<std::string> args(argv + 1, argv + argc);
  // One app per user session: a second start shows the running one's
  // window and ends.
  qb::app::ShellChannel channel(QDBusConnection::sessionBus());
  if (!channel.claim() && qb::app::sendReopen(QDBusConnection::sessionBus())) return 0;
  // The stored login's read begins now and runs while the windows are
  // built: the first page waits for its answer. Not before the claim: a
  // second start that only hands over never reads the keyring (a locked one
  // would ask for its password again).
  auto reads = std::make_unique<qb::app::StartReads>(nullptr, qb::app::loadFontDatabase);
  qb::app::AppStartup startup({}, std::move(reads));
  startup.setShellChannel(&channel);
  // A logout, `systemd --user`, kill or Ctrl-C quits as the tray's Quit.
  qb::app::QuitSignals quitSignals([&startup](std::string_view name) { startup.quit(name); });
  // For the first-frame benchmark (app/bench/): one line on standard error
  // once the window's first frame is drawn. A watch of its own without a
  // deadline: the mark is the first paint, never a deadline's run.
  if (std::getenv("QB_BENCH_FIRST_FRAME"))
    new qb::app::FirstFrameWatch(
        startup.window(), [] { std::fputs("first frame\n", stderr); }, std::chrono::milliseconds{0});
  startup.start(args);
  // The look follows the desktop's light or dark preference.
  qb::app::AppTheme theme(QDBusConnection::sessionBus());
  theme.start();
  const int code = QApplication::exec();
  // What the quit left to delete later (the tray icon and its menu, released
  // inside their own menu's click) goes now: the loop that would have deleted
  // them has ended.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return code;
}
