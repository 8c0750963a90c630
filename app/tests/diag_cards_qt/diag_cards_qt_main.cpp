// The diagnostics cards' widget tests and pictures run in one QApplication.

#include <gtest/gtest.h>

#include <QApplication>

#include "app/tests/widget_test_main.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return qb::app::runWidgetTests();
}
