// The status block's widget tests run in one QApplication on the offscreen
// platform.

#include <gtest/gtest.h>

#include <QApplication>

#include "app/tests/widget_test_main.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return qb::app::runWidgetTests();
}
