// The main screen's widget tests and pictures run in one QApplication, the
// app's own (Enter presses the focused button).

#include <gtest/gtest.h>

#include "app/runtime/app_errors.hpp"
#include "app/tests/widget_test_main.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qb::app::QuillbarrowApplication app(argc, argv);
  return qb::app::runWidgetTests();
}
