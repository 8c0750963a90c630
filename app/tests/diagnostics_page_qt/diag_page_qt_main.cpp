// The diagnostics page's widget tests, pictures and benchmark run in one
// QApplication.

#include <gtest/gtest.h>

#include <QApplication>

#include "app/runtime/exit_threads.hpp"

int main(int argc, char** argv) {
  qb::app::prepareAppExit();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
