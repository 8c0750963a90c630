// The floor of the app's benchmarks: the least Qt Widgets program with a
// window and a tray icon (a QApplication, one QWidget holding a label, a
// QSystemTrayIcon with a one-entry menu), marking its first frame the way
// quillbarrow-app does.

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "app/runtime/first_frame.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Quillbarrow VPN"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Quillbarrow VPN"), &window));
  window.resize(420, 640);
  QPixmap shield(64, 64);
  shield.fill(QColor(0x8a, 0xb8, 0x3e));
  QMenu menu;
  menu.addAction(QStringLiteral("Quit"), &app, &QApplication::quit);
  QSystemTrayIcon tray{QIcon(shield)};
  tray.setToolTip(QStringLiteral("Quillbarrow VPN"));
  tray.setContextMenu(&menu);
  tray.show();
  const bool hidden = std::getenv("QB_BENCH_HIDDEN") != nullptr;
  const bool marked = std::getenv("QB_BENCH_FIRST_FRAME") != nullptr;
  // QB_BENCH_HIDDEN: the window is closed to the tray after its first frame,
  // as the app's is when the user closes it.
  // Without a deadline: the mark is the first paint.
  if (marked || hidden)
    new qb::app::FirstFrameWatch(
        window,
        [&window, hidden, marked] {
          if (marked) std::fputs("first frame\n", stderr);
          if (hidden) window.hide();
        },
        std::chrono::milliseconds{0});
  window.show();
  return QApplication::exec();
}
