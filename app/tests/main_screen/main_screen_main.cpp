// The main screen's widget tests and pictures run in one QApplication, the
// app's own (Enter presses the focused button).

#include <gtest/gtest.h>

#include "app/runtime/app_errors.hpp"
#include "app/runtime/exit_threads.hpp"

int main(int argc, char** argv) {
  qb::app::prepareAppExit();
  ::testing::InitGoogleTest(&argc, argv);
  qb::app::QuillbarrowApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
