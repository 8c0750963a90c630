// The floor of the first-frame benchmark: the least Qt Widgets program with
// a window (a QApplication and one QWidget holding a label), marking its
// first frame the way quillbarrow-app does.

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "app/runtime/first_frame.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Quillbarrow VPN"), &window));
  window.resize(420, 640);
  if (std::getenv("QB_BENCH_FIRST_FRAME"))
    qb::app::runAfterFirstFrame(window, [] { std::fputs("first frame\n", stderr); });
  window.show();
  return QApplication::exec();
}
